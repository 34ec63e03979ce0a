#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*): a few
valid exchanges and the cases the tests pin, so that every run starts past
the framing. HTTP/2 seeds are frames built here (HPACK literals without
Huffman coding). Run again after editing; scripts/fuzz adds what it finds to
a corpus of its own under build/, not here."""

import gzip
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def literal(name, value):
    """A field as a literal without indexing, new name (no Huffman)."""
    def string(text):
        data = text.encode()
        assert len(data) < 127
        return bytes([len(data)]) + data
    return b"\x00" + string(name) + string(value)


def block(*fields):
    return b"".join(literal(n, v) for n, v in fields)


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


GET = block((":method", "GET"), (":scheme", "https"), (":path", "/x?y"), (":authority", "localhost"))

http1_front = {
    "get": b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "post-length": b"POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
    "post-chunked": b"POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                    b"Trailer: X-Sum\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
    "pipelined": b"GET /a HTTP/1.1\r\nHost: localhost\r\n\r\nPOST /b HTTP/1.1\r\nHost: localhost\r\n"
                 b"Content-Length: 2\r\n\r\nokGET /c HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
    "expect": b"PUT /f HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "head": b"HEAD / HTTP/1.1\r\nHost: LOCALHOST:8443\r\n\r\n",
    "http10": b"GET / HTTP/1.0\r\n\r\n",
    "absolute": b"GET http://localhost/x?q HTTP/1.1\r\nHost: other.example\r\n\r\n",
    "options": b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "connect": b"CONNECT localhost:443 HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "upgrade": b"GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
    "te-and-length": b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "te-gzip-chunked": b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "folded": b"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r\n  2\r\n\r\n",
    "hop-by-hop": b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive, X-Drop\r\nX-Drop: 1\r\n"
                  b"Te: trailers\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n",
    "utf8-path": b"GET /caf\xc3\xa9/%2e%2e/x HTTP/1.1\r\nHost: localhost\r\n\r\n",
    # A field value just under the per-field limit (65 533 bytes), for mutations to cross it.
    "long-field": b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: " + b"a" * 65530 + b"\r\n\r\n",
}

http2_front = {  # after the connection preface
    "get": settings() + frame(HEADERS, END_STREAM | END_HEADERS, 1, GET),
    "post": settings((4, 65535)) + frame(HEADERS, END_HEADERS, 1, block(
        (":method", "POST"), (":scheme", "https"), (":path", "/upload"), (":authority", "localhost"),
        ("content-length", "5"))) + frame(DATA, 0, 1, b"hel") + frame(DATA, END_STREAM, 1, b"lo"),
    "trailers": settings() + frame(HEADERS, END_HEADERS, 1, block(
        (":method", "PUT"), (":scheme", "https"), (":path", "/t"), (":authority", "localhost"),
        ("te", "trailers"))) + frame(DATA, 0, 1, b"data") + frame(HEADERS, END_STREAM | END_HEADERS, 1,
                                                                  block(("x-sum", "1"))),
    "continuation": settings() + frame(HEADERS, END_STREAM, 1, GET[:20]) + frame(CONTINUATION, END_HEADERS, 1, GET[20:]),
    "two-streams": settings() + frame(HEADERS, END_STREAM | END_HEADERS, 1, GET) +
                   frame(WINDOW, 0, 0, struct.pack(">I", 1 << 20)) + frame(PING, 0, 0, b"12345678") +
                   frame(HEADERS, END_STREAM | END_HEADERS, 3, block(
                       (":method", "HEAD"), (":scheme", "https"), (":path", "/"), ("host", "localhost"))) +
                   frame(RST, 0, 3, struct.pack(">I", 8)),
    "connect": settings() + frame(HEADERS, END_HEADERS, 1, block((":method", "CONNECT"), (":authority", "localhost:443"))) +
               frame(DATA, END_STREAM, 1, b"x"),
    "goaway": settings() + frame(SETTINGS, ACK, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1, GET) +
              frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)),
}

http1_answer = {
    "length": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
               b"2;ext=1\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n",
    "interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
               b"HTTP/1.1 204 No Content\r\n\r\n",
    "until-close": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
    "not-modified": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
    "two": b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    "switch": b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nframes",
    "gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(gzip.compress(b"hello", mtime=0))
            + gzip.compress(b"hello", mtime=0),
    "close": b"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbad",
}

def answer_headers(stream, flags, *fields):
    return frame(HEADERS, flags | END_HEADERS, stream, block(*fields))

SERVER_SETTINGS = settings((3, 100), (4, 65535)) + frame(SETTINGS, ACK, 0)
zipped = gzip.compress(b"hello", mtime=0)
http2_answer = {  # the server's bytes from the start
    "length": SERVER_SETTINGS + answer_headers(1, 0, (":status", "200"), ("content-length", "2")) +
              frame(DATA, END_STREAM, 1, b"ok"),
    "trailers": SERVER_SETTINGS + answer_headers(1, 0, (":status", "200")) + frame(DATA, 0, 1, b"ok") +
                answer_headers(1, END_STREAM, ("x-sum", "1")),
    "interim": SERVER_SETTINGS + answer_headers(1, 0, (":status", "100")) +
               answer_headers(1, END_STREAM, (":status", "204")),
    "two": SERVER_SETTINGS + answer_headers(1, END_STREAM, (":status", "404")) +
           answer_headers(3, 0, (":status", "200")) + frame(DATA, END_STREAM, 3, b"second"),
    "reset": SERVER_SETTINGS + frame(RST, 0, 1, struct.pack(">I", 7)),
    "goaway": SERVER_SETTINGS + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)),
    "gzip": SERVER_SETTINGS + answer_headers(1, 0, (":status", "200"), ("content-encoding", "gzip")) +
            frame(DATA, END_STREAM, 1, zipped),
    "ping-window": SERVER_SETTINGS + frame(PING, 0, 0, b"abcdefgh") + frame(WINDOW, 0, 1, struct.pack(">I", 100)) +
                   answer_headers(1, END_STREAM, (":status", "200")),
}

CONFIG = b'{"server_name":"app.example","server_port":443,"target_url":"http://127.0.0.1:8080","target_port":8080}'
controller_reply = {
    "config": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(CONFIG) + CONFIG,
    "redirect": b"HTTP/1.1 302 Found\r\nLocation: /api/client/configuration?again\r\nContent-Length: 0\r\n\r\n",
    "gzip": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
            b"Content-Length: %d\r\n\r\n" % len(gzip.compress(CONFIG, mtime=0)) + gzip.compress(CONFIG, mtime=0),
    "chunked": b"HTTP/1.1 200 OK\r\nContent-Type: text/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"2\r\n{}\r\n0\r\n\r\n",
    "error": b"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nSet-Cookie: a=b; Path=/\r\n\r\nno key",
    "no-content": b"HTTP/1.0 204 No Content\r\n\r\n",
    # A folded first field line: nothing before it to continue.
    "folded-first": b"HTTP/1.1 200 OK\r\n X-Folded: a\r\nContent-Length: 0\r\n\r\n",
}

types_json = {
    "remote-config": CONFIG,
    "event": b'{"eventType":"info","code":"proxy.start","details":"Proxy service has started"}',
    "local-config": b'{"api_key":"a\\u003cc"}',
    "certificates": b'{"certificate":"-----BEGIN CERTIFICATE-----\\nMIIB/+x=\\n-----END CERTIFICATE-----\\n",'
                    b'"private_key":"k"}',
    "surrogates": b'{"details":"\\ud83d\\ude00 \\u00e9","code":"","eventType":""} ',
}

for target, seeds in {"types_json_fuzz": types_json, "http1_front": http1_front, "http2_front": http2_front,
                      "backend_http1_answer": http1_answer, "backend_http2_answer": http2_answer,
                      "controller_reply": controller_reply}.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as out:
            out.write(data)
sys.exit(0)
