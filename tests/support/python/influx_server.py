"""A small stand-in for an InfluxDB 2 server's HTTP API on a free loopback port.

It serves, with token authorisation ("Authorization: Token <token>"):
  POST /api/v2/write?org=&bucket=&precision=   line protocol, 204 when stored;
                                               as the server's parser, a line
                                               it cannot parse is refused with
                                               400 while the good lines of the
                                               request are stored; a point
                                               whose field has another type
                                               than before in its measurement
                                               or whose time lies beyond the
                                               bucket's retention is dropped
                                               with 422 (the rest is stored)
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
  decoded.log    one JSON object per line stored: measurement, tags,
                 fields (key -> [type, value]) and time, names and strings
                 unescaped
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
import time
import urllib.parse

LOCK = threading.Lock()
STATE = {"orgs": [], "buckets": []}
TOKEN = ""
NEXT_ID = [1]
# (bucket id, measurement, field key) -> the type its first point gave it
FIELD_TYPES = {}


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


# Line protocol by the public grammar:
#   measurement[,tag_key=tag_value...] field_key=field_value[,...] [timestamp]
# separated by single blanks. In names a backslash escapes the characters
# the name must escape and a backslash; before any other character it is a
# backslash of the name. A string field value is double-quoted, with \" and
# \\ its only escapes. A line feed ends a line wherever it stands.
MEASUREMENT_ESCAPES = ", \\"
KEY_ESCAPES = ",= \\"
FLOAT = re.compile(r'-?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?')
BOOLEANS = {"t": True, "T": True, "true": True, "True": True, "TRUE": True,
            "f": False, "F": False, "false": False, "False": False, "FALSE": False}
INT64 = 2 ** 63
UINT64 = 2 ** 64
PRECISIONS = {"ns": 1, "us": 1000, "ms": 1000000, "s": 1000000000}


class ParseError(ValueError):
    pass


def read_name(line, at, escapes, stops):
    """The decoded name from `at` up to the first unescaped stop character,
    and the index of that character (or the line's end)."""
    out = []
    while at < len(line):
        c = line[at]
        if c == "\\" and at + 1 < len(line) and line[at + 1] in escapes:
            out.append(line[at + 1])
            at += 2
            continue
        if c in stops:
            break
        out.append(c)
        at += 1
    return "".join(out), at


def read_string(line, at):
    """The decoded string value whose opening quote is before `at`, and the
    index after its closing quote."""
    out = []
    while at < len(line):
        c = line[at]
        if c == "\\" and at + 1 < len(line) and line[at + 1] in '"\\':
            out.append(line[at + 1])
            at += 2
            continue
        if c == '"':
            return "".join(out), at + 1
        out.append(c)
        at += 1
    raise ParseError("unterminated string")


def typed_value(text):
    """(type, value) of an unquoted field value: a finite float, an integer
    ("i", 64-bit signed), an unsigned integer ("u", 64-bit) or a boolean.
    NaN, infinities and other words are refused."""
    if text in BOOLEANS:
        return "boolean", BOOLEANS[text]
    if re.fullmatch(r'-?\d+i', text) and -INT64 <= int(text[:-1]) < INT64:
        return "integer", int(text[:-1])
    if re.fullmatch(r'\d+u', text) and int(text[:-1]) < UINT64:
        return "unsigned", int(text[:-1])
    if FLOAT.fullmatch(text) and math.isfinite(float(text)):
        return "float", float(text)
    raise ParseError("invalid field format")


def parse_line(line):
    """{"measurement", "tags", "fields": {key: [type, value]}, "time"} of one
    line; ParseError when the grammar does not allow it."""
    measurement, at = read_name(line, 0, MEASUREMENT_ESCAPES, ", ")
    if not measurement:
        raise ParseError("missing measurement")
    tags = {}
    while at < len(line) and line[at] == ",":
        key, at = read_name(line, at + 1, KEY_ESCAPES, ",= ")
        if not key or at >= len(line) or line[at] != "=":
            raise ParseError("missing tag key")
        value, at = read_name(line, at + 1, KEY_ESCAPES, ",= ")
        if not value:
            raise ParseError("missing tag value")
        tags[key] = value
    if at >= len(line) or line[at] != " ":
        raise ParseError("missing fields")
    fields = {}
    while True:
        key, at = read_name(line, at + 1, KEY_ESCAPES, ",= ")
        if not key or at >= len(line) or line[at] != "=":
            raise ParseError("missing field key")
        at += 1
        if at < len(line) and line[at] == '"':
            text, at = read_string(line, at + 1)
            fields[key] = ["string", text]
        else:
            end = at
            while end < len(line) and line[end] not in ", ":
                end += 1
            fields[key] = list(typed_value(line[at:end]))
            at = end
        if at >= len(line) or line[at] != ",":
            break
    stamp = None
    if at < len(line):
        text = line[at + 1:]
        if line[at] != " " or not re.fullmatch(r'-?\d+', text) or not -INT64 <= int(text) < INT64:
            raise ParseError("bad timestamp")
        stamp = int(text)
    return {"measurement": measurement, "tags": tags, "fields": fields, "time": stamp}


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
        precision = query.get("precision", ["ns"])[0]
        if precision not in PRECISIONS:
            self._error(400, "invalid", f'invalid precision "{precision}"')
            return
        bucket_id = next(b["id"] for b in STATE["buckets"] if b["name"] == bucket and b["orgID"] == owner["id"])
        text = body.decode("utf-8", "replace")
        stored = []
        refused = []
        dropped = []
        for line in text.split("\n"):
            if not line.strip() or line.lstrip().startswith("#"):
                continue  # blank lines and comments
            try:
                point = parse_line(line)
            except ParseError as error:
                refused.append(f"unable to parse '{line}': {error}")
                continue
            reason = self._unwritable(bucket_id, point, PRECISIONS[precision])
            if reason:
                dropped.append(reason)
                continue
            self._remember_types(bucket_id, point)
            stored.append((line, point))
        with open("points.log", "a") as f:
            f.writelines(line + "\n" for line, _ in stored)
        with open("decoded.log", "a") as f:
            f.writelines(json.dumps(point) + "\n" for _, point in stored)
        if refused:
            self._error(400, "invalid", ("partial write: " if stored else "") + refused[0])
            return
        if dropped:
            # Parsed but not written: the server keeps the rest of the
            # request and says which points it dropped.
            self._error(422, "unprocessable entity", f"partial write: {dropped[0]} dropped={len(dropped)}")
            return
        self._reply(204)

    def _unwritable(self, bucket_id, point, nanos_per_unit):
        """Why the server drops a parsed point: a field whose type differs
        from the type the field has in the bucket's measurement, or a time
        outside the bucket's retention; None when it is written."""
        for key, (kind, _) in point["fields"].items():
            known = FIELD_TYPES.get((bucket_id, point["measurement"], key))
            if known is not None and known != kind:
                return (f'field type conflict: input field "{key}" on measurement "{point["measurement"]}" '
                        f'is type {kind}, already exists as type {known}')
        bucket = next(b for b in STATE["buckets"] if b["id"] == bucket_id)
        keep = sum(rule.get("everySeconds", 0) for rule in bucket.get("retentionRules", [])
                   if rule.get("type") == "expire")
        if keep > 0 and point["time"] is not None:
            if point["time"] * nanos_per_unit < time.time_ns() - keep * 1000000000:
                return "points beyond retention policy"
        return None

    def _remember_types(self, bucket_id, point):
        for key, (kind, _) in point["fields"].items():
            FIELD_TYPES.setdefault((bucket_id, point["measurement"], key), kind)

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
