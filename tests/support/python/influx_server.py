"""A small stand-in for an InfluxDB 2 server's HTTP API on a free loopback port.

It serves, with token authorisation ("Authorization: Token <token>"):
  POST /api/v2/write?org=&bucket=&precision=   line protocol, 204 when stored;
                                               as the server's parser, a line
                                               it cannot parse is refused with
                                               400 while the good lines of the
                                               request are stored
  GET  /api/v2/orgs[?org=|orgID=]              all organisations (other
                                               query parameters are ignored)
  POST /api/v2/orgs      {"name"}              201, 422 when the name exists
  GET  /api/v2/buckets[?name=|org=|orgID=]
  POST /api/v2/buckets   {"name","orgID",...}  201, 422 when it exists
Errors answer with the server's JSON error bodies {"code", "message"}.

Files in the working folder:
  requests.log   one JSON object per request received: method, raw path,
                 headers, body, client port
  state.json     the organisations and buckets after every change
  points.log     every line stored, in arrival order
  control.json   read on every request, when present:
                 {"hangup": true}  close the connection without answering
                 {"status": n, "body": text, "repeat": k}  answer every
                 request with status n and the body repeated k times
The chosen port is written to the file named by --port-file once it listens;
--token sets the accepted token, --seed a JSON {"orgs": [...], "buckets": [...]}.
"""
import argparse
import http.server
import json
import math
import os
import re
import threading
import urllib.parse

LOCK = threading.Lock()
STATE = {"orgs": [], "buckets": []}
TOKEN = ""
NEXT_ID = [1]


def new_id():
    NEXT_ID[0] += 1
    return f"{NEXT_ID[0]:016x}"


def save_state():
    with open("state.json.tmp", "w") as f:
        json.dump(STATE, f)
    os.replace("state.json.tmp", "state.json")


def read_control():
    try:
        with open("control.json") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


# Line protocol: measurement[,tag=value...] field=value[,...] [timestamp],
# with backslash escapes in names and double-quoted string field values.
NAME = r'(?:[^,=\s\\]|\\.)+'
LINE = re.compile(r'(?P<measurement>(?:[^,\s\\]|\\.)+)(?:,' + NAME + '=' + NAME + r')*'
                  r' (?P<fields>' + NAME + r'=(?:"(?:[^"\\]|\\.)*"|[^,\s"]+)'
                  r'(?:,' + NAME + r'=(?:"(?:[^"\\]|\\.)*"|[^,\s"]+))*)'
                  r'(?: (?P<timestamp>-?\d+))?')
FIELD = re.compile(NAME + r'=(?P<value>"(?:[^"\\]|\\.)*"|[^,\s"]+)')
FLOAT = re.compile(r'-?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?')
BOOLEANS = {"t", "T", "true", "True", "TRUE", "f", "F", "false", "False", "FALSE"}
INT64 = 2 ** 63
UINT64 = 2 ** 64


def field_value_ok(value):
    """Whether the parser takes an unquoted field value: a finite float, an
    integer ("i", 64-bit signed), an unsigned integer ("u", 64-bit) or a
    boolean. NaN, infinities and other words are refused."""
    if value in BOOLEANS:
        return True
    if re.fullmatch(r'-?\d+i', value):
        return -INT64 <= int(value[:-1]) < INT64
    if re.fullmatch(r'\d+u', value):
        return int(value[:-1]) < UINT64
    if FLOAT.fullmatch(value):
        return math.isfinite(float(value))
    return False


def line_ok(line):
    match = LINE.fullmatch(line)
    if not match:
        return False
    stamp = match.group("timestamp")
    if stamp is not None and not -INT64 <= int(stamp) < INT64:
        return False
    for field in FIELD.finditer(match.group("fields")):
        value = field.group("value")
        if not value.startswith('"') and not field_value_ok(value):
            return False
    return True


class InfluxHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _reply(self, status, body=b"", content_type="application/json; charset=utf-8"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        if status == 204 or status == 304:
            # These answers carry no body; sending one would corrupt the next
            # answer on a kept-alive connection.
            self.send_response(status)
            self.end_headers()
            return
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _error(self, status, code, message):
        self._reply(status, {"code": code, "message": message})

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": body.decode("utf-8", "replace"), "client_port": self.client_address[1]}
        with LOCK:
            with open("requests.log", "a") as f:
                f.write(json.dumps(record) + "\n")

        control = read_control()
        if control.get("hangup"):
            self.close_connection = True
            return
        if "status" in control:
            text = control.get("body", "") * int(control.get("repeat", 1))
            self._reply(int(control["status"]), text.encode(), "text/plain")
            return

        if self.headers.get("Authorization") != "Token " + TOKEN or not TOKEN:
            self._error(401, "unauthorized", "unauthorized access")
            return
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        route = (self.command, url.path)
        with LOCK:
            if route == ("POST", "/api/v2/write"):
                self._write(query, body)
            elif route == ("GET", "/api/v2/orgs"):
                self._list_orgs(query)
            elif route == ("POST", "/api/v2/orgs"):
                self._create_org(body)
            elif route == ("GET", "/api/v2/buckets"):
                self._list_buckets(query)
            elif route == ("POST", "/api/v2/buckets"):
                self._create_bucket(body)
            else:
                self._error(404, "not found", "path not found")

    def _write(self, query, body):
        org = query.get("org", [""])[0]
        bucket = query.get("bucket", [""])[0]
        if not org or not bucket:
            self._error(400, "invalid", "organization and bucket are required")
            return
        owner = next((o for o in STATE["orgs"] if o["name"] == org), None)
        if owner is None:
            self._error(404, "not found", f'organization name "{org}" not found')
            return
        if not any(b["name"] == bucket and b["orgID"] == owner["id"] for b in STATE["buckets"]):
            self._error(404, "not found", f'bucket "{bucket}" not found')
            return
        text = body.decode("utf-8", "replace")
        stored = []
        refused = []
        for line in text.split("\n"):
            if not line.strip() or line.lstrip().startswith("#"):
                continue  # blank lines and comments
            (stored if line_ok(line) else refused).append(line)
        with open("points.log", "a") as f:
            f.writelines(line + "\n" for line in stored)
        if refused:
            message = f"unable to parse '{refused[0]}': invalid field format"
            self._error(400, "invalid", ("partial write: " if stored else "") + message)
            return
        self._reply(204)

    def _list_orgs(self, query):
        orgs = STATE["orgs"]
        if "org" in query:
            orgs = [o for o in orgs if o["name"] == query["org"][0]]
            if not orgs:
                self._error(404, "not found", f'organization name "{query["org"][0]}" not found')
                return
        if "orgID" in query:
            orgs = [o for o in orgs if o["id"] == query["orgID"][0]]
        self._reply(200, {"links": {"self": "/api/v2/orgs"}, "orgs": orgs})

    def _create_org(self, body):
        try:
            name = json.loads(body)["name"]
        except (ValueError, KeyError, TypeError):
            self._error(400, "invalid", "invalid json")
            return
        if not isinstance(name, str) or not name:
            self._error(400, "invalid", "organization name is required")
            return
        if any(o["name"] == name for o in STATE["orgs"]):
            self._error(422, "conflict", f"organization with name {name} already exists")
            return
        org = {"id": new_id(), "name": name, "description": ""}
        STATE["orgs"].append(org)
        save_state()
        self._reply(201, org)

    def _list_buckets(self, query):
        buckets = STATE["buckets"]
        if "name" in query:
            buckets = [b for b in buckets if b["name"] == query["name"][0]]
        if "orgID" in query:
            buckets = [b for b in buckets if b["orgID"] == query["orgID"][0]]
        if "org" in query:
            ids = {o["id"] for o in STATE["orgs"] if o["name"] == query["org"][0]}
            buckets = [b for b in buckets if b["orgID"] in ids]
        self._reply(200, {"links": {"self": "/api/v2/buckets"}, "buckets": buckets})

    def _create_bucket(self, body):
        try:
            request = json.loads(body)
            name, org_id = request["name"], request["orgID"]
        except (ValueError, KeyError, TypeError):
            self._error(400, "invalid", "invalid json")
            return
        if not any(o["id"] == org_id for o in STATE["orgs"]):
            self._error(404, "not found", "organization not found")
            return
        if any(b["name"] == name and b["orgID"] == org_id for b in STATE["buckets"]):
            self._error(422, "conflict", f"bucket with name {name} already exists")
            return
        bucket = {"id": new_id(), "orgID": org_id, "type": "user", "name": name,
                  "retentionRules": request.get("retentionRules", [])}
        STATE["buckets"].append(bucket)
        save_state()
        self._reply(201, bucket)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

    def log_message(self, *args):
        pass


def main():
    global TOKEN
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--token", default="")
    parser.add_argument("--seed", default="{}")
    args = parser.parse_args()
    TOKEN = args.token
    seed = json.loads(args.seed)
    STATE["orgs"] = seed.get("orgs", [])
    STATE["buckets"] = seed.get("buckets", [])
    save_state()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), InfluxHandler)
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
