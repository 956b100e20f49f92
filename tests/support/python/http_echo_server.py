"""A small HTTP server on a free loopback port that echoes each request.

The reply body is the request line's method and path, the header lines in
the order received, an empty line and the request body. The path
/status/<code> answers with that status code. Two paths stream an answer
of up to <n> bytes, in 64 KiB pieces, until the client goes away:
/body/<n> a status 200 with a body of that size (no length given: the
body ends with the connection), /headers/<n> a status 200 whose header
lines never end. The bytes the socket took of such an answer are then
written to streamed.txt in the working folder. The chosen port is written
to the file named by --port-file once the server listens.
"""
import argparse
import http.server
import os

PIECE = 64 * 1024
HEADER_LINE = b"X-Fill: " + b"y" * 1014 + b"\r\n"  # 1 KiB
# Per streaming path: the bytes between the status line and the stream,
# and one piece of the stream.
STREAMS = {
    "/body/": (b"Connection: close\r\n\r\n", b"x" * PIECE),
    "/headers/": (b"", HEADER_LINE * (PIECE // len(HEADER_LINE))),
}


def stream(wfile, size, lead, piece):
    wfile.write(b"HTTP/1.1 200 OK\r\n" + lead)
    sent = 0
    try:
        while sent < size:
            wfile.write(piece)
            sent += len(piece)
    except OSError:
        pass
    with open("streamed.txt.tmp", "w") as f:
        f.write(str(sent))
    os.rename("streamed.txt.tmp", "streamed.txt")


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        for prefix, (lead, piece) in STREAMS.items():
            if self.path.startswith(prefix):
                self.close_connection = True
                stream(self.wfile, int(self.path[len(prefix):]), lead, piece)
                return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        text = (f"{self.command} {self.path}\n" + "".join(f"{k}: {v}\n" for k, v in self.headers.items())
                + "\n").encode() + body
        status = 200
        if self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):])
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _answer

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
