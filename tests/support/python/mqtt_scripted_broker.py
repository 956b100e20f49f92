"""An MQTT broker that misbehaves on purpose, on a free loopback port.

Each connection's CONNECT is read whole, then the broker acts by --mode:
  freeze   CONNACK (accepted), then never reads again: the client's
           packets pile up in the socket buffers and its send queue.
  double   CONNACK twice, then reads and drops everything.
  refuse   CONNACK with return code 5 (not authorised), then closes.
  drop     CONNACK, reads for --drop-after seconds, then closes.
The receive buffer of every connection is small (--rcvbuf bytes), so a
client that publishes a lot fills it quickly. The number of CONNECTs read
so far is written to connects.txt in the working folder, the chosen port
to the file named by --port-file once the broker listens.
"""
import argparse
import os
import socket
import threading
import time

lock = threading.Lock()
connects = [0]


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_packet(conn):
    """One MQTT control packet: (first byte, body)."""
    first = read_exact(conn, 1)[0]
    length, shift = 0, 0
    for _ in range(4):
        byte = read_exact(conn, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    else:
        raise ConnectionError("malformed remaining length")
    return first, read_exact(conn, length)


def note_connect():
    with lock:
        connects[0] += 1
        with open("connects.txt.tmp", "w") as f:
            f.write(str(connects[0]))
        os.rename("connects.txt.tmp", "connects.txt")


def serve(conn, args):
    try:
        first, _ = read_packet(conn)
        if first >> 4 != 1:
            return
        note_connect()
        if args.mode == "refuse":
            conn.sendall(b"\x20\x02\x00\x05")
            return
        conn.sendall(b"\x20\x02\x00\x00")
        if args.mode == "double":
            conn.sendall(b"\x20\x02\x00\x00")
        if args.mode == "freeze":
            while True:
                time.sleep(3600)
        deadline = time.monotonic() + (args.drop_after if args.mode == "drop" else 1e9)
        while time.monotonic() < deadline:
            conn.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                pass
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--mode", choices=["freeze", "double", "refuse", "drop"], default="freeze")
    parser.add_argument("--drop-after", type=float, default=1.0)
    parser.add_argument("--rcvbuf", type=int, default=4096)
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Set before listen so that accepted connections start with it.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
