#!/usr/bin/env python3
"""Frames a corpus of requests and responses with quillmere's framing (the
frame_cli program) and with h11, an HTTP/1.1 implementation written
elsewhere, and requires them to agree on accept or refuse and on where each
message ends.  Every place where they differ on purpose is listed in
DIFFERENCES with its reason; a disagreement no entry explains fails the
run, and so does an entry that explains nothing.

    framing_differential.py FRAME_CLI [-v]

-v prints every explained difference.

Exit status: 0 agreement, 1 disagreement, 77 when h11 cannot be imported.
"""
import random
import re
import subprocess
import sys

try:
    import h11
except ImportError:
    sys.exit(77)

# h11's default head limit is 16 KiB; quillmere's is 64 KiB.
HEAD_LIMIT = 64 * 1024


def h11_request(data):
    conn = h11.Connection(h11.SERVER, max_incomplete_event_size=HEAD_LIMIT)
    return h11_read(conn, data)


def h11_response(method, data):
    conn = h11.Connection(h11.CLIENT, max_incomplete_event_size=HEAD_LIMIT)
    headers = [("Host", "a.test")]
    if method == "GET":
        # So a 101 answer is one h11 expects.
        headers += [("Connection", "upgrade"), ("Upgrade", "websocket")]
    if method == "POST":
        headers.append(("Content-Length", "0"))
    target = "a.test:443" if method == "CONNECT" else "/"
    conn.send(h11.Request(method=method, target=target, headers=headers))
    conn.send(h11.EndOfMessage())
    return h11_read(conn, data)


def h11_read(conn, data):
    """The verdict as frame_cli prints it."""
    try:
        conn.receive_data(data)
        closed = False
        while True:
            event = conn.next_event()
            if isinstance(event, h11.EndOfMessage):
                return "accept %d" % (len(data) - len(conn.trailing_data[0]))
            if event is h11.PAUSED:
                return "raw %d" % (len(data) - len(conn.trailing_data[0]))
            if event is h11.NEED_DATA:
                if closed:
                    return "incomplete"
                # The peer closes: a body that runs until close ends here.
                conn.receive_data(b"")
                closed = True
    except h11.RemoteProtocolError:
        return "incomplete" if closed else "refuse"


# The corpus: (side, method, bytes).  The table of the framing tests, then
# variants generated from it.
GET = b"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"
POST = b"POST http://a.test/f HTTP/1.1\r\nHost: a.test\r\n"
POST10 = b"POST http://a.test/f HTTP/1.0\r\n"
CHUNKED = POST + b"Transfer-Encoding: chunked\r\n\r\n"
NEXT = b"GET http://b.test/ HTTP/1.1\r\nHost: b.test\r\n\r\n"


def fields(n):
    return b"".join(b"X-%d: v\r\n" % i for i in range(n))


REQUESTS = [
    GET + b"\r\n" + NEXT,
    POST + b"Content-Length: 5\r\n\r\nhello" + NEXT,
    POST + b"Content-Length: 0\r\n\r\n" + NEXT,
    POST + b"Content-Length: 005\r\n\r\nhello",
    POST + b"Content-Length: 6\r\n\r\nhello",
    POST + b"Content-Length: 9223372036854775807\r\n\r\nx",
    CHUNKED + b"5\r\nhello\r\n0\r\n\r\n" + NEXT,
    CHUNKED + b"a\r\n0123456789\r\nB\r\n0123456789a\r\n000\r\n\r\n",
    CHUNKED + b"5;a\r\nhello\r\n5;a=b;c=\"d;\\\"e\"\r\nhello\r\n0;z=1\r\n\r\n",
    CHUNKED + b"5 ;ext\r\nhello\r\n5\t; a = b\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\n" + NEXT,
    CHUNKED + b"4\r\n\r\n\r\n\r\n0\r\n\r\n",
    CHUNKED + b"5\r\nhello\r\n",
    POST + b"Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding:  \tchunked \r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding:chunked\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST http://a.test/ HTTP/1.1\nHost: a.test\nContent-Length: 2\n\nok",
    b"\r\n\n" + GET + b"\r\n",
    b"GET http://a.test/ HTTP/1.0\r\n\r\n",
    b"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n" + fields(99) + b"\r\n",
    POST + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    POST10 + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding: identity\r\n\r\n",
    POST + b"Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding: chunked,\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding:\r\n\r\n",
    POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    POST + b"Transfer-Encoding: chunked, chunked\r\n\r\n",
    POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
    POST + b"Content-Length: +5\r\n\r\nhello",
    POST + b"Content-Length: -1\r\n\r\n",
    POST + b"Content-Length: 0x5\r\n\r\nhello",
    POST + b"Content-Length: 5 5\r\n\r\nhello",
    POST + b"Content-Length: 5, 5\r\n\r\nhello",
    POST + b"Content-Length: 5,\r\n\r\nhello",
    POST + b"Content-Length:\r\n\r\n",
    POST + b"Content-Length:   \r\n\r\n",
    POST + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
    POST + b"content-length: 5\r\nCONTENT-LENGTH: 6\r\n\r\nhello!",
    POST + b"Content-Length: 9223372036854775808\r\n\r\n",
    POST + b"Content-Length: 18446744073709551621\r\n\r\nhello",
    POST + b"Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
    POST + b"Content-Length\t: 5\r\n\r\nhello",
    POST + b"Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
    b"POST http://a.test/ HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: a.test\r\n\r\n0\r\n\r\n",
    GET + b"\tX: y\r\n\r\n",
    GET + b"X(y): 1\r\n\r\n",
    GET + b"Content Length: 5\r\n\r\n",
    GET + b": x\r\n\r\n",
    GET + b"X\xc3\xa9: 1\r\n\r\n",
    GET + b"Content-Length 5\r\n\r\nhello",
    GET + b"X: a\rContent-Length: 5\r\n\r\nhello",
    GET + b"Content-Length: 5\r\r\n\r\nhello",
    b"GET http://a.test/\r HTTP/1.1\r\nHost: a.test\r\n\r\n",
    GET + b"\r\r\n\r\n",
    GET + b"X: a\0b\r\n\r\n",
    b"GET http://a.test/\0 HTTP/1.1\r\nHost: a.test\r\n\r\n",
    GET + fields(100) + b"\r\n",
    GET + b"X: " + b"v" * 65536 + b"\r\n\r\n",
    CHUNKED + b"0x5\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"-1\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"+5\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b" 5\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"10000000000000000\r\nx\r\n0\r\n\r\n",
    CHUNKED + b"8000000000000000\r\nx\r\n0\r\n\r\n",
    CHUNKED + b"00007fffffffffffffff\r\nx",
    CHUNKED + b"5\nhello\n0\n\n",
    CHUNKED + b"5\rhello\r\n0\r\n\r\n",
    CHUNKED + b"5\r\nhello\n0\r\n\r\n",
    CHUNKED + b"5\r\nhello0\r\n\r\n",
    CHUNKED + b"3\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"5 \r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"5;\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"5;a=\"b\r\nhello\r\n0\r\n\r\n",
    CHUNKED + b"5;a\nhello\r\n0\r\n\r\n",
    CHUNKED + b"0\r\nX: 1\r\n 2\r\n\r\n",
    CHUNKED + b"0\r\nX\r\n\r\n",
    CHUNKED + b"0\r\nX: 1\n\r\n",
    CHUNKED + b"0\r\n\n",
]

# Request lines: those a client may send and those the request-line rules
# refuse, each in a head of its own.
LINES = [
    b"GET http://origin:8000/a/b?q=1 HTTP/1.1",
    b"GET HTTP://Origin/ HTTP/1.0",
    b"M-SEARCH~1 http://o/ HTTP/1.1",
    b"GET http://a.test:8004 HTTP/1.1",
    b"GET http://a.test?next=/home HTTP/1.1",
    b"GET http://o/\xc3\xa9 HTTP/1.1",
    b"GET http://a.test/x?y#frag HTTP/1.1",
    b"GET http://127.0.0.1:9000#@127.0.0.2:9000/x HTTP/1.1",
    b"GET http://u:p@ss@a.test:81/ HTTP/1.1",
    b"GET http://a%2Eb!$&'()*+,;=~_.test/ HTTP/1.1",
    b"GET http://[::1]:8080/v6 HTTP/1.1",
    b"GET http://[fe80::1%25lo]/ HTTP/1.1",
    b"GET http://[127.0.0.1]/ HTTP/1.1",
    b"GET http://a%zz.test/ HTTP/1.1",
    b"GET http://a<b/ HTTP/1.1",
    b"GET http://h:0/ HTTP/1.1",
    b"GET http://h:65535/ HTTP/1.1",
    b"GET http://h:65536/ HTTP/1.1",
    b"GET http://h:08004/ HTTP/1.1",
    b"GET http://h:/ HTTP/1.1",
    b"GET http://h:+1/ HTTP/1.1",
    b"GET http://h:1x/ HTTP/1.1",
    b"GET http://h::1/ HTTP/1.1",
    b"GET http://::1/ HTTP/1.1",
    b"GET http:///x HTTP/1.1",
    b"GET /index.html HTTP/1.1",
    b"GET ftp://host/x?http://y HTTP/1.0",
    b"OPTIONS * HTTP/1.1",
    b"CONNECT h:443 HTTP/1.1",
    b"GET http://h/a b HTTP/1.1",
    b"GET http://h/x HTTP/1.1 extra",
    b"GET  http://h/ HTTP/1.1",
    b"GET http://h/ HTTP/1.1 ",
    b" GET http://h/ HTTP/1.1",
    b"GET\thttp://h/ HTTP/1.1",
    b"GET http://h/\x7f HTTP/1.1",
    b"GE(T http://h/ HTTP/1.1",
    b"GET http://h/ HTTP/1.2",
    b"GET http://h/ HTTP/2.0",
    b"GET http://h/ HTTP/0.9",
    b"GET http://h/ http/1.1",
    b"GET http://h/ HTTP/1.10",
    b"GET http://h/ HTTP/2",
    b"GET http://h/ FOO",
    b"GET http://h/",
]

OK = b"HTTP/1.1 200 OK\r\n"
RESPONSES = [
    ("HEAD", OK + b"Content-Length: 10\r\n\r\n"),
    ("HEAD", OK + b"Transfer-Encoding: chunked\r\n\r\n"),
    ("POST", b"HTTP/1.1 100 Continue\r\n\r\n" + OK + b"Content-Length: 2\r\n\r\nhi"),
    ("GET", b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + OK
     + b"Content-Length: 0\r\n\r\n"),
    ("GET", b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"),
    ("GET", b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"),
    ("GET", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw"),
    ("CONNECT", b"HTTP/1.1 200 Connection established\r\n\r\nraw"),
    ("CONNECT", b"HTTP/1.1 407 Auth\r\nContent-Length: 2\r\n\r\nnoextra"),
    ("GET", OK + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\nextra"),
    ("GET", OK + b"Content-Length: 3\r\n\r\nabcextra"),
    ("GET", OK + b"\r\nall of this"),
    ("GET", b"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nxy"),
    ("GET", b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"),
    ("GET", b"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n"),
    ("GET", b"hello there\r\n\r\n"),
    ("GET", b"http/1.1 200 OK\r\n\r\n"),
    ("GET", b"HTTP/x 200 OK\r\n\r\n"),
    ("GET", b"HTTP/1.1 20 OK\r\n\r\n"),
    ("GET", b"HTTP/1.1 099 OK\r\n\r\n"),
    ("GET", b"HTTP/1.1 2000 OK\r\n\r\n"),
    ("GET", OK + b"X: a\r\n b\r\n\r\n"),
    ("GET", OK + b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"),
    ("GET", OK + b"Transfer-Encoding: gzip\r\n\r\nzzz"),
    ("GET", b"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("GET", OK + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
    ("GET", OK + b"Content-Length: 1a\r\n\r\nab"),
    ("GET", OK + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n"),
    ("GET", OK + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
    ("POST", OK + b"Content-Length: 4\r\n\r\nbody"),
]


def head_end(data):
    """Where the first head ends (after the empty line), or len(data)."""
    m = re.search(rb"\r?\n\r?\n", data)
    return m.end() if m else len(data)


def variants(data, rng):
    """Variants of one message: line ends, name case, blanks, a pipelined
    follower, and single-byte edits in the head and in the body."""
    end = head_end(data)
    head, body = data[:end], data[end:]
    out = [
        head.replace(b"\r\n", b"\n") + body,
        re.sub(rb"\n([!-9;-~]+):", lambda m: b"\n" + m.group(1).upper() + b":", head) + body,
        re.sub(rb"\n([!-9;-~]+):", lambda m: b"\n" + m.group(1).lower() + b":", head) + body,
        re.sub(rb"\n([!-9;-~]+): ?", lambda m: b"\n" + m.group(1) + b": \t ", head) + body,
    ]
    alphabet = b"\0\r\n \t:;,\"=x0aF-"
    for _ in range(12):
        pos = rng.randrange(len(data) + 1)
        byte = bytes([alphabet[rng.randrange(len(alphabet))]])
        edit = rng.randrange(3)
        if edit == 0:
            out.append(data[:pos] + byte + data[pos:])
        elif edit == 1 and pos < len(data):
            out.append(data[:pos] + data[pos + 1:])
        elif pos < len(data):
            out.append(data[:pos] + byte + data[pos + 1:])
    return out


def corpus():
    rng = random.Random(20260101)
    cases = []
    for data in REQUESTS:
        cases.append(("request", "", data))
        cases += [("request", "", v) for v in variants(data, rng)]
    for method, data in RESPONSES:
        cases.append(("response", method, data))
        cases += [("response", method, v) for v in variants(data, rng)]
    # The request lines have their own draws, so the cases above stay the
    # same whatever lines are added.
    rng = random.Random(20270104)
    for line in LINES:
        data = line + b"\r\nHost: a.test\r\n\r\n"
        cases.append(("request", "", data))
        cases += [("request", "", v) for v in variants(data, rng)]
    return cases


# The differences on purpose: (name, reason, test).  A test takes the side,
# the request's method, the message, quillmere's verdict and h11's, and says whether the entry
# explains the disagreement.  Keep each as narrow as the reason.
def first_head(data):
    return data[:head_end(data)]


def head_fields(data, side):
    """The field lines of the first head as (name, value) byte strings."""
    lines = re.split(rb"\r?\n", first_head(data))
    if side == "request":
        while lines and lines[0] == b"":
            lines.pop(0)
    return [tuple(l.split(b":", 1)) + (b"",) * (1 - l.count(b":")) for l in lines[1:] if l]


def values(data, side, name):
    return [v.strip(b" \t") for n, v in
            (f[:2] for f in head_fields(data, side)) if n.lower() == name]


def body_of(data):
    return data[head_end(data):]


def chunk_lines(data):
    return re.findall(rb"[^\n]*\n", body_of(data))


def refused_for(ours, *why):
    return ours in ["refuse " + w for w in why]


DIFFERENCES = [
    ("both Transfer-Encoding and Content-Length",
     "refused as request smuggling, as RFC 9112 6.3 allows; h11 lets Transfer-Encoding win",
     lambda side, method, data, ours, theirs: refused_for(
         ours, "length:both-Transfer-Encoding-and-Content-Length")),
    ("Transfer-Encoding in HTTP/1.0",
     "RFC 9112 6.1: faulty framing, and a request smuggling trick; h11 takes it as chunked",
     lambda side, method, data, ours, theirs: refused_for(
         ours, "length:Transfer-Encoding-in-a-message-that-is-not-HTTP/1.1")),
    ("a coding before chunked",
     "the body passes unchanged, so codings before the last chunked are the origin's affair "
     "(RFC 9112 6.1); h11 decodes and supports chunked alone",
     lambda side, method, data, ours, theirs: theirs == "refuse" and ours.startswith("accept")
     and len([c for v in values(data, side, b"transfer-encoding") for c in v.split(b",")]) > 1),
    ("Content-Length lists and repeats",
     "more than one Content-Length, even equal ones, is refused as request smuggling; h11 "
     "merges equal values",
     lambda side, method, data, ours, theirs: refused_for(
         ours, "length:more-than-one-Content-Length", "length:Content-Length-holds-a-list")),
    ("Content-Length over 63 bits",
     "no length is counted beyond 63 bits; h11 takes any number of digits",
     lambda side, method, data, ours, theirs: refused_for(ours, "length:Content-Length-too-large")),
    ("chunk size over 63 bits",
     "the same bound for chunk sizes; h11 takes up to 20 hex digits",
     lambda side, method, data, ours, theirs: refused_for(ours, "body:bad-chunk-size")
     and theirs != "refuse"
     and any(re.match(rb"0*[0-9a-fA-F]{16}", l) for l in chunk_lines(data))),
    ("folded field lines",
     "RFC 9112 5.2 lets a proxy refuse obs-fold, and a folded Transfer-Encoding is a known "
     "smuggling trick; h11 unfolds",
     lambda side, method, data, ours, theirs: refused_for(ours, "head:folded-field-line")),
    ("empty lines before the request line",
     "RFC 9112 2.2 says a server should ignore them (a client may send CR LF after a body); "
     "h11 refuses them",
     lambda side, method, data, ours, theirs: side == "request" and data[:1] in (b"\r", b"\n")
     and theirs == "refuse" and not ours.startswith("refuse")),
    ("HTTP/1.1 request without Host",
     "a proxy takes the authority from the absolute URL and sends its own Host; h11, as a "
     "server, requires the field",
     lambda side, method, data, ours, theirs: side == "request" and theirs == "refuse"
     and not ours.startswith("refuse") and not values(data, side, b"host")),
    ("an answer that is not HTTP",
     "passes unchanged as a close-delimited answer, as the proxy always did; h11 refuses it",
     lambda side, method, data, ours, theirs: ours == "nothttp"),
    ("strict chunk extensions",
     "an extension must be BWS ; BWS token [BWS = BWS token / quoted-string] as RFC 9112 7.1.1 "
     "writes it, and blanks after a size need a ;: a lenient extension parser is how chunked "
     "smuggling works; h11 skips anything after ; and blanks before the line end",
     lambda side, method, data, ours, theirs: refused_for(ours, "body:bad-chunk-extension")
     and theirs != "refuse"),
    ("strict trailer lines and final line",
     "chunked framing takes no bare LF, no fold and no line without a colon in the trailer, up "
     "to the final CR LF; h11 reads trailers as it reads heads",
     lambda side, method, data, ours, theirs: refused_for(ours, "body:bad-trailer-line")
     and theirs != "refuse"),
    ("a bare LF ending chunk data or a size line",
     "chunked framing requires CR LF there (RFC 9112 7.1); h11 takes a bare LF after chunk data",
     lambda side, method, data, ours, theirs: refused_for(
         ours, "body:chunk-data-not-followed-by-CR-LF", "body:chunk-size-line-not-ended-by-CR-LF")
     and theirs != "refuse" and re.search(rb"[^\r]\n", body_of(data))),
    ("no body after a 204, 304 or HEAD answer, whatever its framing fields",
     "RFC 9112 6.3 rule 1 decides before any field is read; h11 checks the fields first",
     lambda side, method, data, ours, theirs: side == "response" and ours.startswith("accept")
     and theirs == "refuse" and (re.match(rb"HTTP/1\.. (204|304)", data) or method == "HEAD")),
    ("a target that is no http:// URL",
     "a proxy takes the absolute form only (RFC 9112 3.2.2), with the http scheme; origin form, "
     "another scheme and the asterisk form get the 400 page, and a CONNECT line does when "
     "tunnels are off; h11, as a server, takes any target",
     lambda side, method, data, ours, theirs: refused_for(
         ours, "line:Unintelligible-request!-(type-b)") and theirs != "refuse"),
    ("the URL's authority",
     "the proxy connects where the authority says, so it is checked as RFC 3986 3.2 writes it "
     "(an empty host, a byte no reg-name holds, a bad IPv6 literal, a port that is not 1 to "
     "65535 in at most five digits); h11 never looks inside a target",
     lambda side, method, data, ours, theirs: refused_for(
         ours, "line:Unintelligible-request!-(type-c)",
         "line:Malformed-request:-bad-host-in-the-request-target!",
         "line:Malformed-request:-bad-port-in-the-request-target!") and theirs != "refuse"),
    ("a major version other than 1",
     "answered with the 505 page (RFC 9110 15.6.6); h11 reads any HTTP/d.d as HTTP/1",
     lambda side, method, data, ours, theirs: refused_for(
         ours, "line:HTTP-Version-Not-Supported") and theirs != "refuse"),
    ("a bad request line in a head that never ends",
     "the head is judged once it is whole, so a client whose head never ends gets no page and "
     "falls to the idle rule, with nothing sent anywhere; h11 refuses the line as soon as it "
     "has it",
     lambda side, method, data, ours, theirs: side == "request" and ours == "incomplete"
     and theirs == "refuse" and not re.match(
         rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+ [!-~]+ HTTP/\d\.\d\r?\n", data.lstrip(b"\r\n"))),
    ("bytes from 0x80 up in the path",
     "they pass to the origin as received, as they always did: a byte that is no blank and no "
     "control cannot make the line split otherwise; h11 takes only visible ASCII in a target",
     lambda side, method, data, ours, theirs: side == "request" and theirs == "refuse"
     and not ours.startswith("refuse") and re.match(
         rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+ [!-~]*[\x80-\xff][!-~\x80-\xff]* HTTP/1\.\d\r?\n",
         data.lstrip(b"\r\n"))),
    ("blanks before a chunk extension",
     "RFC 9112 7.1.1 allows BWS before the ; of an extension (and around its =); h11 does not",
     lambda side, method, data, ours, theirs: theirs == "refuse" and not ours.startswith("refuse")
     and any(re.match(rb"[0-9a-fA-F]+[ \t]+;", l) for l in chunk_lines(data))),
    ("a head over the limits",
     "a request head of more than 100 field lines, or any head over 64 KiB, is too large "
     "however it arrives; h11 counts no fields and applies its size limit only to a head still "
     "incomplete",
     lambda side, method, data, ours, theirs: refused_for(ours, "too-large")
     and theirs != "refuse"),
]


def explained(side, method, data, ours, theirs):
    return [name for name, _, test in DIFFERENCES if test(side, method, data, ours, theirs)]


def main():
    cases = corpus()
    feed = bytearray()
    for side, method, data in cases:
        header = "request %d\n" % len(data) if side == "request" else \
            "response %s %d\n" % (method, len(data))
        feed += header.encode() + data
    run = subprocess.run([sys.argv[1]], input=bytes(feed), capture_output=True, timeout=120)
    if run.returncode != 0:
        print("frame_cli failed: %d %s" % (run.returncode, run.stderr.decode(errors="replace")))
        return 1
    verdicts = run.stdout.decode().splitlines()
    if len(verdicts) != len(cases):
        print("frame_cli gave %d verdicts for %d messages" % (len(verdicts), len(cases)))
        return 1
    failures = 0
    used = {}
    agreed = 0
    for (side, method, data), ours in zip(cases, verdicts):
        theirs = h11_request(data) if side == "request" else h11_response(method, data)
        # Only the verdict and the end are compared, not why.
        if ours.split(" ")[0] == "refuse" and theirs == "refuse" or ours == theirs:
            agreed += 1
            continue
        names = explained(side, method, data, ours, theirs)
        if names:
            # The first entry that fits is the one counted.
            used.setdefault(names[0], []).append((side, method, ours, theirs, data))
            if len(names) > 0 and "-v" in sys.argv[2:]:
                print("explained by %s: %s %s: quillmere %s, h11 %s: %r"
                      % (names, side, method, ours, theirs, data[:200]))
            continue
        failures += 1
        print("DISAGREE %s %s: quillmere %s, h11 %s: %r" % (side, method, ours, theirs, data[:300]))
    for name, _, _ in DIFFERENCES:
        if name not in used:
            print("UNUSED difference entry: %s" % name)
            failures += 1
        else:
            print("%5d  %s" % (len(used[name]), name))
    print("%d messages, %d agreed, %d differences explained, %d unexplained"
          % (len(cases), agreed, len(cases) - agreed - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
