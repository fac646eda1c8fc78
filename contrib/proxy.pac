// Proxy auto-configuration for clients of two quillmere instances.
//
// Browsers try the proxies in the order listed: while the first one
// refuses connections, they go to the second, and come back to the first
// later on.  Serve this file over HTTP as application/x-ns-proxy-autoconfig
// and give clients its URL (or a file:// URL) as their automatic proxy
// configuration.
//
// Replace the two host names with the machines that run quillmere.
function FindProxyForURL(url, host) {
    // quillmere relays plain HTTP only; everything else goes direct.
    if (url.substring(0, 5) != "http:")
        return "DIRECT";
    // Hosts of the local network are reached without a proxy.
    if (isPlainHostName(host) || dnsDomainIs(host, ".localdomain"))
        return "DIRECT";
    // No DIRECT at the end: with both instances down the request fails
    // rather than bypassing the proxy.
    return "PROXY proxy-a.example.net:8080; PROXY proxy-b.example.net:8080";
}
