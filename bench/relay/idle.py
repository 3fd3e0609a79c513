#!/usr/bin/env python3
"""Holds idle connections open through a relay.

Usage: idle.py <ip> <port> <count> <path>

Opens <count> TCP connections to <ip>:<port>, one after the other, sends one
complete HTTP/1.1 request on each and reads its whole response, so that every
connection is relayed end to end (client side and server side open) and then
sits idle in keep-alive. Prints "ready <count>" once all of them are open and
answered, then holds them until it is terminated.
"""
import resource
import signal
import socket
import sys


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the end of the response head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the end of the response body")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError("unexpected status: %r" % head.split(b"\r\n")[0])


def main():
    ip, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = ("GET %s HTTP/1.1\r\nHost: idle.bench\r\nUser-Agent: idle.py\r\n\r\n" % path).encode()
    held = []
    for _ in range(count):
        sock = socket.create_connection((ip, port), timeout=10)
        sock.sendall(request)
        read_response(sock)
        held.append(sock)
    print("ready", len(held), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
