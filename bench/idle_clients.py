#!/usr/bin/python3
"""Opens N TLS connections to a proxy, makes one GET on each (HTTP/1.1, or
HTTP/2 negotiated by ALPN) and then leaves them open and idle, for the proxy
benchmark's idle-connections scenario.

Usage: idle_clients.py --port P --protocol h1|h2 --connections N --path /1k.bin
                       [--host localhost] [--hold SECONDS] [--parallel K]

Prints one line "ready ok=K failed=F" once every connection has its answer (or
failed), holds the connections for --hold seconds (bench/run reads the proxy's
memory meanwhile), then prints "open K" with the number of connections that the
proxy still kept open and exits. Certificates are not verified: both proxies
are on loopback and the scenario measures memory, not trust.
"""

import argparse
import asyncio
import ssl
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING, GOAWAY = 0, 1, 4, 6, 7
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """An HPACK literal without indexing, with an indexed name, no Huffman."""
    data = value.encode()
    assert index < 15 and len(data) < 127
    return bytes([index, len(data)]) + data


class Client:
    def __init__(self, args, context):
        self.args = args
        self.context = context
        self.reader = None
        self.writer = None
        self.error = None

    async def connect(self):
        self.reader, self.writer = await asyncio.open_connection(
            "127.0.0.1", self.args.port, ssl=self.context, server_hostname=self.args.host
        )
        chosen = self.writer.get_extra_info("ssl_object").selected_alpn_protocol()
        accepted = ("h2",) if self.args.protocol == "h2" else ("http/1.1", None)
        if chosen not in accepted:
            raise RuntimeError(f"ALPN chose {chosen!r}, wanted {accepted[0]!r}")
        if self.args.protocol == "h2":
            await self.get_h2()
        else:
            await self.get_h1()

    async def get_h1(self):
        authority = f"{self.args.host}:{self.args.port}"
        self.writer.write(f"GET {self.args.path} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if lines[0].split(" ")[1] != "200":
            raise RuntimeError(f"answer {lines[0]!r}")
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        if length is None:
            raise RuntimeError("answer without Content-Length")
        await self.reader.readexactly(length)

    async def read_frame(self):
        header = await self.reader.readexactly(9)
        length = int.from_bytes(header[:3], "big")
        kind, flags = header[3], header[4]
        stream = int.from_bytes(header[5:9], "big") & 0x7FFFFFFF
        payload = await self.reader.readexactly(length)
        if kind == SETTINGS and not flags & ACK:
            self.writer.write(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            self.writer.write(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            raise RuntimeError("GOAWAY from the proxy")
        return kind, flags, stream, payload

    async def get_h2(self):
        authority = f"{self.args.host}:{self.args.port}"
        block = b"\x82\x87" + literal(4, self.args.path) + literal(1, authority)  # GET, https
        self.writer.write(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1, block))
        status_ok = False
        while True:
            kind, flags, stream, payload = await self.read_frame()
            if stream != 1 or kind not in (HEADERS, DATA):
                continue
            if kind == HEADERS and not status_ok:
                skip = 1 if flags & PADDED else 0
                skip += 5 if flags & PRIORITY else 0
                status_ok = payload[skip : skip + 1] == b"\x88"  # indexed ":status: 200"
                if not status_ok:
                    raise RuntimeError("the answer's status is not 200")
            if flags & END_STREAM:
                break

    async def idle(self):
        """Waits for the proxy to close the connection, answering PING and SETTINGS."""
        try:
            if self.args.protocol == "h2":
                while True:
                    await self.read_frame()
            else:
                await self.reader.read(1)
        except (OSError, asyncio.IncompleteReadError, RuntimeError, ssl.SSLError):
            pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--protocol", choices=("h1", "h2"), required=True)
    parser.add_argument("--connections", type=int, required=True)
    parser.add_argument("--path", default="/1k.bin")
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--hold", type=float, default=3.0)
    parser.add_argument("--parallel", type=int, default=32, help="connections being opened at once")
    args = parser.parse_args()

    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"] if args.protocol == "h2" else ["http/1.1"])

    clients = [Client(args, context) for _ in range(args.connections)]
    gate = asyncio.Semaphore(args.parallel)

    async def start(client):
        async with gate:
            try:
                await asyncio.wait_for(client.connect(), 30)
            except Exception as error:  # every failure counts, whatever its kind
                client.error = f"{type(error).__name__}: {error}"

    await asyncio.gather(*(start(c) for c in clients))
    ok = [c for c in clients if c.error is None]
    failed = [c for c in clients if c.error is not None]
    print(f"ready ok={len(ok)} failed={len(failed)}", flush=True)
    for c in failed[:3]:
        print(f"error {c.error}", file=sys.stderr, flush=True)
    watchers = [asyncio.ensure_future(c.idle()) for c in ok]
    await asyncio.sleep(args.hold)
    print(f"open {sum(1 for w in watchers if not w.done())}", flush=True)
    for c in clients:
        if c.writer is not None:
            c.writer.transport.abort()
    for w in watchers:
        w.cancel()
    await asyncio.gather(*watchers, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
