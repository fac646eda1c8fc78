#!/usr/bin/env python3
"""A package index for end-to-end tests, made from nothing.

usage: simple_index.py DIR

Writes two pure-Python wheels, built by hand as zip files, and a simple
repository index (one page per project, each link with the file's sha256)
under DIR:

    DIR/simple/index.html
    DIR/simple/lanternfish/index.html   lanternfish 1.0, needs gillnet>=2
    DIR/simple/gillnet/index.html       gillnet 1.0 and 2.0
    DIR/packages/*.whl

Served from DIR, the index is at /simple/.  Nothing is fetched.
"""
import base64
import hashlib
import os
import sys
import zipfile


def wheel(out, name, version, files, requires=()):
    """Writes one wheel into out/packages; returns its file name and sha256."""
    dist = "%s-%s.dist-info" % (name, version)
    entries = dict(files)
    entries[dist + "/METADATA"] = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version) +
                                   "".join("Requires-Dist: %s\n" % r for r in requires))
    entries[dist + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: quillmere-tests\n"
                                "Root-Is-Purelib: true\nTag: py3-none-any\n")
    record = []
    for path, text in entries.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
    record.append(dist + "/RECORD,,")
    entries[dist + "/RECORD"] = "\n".join(record) + "\n"
    file_name = "%s-%s-py3-none-any.whl" % (name, version)
    path = os.path.join(out, "packages", file_name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for entry, text in entries.items():
            z.writestr(entry, text)
    with open(path, "rb") as f:
        return file_name, hashlib.sha256(f.read()).hexdigest()


def page(path, links):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("<!DOCTYPE html>\n<html><body>\n")
        for href, text in links:
            f.write('<a href="%s">%s</a><br>\n' % (href, text))
        f.write("</body></html>\n")


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "packages"), exist_ok=True)
    projects = {
        "lanternfish": [wheel(out, "lanternfish", "1.0", {
            "lanternfish/__init__.py": "import gillnet\nVALUE = 'lanternfish 1.0 on gillnet ' + gillnet.VERSION\n",
        }, requires=["gillnet>=2"])],
        "gillnet": [wheel(out, "gillnet", version, {"gillnet/__init__.py": "VERSION = '%s'\n" % version})
                    for version in ("1.0", "2.0")],
    }
    for project, files in projects.items():
        page(os.path.join(out, "simple", project, "index.html"),
             [("../../packages/%s#sha256=%s" % (name, sha), name) for name, sha in files])
    page(os.path.join(out, "simple", "index.html"), [(p + "/", p) for p in projects])


if __name__ == "__main__":
    main()
