#!/usr/bin/env python3
"""Describe across processes: one node-info-demo serves, a second one asks it
"describe" over loopback.

The answer names the server by its lowercase hex id with status "ready"; its
"velid.services" text is compact JSON that Python's json reads, each entry's
keys in the written order and the entries sorted by name then version, the
pseudo service "http:signaling" merged with empty channels, contract "http" and
version 0, and neither NodeInfo nor Topology listed. The reply body opens with
01 FF; "Describe" is refused with status 12. The server has measured the asking
node once it answers "peers". After SIGTERM the server's own identity reads
"draining" and its services are withdrawn.

usage: describe_test.py NODE_INFO_DEMO
"""
import json
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading

KEYS = ["channels", "contract_id", "name", "pattern", "serialization_modes", "version"]


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


class Proc:
    def __init__(self, argv, err):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=20.0):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            fail(f"no output within {timeout} s from {self.p.args[1]}")
        if line is None:
            fail(f"{self.p.args[1]} ended (exit {self.p.wait()})")
        return line

    def rest(self, timeout=30.0):
        out = []
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                fail(f"{self.p.args[1]} did not end within {timeout} s")
            if line is None:
                return out
            out.append(line)


def field(lines, name):
    for line in lines:
        if line.startswith(name + " "):
            return line[len(name) + 1:]
    fail(f"no {name!r} line in {lines}")


def check_services(text, server_id):
    if text != json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False):
        fail(f"services text is not compact JSON: {text}")
    entries = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    names = []
    for entry in entries:
        keys = [k for k, _ in entry]
        if keys != KEYS:
            fail(f"entry keys {keys}, expected {KEYS}")
        e = dict(entry)
        names.append((e["name"], e["version"]))
        if e["name"].startswith("velid.ops.") or e["name"].startswith("velid.net."):
            fail(f"a built-in service is listed: {e['name']}")
        if e["name"] == "acme.Echo" and dict(e["channels"]) != {"rpc": server_id}:
            fail(f"the echo's channels do not name the server: {e['channels']}")
    if names != sorted(names):
        fail(f"entries not sorted by name then version: {names}")
    signaling = [dict(e) for e in entries if dict(e)["name"] == "http:signaling"]
    if len(signaling) != 1:
        fail(f"http:signaling listed {len(signaling)} times")
    s = signaling[0]
    if (s["channels"], s["contract_id"], s["version"]) != ([], "http", 0):
        fail(f"http:signaling merged as {s}")


def main():
    demo = sys.argv[1]
    with tempfile.TemporaryFile("w+") as serve_err, tempfile.TemporaryFile("w+") as ask_err:
        server = Proc([demo, "serve"], serve_err)
        words = server.line().split()
        if len(words) != 3 or words[0] != "node":
            fail(f"unexpected first line of the server: {words}")
        server_id, addr = words[1], words[2]
        if not re.fullmatch(r"[0-9a-f]{64}", server_id):
            fail(f"the server's id is not 64 lowercase hex digits: {server_id}")
        if server.line() != "status ready":
            fail("the server does not report itself ready")

        asker = Proc([demo, "describe", "--id", server_id, "--addr", addr], ask_err)
        lines = asker.rest()
        if asker.p.wait() != 0:
            fail(f"describe ended with {asker.p.returncode}: {lines}")
        if field(lines, "node_id") != server_id:
            fail(f"describe names {field(lines, 'node_id')}, not {server_id}")
        if field(lines, "status") != "ready":
            fail(f"describe reads status {field(lines, 'status')!r}")
        check_services(field(lines, "services"), server_id)
        if field(lines, "body") != "01 ff":
            fail(f"the reply body opens with {field(lines, 'body')}, not 01 ff")
        if not field(lines, "Describe").startswith("rpc error [12]"):
            fail(f"\"Describe\" answered {field(lines, 'Describe')!r}")
        peers = [line for line in lines if line.startswith("peer ")]
        if not any("connected true" in p and "rtt_us 0 " not in p for p in peers):
            fail(f"the server's peers answer holds no measured view of the asker: {peers}")

        server.p.send_signal(signal.SIGTERM)
        after = server.rest()
        if server.p.wait() != 0:
            fail(f"the server ended with {server.p.returncode}")
        if after != ["status draining", "services none"]:
            fail(f"after SIGTERM the server's identity reads {after}")
    print("ok: describe across two processes")


if __name__ == "__main__":
    main()
