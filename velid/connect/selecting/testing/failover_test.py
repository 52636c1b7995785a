#!/usr/bin/env python3
"""Failover across processes: three select-demo nodes serve "svc.echo"; a
fourth, in the first one's zone, calls it through a selecting channel.

Every call goes to the node in the caller's zone (A). After A is killed with
SIGKILL, "node ejected after repeated failures" is logged once, every call is
still answered, by the node in the caller's region (B), within the retry
budget. A started again from its directory (same id and port) is picked again
once its breaker's 10 s are over (drawn between 8 and 12 s). A lease of another service that the caller
wrote in A's name into its own registry document is never a candidate.

usage: failover_test.py SELECT_DEMO
"""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

EJECTED = "node ejected after repeated failures"
BUDGET_MS = 4 * 1000 + 1000  # four attempts of 1 s each, and back-off between them


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


class Proc:
    def __init__(self, argv, err_path):
        self.err_path = err_path
        self.err = open(err_path, "w")
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=15.0):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            fail(f"no output within {timeout} s from {self.p.args[1:3]}")
        if line is None:
            fail(f"{self.p.args[1:3]} ended (exit {self.p.wait()}); see {self.err_path}")
        return line

    def stderr_count(self, text):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read().count(text)

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        self.p.wait(timeout=20)


def serve(demo, work, name):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    proc = Proc([demo, "serve", "--name", name, "--dir", d], os.path.join(work, name + ".err"))
    words = proc.line().split()
    if len(words) != 4 or words[0] != "node" or words[1] != name:
        fail(f"unexpected first line of {name}: {words}")
    return proc, words[2], words[3]


def next_call(d):
    """(number, answered by or None, milliseconds or failure text)."""
    words = d.line().split(" ", 3)
    if words[0] != "call":
        fail(f"unexpected caller line: {words}")
    if words[2] == "failed":
        return int(words[1]), None, words[3]
    return int(words[1]), words[2], int(words[3])


def main():
    demo = sys.argv[1]
    work = tempfile.mkdtemp(prefix="select-failover-")
    nodes = {}
    for name in ("A", "B", "C"):
        nodes[name] = serve(demo, work, name)
    addr = {n: f"{nodes[n][1]}:{nodes[n][2]}" for n in nodes}
    d = Proc([demo, "call", "--zone", addr["A"], "--region", addr["B"], "--far", addr["C"], "--every-ms", "50"],
             os.path.join(work, "D.err"))
    procs = [p for p, _, _ in nodes.values()] + [d]
    try:
        forged = d.line()
        if not forged.startswith("forged: listed 0, ") or "no candidate for svc.forged" not in forged:
            fail("the lease forged in A's name was a candidate: " + forged)
        print(forged)

        for _ in range(20):
            n, by, ms = next_call(d)
            if by != "A":
                fail(f"call {n} before the kill went to {by} ({ms})")
        print("20 calls answered by A")

        nodes["A"][0].stop(signal.SIGKILL)
        killed_at = time.monotonic()
        ejected_at = None
        seen = 0
        while seen < 40 or ejected_at is None:
            n, by, ms = next_call(d)
            if by is None:
                fail(f"call {n} after the kill was lost: {ms}")
            if by == "C":
                fail(f"call {n} after the kill went to C, not the nearer B")
            if by == "A" and seen > 0:
                fail(f"call {n} went to the killed A")
            if by == "B" and ms > BUDGET_MS:
                fail(f"call {n} took {ms} ms, over the retry budget")
            seen += 1
            if ejected_at is None and d.stderr_count(EJECTED) > 0:
                ejected_at = time.monotonic()
            if time.monotonic() - killed_at > 30:
                fail("no ejection within 30 s of the kill")
        if d.stderr_count(EJECTED) != 1:
            fail(f"{EJECTED!r} logged {d.stderr_count(EJECTED)} times")
        print(f"A killed: {EJECTED!r} once, {seen} calls answered by B, none lost")

        again, again_id, again_port = serve(demo, work, "A")
        procs.append(again)
        if (again_id, again_port) != (nodes["A"][1], nodes["A"][2]):
            fail(f"A restarted as {again_id}:{again_port}, not {addr['A']}")
        while True:
            n, by, ms = next_call(d)
            if by is None:
                fail(f"call {n} after the restart was lost: {ms}")
            if by == "A":
                break
            if time.monotonic() - ejected_at > 25:
                fail("the restarted A was not picked within 25 s of the ejection")
        back_after = time.monotonic() - ejected_at
        # The breaker stays open 10 s scaled by 0.8..1.2; the ejection was seen
        # after it happened, so the time measured is at most the real one.
        if back_after < 7.5:
            fail(f"A picked again {back_after:.1f} s after its ejection, before its breaker's 8..12 s")
        for _ in range(20):
            n, by, ms = next_call(d)
            if by != "A":
                fail(f"call {n} after A's return went to {by} ({ms})")
        if d.stderr_count(EJECTED) != 1:
            fail(f"{EJECTED!r} logged {d.stderr_count(EJECTED)} times")
        print(f"A restarted with the same id and port: picked again {back_after:.1f} s after its ejection")

        d.stop()
        while True:
            line = d.line()
            if line.startswith("calls "):
                break
        if not line.endswith(" failed 0"):
            fail("calls were lost: " + line)
        print(line)
    finally:
        for p in procs:
            try:
                p.stop()
            except Exception:  # noqa: BLE001 - the next one is still stopped
                p.p.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
