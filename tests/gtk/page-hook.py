#!/usr/bin/env python3
"""page-hook.py SOCKET SCRIPT-BODY [EXPECTED]

Runs SCRIPT-BODY (the body of an async function) in the page of a corvane
started with CORVANE_TEST_HOOK=SOCKET and prints the answer line. With
EXPECTED (a JSON value), exits 0 only when the answer's value equals it.
Any failure to connect or read exits 1."""
import json
import socket
import sys


def main():
    sock, body = sys.argv[1], sys.argv[2]
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        s.sendall((json.dumps(body) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        answer = json.loads(buf)
    except Exception:
        return 1
    print(json.dumps(answer))
    if len(sys.argv) > 3:
        return 0 if answer.get("value") == json.loads(sys.argv[3]) else 1
    return 0


sys.exit(main())
