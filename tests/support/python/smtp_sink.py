"""A small SMTP server on a free loopback port that accepts every message.

It offers AUTH PLAIN (any login is accepted) and, with --starttls, the
STARTTLS extension (which it then refuses to start). It keeps the order a
real server enforces: no AUTH, MAIL, RCPT or DATA before EHLO/HELO, one AUTH
per session, RCPT only inside a MAIL transaction, DATA only after a RCPT
(503 otherwise), MAIL and RCPT only in their "FROM:<...>"/"TO:<...>" form
(501), unknown commands refused (500). Every client command is appended to
transcript.log in the working folder (AUTH as the decoded
"AUTH <login> <password>"), and each message's data is written (without
the terminating dot line, dot-stuffing removed) to message-<n>.eml. The
chosen port is written to the file named by --port-file once the server
listens.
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

    greeted = authenticated = False
    sender = None
    recipients = 0
    reply("220 sink ready")
    while True:
        raw = f.readline()
        if not raw:
            return
        line = raw.decode(errors="replace").rstrip("\r\n")
        verb = line.split(" ")[0].upper()
        if verb in ("AUTH", "MAIL", "RCPT", "DATA") and not greeted:
            note(line if verb != "AUTH" else "AUTH (refused)")
            reply("503 5.5.1 send HELO/EHLO first")
            continue
        if verb == "AUTH":
            parts = line.split(" ")
            if authenticated or sender is not None:
                note("AUTH (refused)")
                reply("503 5.5.1 already authenticated or in a transaction")
                continue
            if len(parts) < 2 or parts[1].upper() != "PLAIN":
                note("AUTH (refused)")
                reply("504 5.5.4 unrecognized authentication type")
                continue
            if len(parts) > 2:
                note(decode_plain(parts[2]))
            else:
                reply("334 ")
                note(decode_plain(f.readline().decode().strip()))
            authenticated = True
            reply("235 accepted")
            continue
        note(line)
        upper = line.upper()
        if verb in ("EHLO", "HELO"):
            greeted = True
            sender, recipients = None, 0
            if verb == "HELO":
                reply("250 sink")
                continue
            f.write(b"250-sink\r\n250-AUTH PLAIN\r\n")
            if starttls:
                f.write(b"250-STARTTLS\r\n")
            reply("250 8BITMIME")
        elif verb == "STARTTLS":
            reply("454 TLS not available")
        elif verb == "MAIL":
            if sender is not None:
                reply("503 5.5.1 nested MAIL command")
            elif not upper.startswith("MAIL FROM:<") or ">" not in line:
                reply("501 5.5.4 syntax: MAIL FROM:<address>")
            else:
                sender, recipients = line, 0
                reply("250 ok")
        elif verb == "RCPT":
            if sender is None:
                reply("503 5.5.1 need MAIL command")
            elif not upper.startswith("RCPT TO:<") or ">" not in line:
                reply("501 5.5.4 syntax: RCPT TO:<address>")
            else:
                recipients += 1
                reply("250 ok")
        elif verb == "DATA":
            if recipients == 0:
                reply("503 5.5.1 need RCPT command")
                continue
            reply("354 go ahead")
            data = b""
            while True:
                chunk = f.readline()
                if not chunk or chunk == b".\r\n":
                    break
                data += chunk[1:] if chunk.startswith(b".") else chunk
            with lock:
                counter[0] += 1
                name = f"message-{counter[0]}.eml"
            with open(name + ".tmp", "wb") as out:
                out.write(data)
            os.rename(name + ".tmp", name)
            sender, recipients = None, 0
            reply("250 queued")
        elif verb == "RSET":
            sender, recipients = None, 0
            reply("250 ok")
        elif verb == "NOOP":
            reply("250 ok")
        elif verb == "QUIT":
            reply("221 bye")
            return
        else:
            reply("500 5.5.2 command not recognized")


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
