"""A small SMTP server on a free loopback port that accepts every message.

It offers AUTH PLAIN (any login is accepted) and, with --starttls, the
STARTTLS extension (which it then refuses to start). Every client command
is appended to transcript.log in the working folder (AUTH as the decoded
"AUTH <login> <password>"), and each message's data is written unchanged
(without the terminating dot line) to message-<n>.eml. The chosen port is
written to the file named by --port-file once the server listens.
"""
import argparse
import base64
import os
import socket
import threading

counter = [0]
lock = threading.Lock()


def note(line):
    with lock, open("transcript.log", "a") as f:
        f.write(line + "\n")


def decode_plain(text):
    parts = base64.b64decode(text).split(b"\0")
    return "AUTH " + " ".join(p.decode(errors="replace") for p in parts[1:])


def serve(conn, starttls):
    f = conn.makefile("rwb")

    def reply(line):
        f.write(line.encode() + b"\r\n")
        f.flush()

    reply("220 sink ready")
    while True:
        raw = f.readline()
        if not raw:
            return
        line = raw.decode(errors="replace").rstrip("\r\n")
        verb = line.split(" ")[0].upper()
        if verb == "AUTH":
            parts = line.split(" ")
            if len(parts) > 2:
                note(decode_plain(parts[2]))
            else:
                reply("334 ")
                note(decode_plain(f.readline().decode().strip()))
            reply("235 accepted")
            continue
        note(line)
        if verb == "EHLO":
            f.write(b"250-sink\r\n250-AUTH PLAIN\r\n")
            if starttls:
                f.write(b"250-STARTTLS\r\n")
            reply("250 8BITMIME")
        elif verb == "HELO":
            reply("250 sink")
        elif verb == "STARTTLS":
            reply("454 TLS not available")
        elif verb == "DATA":
            reply("354 go ahead")
            data = b""
            while True:
                chunk = f.readline()
                if not chunk or chunk == b".\r\n":
                    break
                data += chunk
            with lock:
                counter[0] += 1
                name = f"message-{counter[0]}.eml"
            with open(name + ".tmp", "wb") as out:
                out.write(data)
            os.rename(name + ".tmp", name)
            reply("250 queued")
        elif verb == "QUIT":
            reply("221 bye")
            return
        else:
            reply("250 ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--starttls", action="store_true")
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=lambda c=conn: (serve(c, args.starttls), c.close()), daemon=True).start()


if __name__ == "__main__":
    main()
