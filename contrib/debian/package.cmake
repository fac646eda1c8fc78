# The Debian package, made with CPack:  cpack -G DEB  in the build folder
# gives quillmere_VERSION_ARCH.deb.  It holds what cmake --install puts
# under the prefix (here /usr: the binary, the manual pages, the docs) and,
# in the component "package" that cmake --install leaves out, what only an
# installed system has: the systemd units in /lib/systemd/system, the
# settings file and the logrotate rule in /etc (both conffiles), and the
# copyright and changelog Debian asks for.  The maintainer scripts make
# /var/log/quillmere for nobody and enable nothing.  The dependencies come
# from the shared libraries the binary links (dpkg-shlibdeps).

set(debian_dir ${PROJECT_SOURCE_DIR}/contrib/debian)

# Debian wants the changelog compressed, with no time stamp inside.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND sh -c "gzip -9n -c '${debian_dir}/changelog' > '${CMAKE_BINARY_DIR}/debian/changelog.gz'"
  DEPENDS ${debian_dir}/changelog
  VERBATIM)
add_custom_target(debian_changelog DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_dependencies(quillmere debian_changelog)

install(FILES contrib/quillmere.service contrib/quillmere@.service
  DESTINATION /lib/systemd/system COMPONENT package EXCLUDE_FROM_ALL)
install(FILES contrib/quillmere.conf DESTINATION /etc/quillmere COMPONENT package EXCLUDE_FROM_ALL)
install(FILES contrib/quillmere.logrotate DESTINATION /etc/logrotate.d RENAME quillmere
  COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DESTINATION share/doc/quillmere COMPONENT package EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small forwarding HTTP proxy")
set(CPACK_PACKAGE_DESCRIPTION
  "quillmere is a small forwarding HTTP proxy for plain HTTP that also tunnels
CONNECT requests, and so HTTPS, to the ports it is told. It runs as one
process with one thread, keeps client and origin connections, reloads its
settings file on SIGHUP, and offers access rules, proxy authentication,
parent proxies, a statistics page and Prometheus metrics.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "quillmere maintainers <maintainers@users.noreply.c-seed-3ef52463.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${debian_dir}/conffiles ${debian_dir}/postinst ${debian_dir}/prerm ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
