#!/usr/bin/python3
"""Opens N keep-alive connections to ADDRESS with one request each for HOST, keeps them open
until standard input closes, and prints "open N" once every answer has arrived.

    hold_connections.py ADDRESS HOST N
"""
import resource
import socket
import sys

address, host, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ip, port = address.rsplit(":", 1)
request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
conns = []
for _ in range(n):
    s = socket.create_connection((ip, int(port)), timeout=30)
    s.sendall(request)
    conns.append(s)
for s in conns:
    got = b""
    while b"hello from the sample origin\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("a connection closed before its answer")
        got += chunk
print(f"open {len(conns)}", flush=True)
sys.stdin.read()
