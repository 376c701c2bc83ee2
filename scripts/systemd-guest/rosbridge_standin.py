#!/usr/bin/env python3
"""A rosbridge stand-in for the boot checks: a WebSocket server on 127.0.0.1 that takes
subscriptions to /diagnostics and publishes, once a second, one DiagnosticArray whose statuses
and levels it reads from a JSON file ({"name": level, ...}) each time, so that a check changes
them by rewriting the file. It answers pings and close frames, escapes "/" as the real server
does, and sends nothing for anything else it is sent.

Usage: rosbridge_standin.py PORT LEVELS_FILE
"""

import base64
import hashlib
import json
import socket
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def read_frame(conn):
    head = read_exactly(conn, 2)
    opcode = head[0] & 0x0F
    masked = head[1] & 0x80
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exactly(conn, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exactly(conn, 8))[0]
    if length > 1 << 20:
        raise ConnectionError("frame too large")
    mask = read_exactly(conn, 4) if masked else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exactly(conn, length)))
    return opcode, payload


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


class Client:
    def __init__(self, conn):
        self.conn = conn
        self.lock = threading.Lock()
        self.topics = set()
        self.open = True

    def send(self, opcode, payload):
        with self.lock:
            try:
                self.conn.sendall(frame(opcode, payload))
            except OSError:
                self.open = False


def handshake(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        piece = conn.recv(4096)
        if not piece or len(request) > 65536:
            raise ConnectionError("no upgrade request")
        request += piece
    key = None
    for line in request.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip().decode()
    if key is None:
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        raise ConnectionError("not a WebSocket upgrade")
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())


def serve(conn, clients):
    client = Client(conn)
    try:
        handshake(conn)
        clients.append(client)
        while client.open:
            opcode, payload = read_frame(conn)
            if opcode == 0x8:
                client.send(0x8, payload[:2])
                break
            if opcode == 0x9:
                client.send(0xA, payload)
            elif opcode == 0x1:
                try:
                    message = json.loads(payload)
                except ValueError:
                    continue
                if message.get("op") == "subscribe":
                    client.topics.add(message.get("topic"))
                elif message.get("op") == "unsubscribe":
                    client.topics.discard(message.get("topic"))
    except (OSError, ConnectionError):
        pass
    finally:
        client.open = False
        conn.close()


def publisher(clients, levels_file):
    seq = 0
    while True:
        time.sleep(1)
        try:
            with open(levels_file) as f:
                levels = json.load(f)
        except (OSError, ValueError):
            continue
        seq += 1
        now = time.time()
        statuses = [{"level": level, "name": name, "message": "", "hardware_id": "", "values": []}
                    for name, level in sorted(levels.items())]
        msg = {"header": {"seq": seq, "stamp": {"secs": int(now), "nsecs": int(now % 1 * 1e9)},
                          "frame_id": ""}, "status": statuses}
        text = json.dumps({"op": "publish", "topic": "/diagnostics", "msg": msg})
        payload = text.replace("/", "\\/").encode()
        for client in list(clients):
            if not client.open:
                clients.remove(client)
            elif "/diagnostics" in client.topics:
                client.send(0x1, payload)


def main():
    port, levels_file = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    clients = []
    threading.Thread(target=publisher, args=(clients, levels_file), daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, clients), daemon=True).start()


if __name__ == "__main__":
    main()
