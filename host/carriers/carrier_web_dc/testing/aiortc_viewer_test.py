#!/usr/bin/python3
"""aiortc as a viewer of the host's data-channel carrier: dc_carrier_peer
(the carrier on the stack's peer connection) answers aiortc's channels
opened with DCEP. "control", "bulk" and "feedback" reach their slots and
carry messages up to 65,540 bytes; 65,541 bytes close the connection with
"inbound datachannel message exceeds cap". With the claim required, "bulk"
before the claim closes it with "channel not permitted before claim", and
the fifth unread control message with "inbound datachannel queue
overflow". Each time aiortc sees its association end.

    aiortc_viewer_test.py <dc_carrier_peer> <aiortc_peer.py>
"""
import json
import queue
import subprocess
import sys
import threading
import time

LIMIT = 30.0
failures = 0


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures += 1


class Proc:
    def __init__(self, args):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                self.lines.put(json.loads(line))
            except json.JSONDecodeError:
                pass
        self.lines.put(None)

    def send(self, obj):
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()

    def until(self, pred):
        for line in self.seen:
            if pred(line):
                return line
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                return None
            self.seen.append(line)
            if pred(line):
                return line

    def end(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.p.kill()
            return "hung"


def session(name, host_path, aiortc_path, claim, labels, body):
    print("== " + name, flush=True)
    viewer = Proc(["/usr/bin/python3", aiortc_path, "server", "viewer", ",".join(labels)])
    host = Proc([host_path])
    try:
        offer = viewer.until(lambda l: "ufrag" in l)
        check(offer is not None, "aiortc offered")
        if offer is None:
            return
        host.send({"ufrag": offer["ufrag"], "pwd": offer["pwd"], "fingerprint": "sha-256 " + offer["fingerprint"],
                   "candidates": offer["candidates"], "claim": claim})
        answer = host.until(lambda l: "ufrag" in l or l.get("state") == "failed")
        check(answer is not None and "ufrag" in answer, "the host answered")
        if not answer or "ufrag" not in answer:
            return
        viewer.send({"ufrag": answer["ufrag"], "pwd": answer["pwd"], "candidates": answer["candidates"],
                     "fingerprint": answer["fingerprint"].split(" ", 1)[1]})
        body(host, viewer)
    finally:
        viewer.end()
        code = host.end()
        check(code == 0, "dc_carrier_peer exited with %s" % code)


def expect_close(host, viewer, reason):
    closed = host.until(lambda l: "closed" in l)
    check(closed is not None and closed["closed"] == reason, "the carrier closed with %r" % (closed or {}).get("closed"))
    check(viewer.until(lambda l: l.get("sctp") == "closed") is not None, "aiortc saw its association end")


def direct(host, viewer):
    for label in ("control", "bulk", "feedback"):
        viewer.until(lambda l, label=label: l.get("dc") == "open" and l.get("label") == label)
    check(host.until(lambda l: l.get("slot") == "control") is not None, "control reached its slot")
    check(host.until(lambda l: l.get("slot") == "bulk") is not None, "bulk reached its slot")
    viewer.send({"cmd": "send", "label": "feedback", "size": 3})
    check(host.until(lambda l: l.get("feedback") == 3) is not None, "feedback reached the unreliable receiver")
    viewer.send({"cmd": "send", "label": "bulk", "size": 10})
    check(host.until(lambda l: l.get("read") == "bulk" and l.get("bytes") == 10) is not None, "bulk carried 10 bytes")
    viewer.send({"cmd": "send", "label": "control", "size": 65540})
    check(host.until(lambda l: l.get("read") == "control" and l.get("bytes") == 65540) is not None,
          "65,540 bytes passed on control")
    viewer.send({"cmd": "send", "label": "control", "size": 65541})
    expect_close(host, viewer, "inbound datachannel message exceeds cap")


def bulk_first(host, viewer):
    expect_close(host, viewer, "channel not permitted before claim")


def five_unread(host, viewer):
    check(host.until(lambda l: l.get("slot") == "quarantine") is not None, "the quarantine control opened")
    viewer.until(lambda l: l.get("dc") == "open" and l.get("label") == "control")  # aiortc sends once acknowledged
    for _ in range(4):
        viewer.send({"cmd": "send", "label": "control", "size": 10})
    time.sleep(0.3)
    check(not any("closed" in l for l in host.seen), "four unread messages are held")
    viewer.send({"cmd": "send", "label": "control", "size": 10})
    expect_close(host, viewer, "inbound datachannel queue overflow")


def main(host_path, aiortc_path):
    session("direct: slots and the message cap", host_path, aiortc_path, False, ["control", "bulk", "feedback"], direct)
    session("claim required: bulk first", host_path, aiortc_path, True, ["bulk"], bulk_first)
    session("claim required: five unread control messages", host_path, aiortc_path, True, ["control"], five_unread)
    print("%d check(s) failed" % failures if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
