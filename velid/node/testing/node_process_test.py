#!/usr/bin/env python3
"""Framework nodes as separate processes, in temporary folders.

A writes a document and B, given A's address as a peer ticket, joins it over
loopback and reads A's value. A's new data folder is owner-only while its new
parent keeps the creation mask's mode; its key file holds 64 hex digits and a
line feed, owner read-write only, beside "blobs.db", "data" and "temp". A
started again from its folder (made group-readable in between) has the same
id and an owner-only folder again, and stopped with its documents engine
already gone it logs nothing at warning level. Refused starts: a configured
secret key that disagrees with the key file (the file stays as it was), a
blob cache of 0 bytes (no data folder made), a second peer ticket whose
address material the node refuses, a second ticket naming no node. A node
without a data folder writes no file. No log line holds a secret key's hex.

usage: node_process_test.py VELID_NODE_DEMO
"""
import os
import queue
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading

UMASK = 0o027
LEVELS = ("trace", "debug", "info", "warning", "error", "critical")
# The host clock's verdict depends on the machine, not on the node.
CLOCK_TARGET = "velid_transport_core::node_clock:"


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Proc:
    def __init__(self, demo, args, work, name, cwd=None, env=None):
        self.name = name
        self.err_path = os.path.join(work, name + ".err")
        self.err = open(self.err_path, "w")
        self.p = subprocess.Popen([demo] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                  text=True, cwd=cwd, env=env, preexec_fn=lambda: os.umask(UMASK))
        self.out = []
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=30.0):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            fail(f"no output from {self.name} within {timeout} s; see {self.err_path}")
        if line is None:
            fail(f"{self.name} ended (exit {self.p.wait()}); see {self.err_path}")
        self.out.append(line)
        return line

    def words(self, first, count):
        words = self.line().split(" ")
        if words[0] != first or len(words) != count:
            fail(f"{self.name}: expected a {first!r} line of {count} words, got {words}")
        return words

    def stop(self, sig=signal.SIGTERM):
        """Stops with a signal, or by closing its standard input when sig is None."""
        if self.p.poll() is None:
            if sig is None:
                self.p.stdin.close()
            else:
                self.p.send_signal(sig)
        if self.line() != "stopped":
            fail(f"{self.name} did not report its stop")
        code = self.p.wait(timeout=30)
        if code != 0:
            fail(f"{self.name} exited with {code}; see {self.err_path}")

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()

    def logs(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read().splitlines()


def refused(demo, args, work, name, expected, cwd=None):
    """Runs a start that must fail; the text it prints on standard error."""
    p = subprocess.run([demo] + args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, cwd=cwd,
                       preexec_fn=lambda: os.umask(UMASK))
    if p.returncode != 1:
        fail(f"{name}: exit {p.returncode}, not 1; stdout {p.stdout!r}")
    if p.stdout:
        fail(f"{name}: started anyway: {p.stdout!r}")
    last = p.stderr.splitlines()[-1] if p.stderr else ""
    if last != "velid-node-demo: " + expected:
        fail(f"{name}: {last!r}, not {expected!r}")
    print(f"{name}: refused with {expected!r}")


def check_folder(data, parent, key_file):
    if mode(data) != 0o700:
        fail(f"data folder mode {mode(data):o}, not 700")
    if mode(parent) != 0o777 & ~UMASK:
        fail(f"new parent mode {mode(parent):o}, not {0o777 & ~UMASK:o}")
    with open(key_file, "rb") as f:
        key = f.read()
    if len(key) != 65 or not key.endswith(b"\n") or any(c not in b"0123456789abcdef" for c in key[:64]):
        fail(f"key file holds {len(key)} bytes, not 64 lower-case hex digits and a line feed")
    if mode(key_file) != 0o600:
        fail(f"key file mode {mode(key_file):o}, not 600")
    if not os.path.isfile(os.path.join(data, "blobs.db")):
        fail("no blobs.db")
    for d in ("data", "temp"):
        if not os.path.isdir(os.path.join(data, d)):
            fail(f"no {d} folder")
    return key[:64].decode()


def no_secret_in_logs(proc, secret_hex):
    for line in proc.logs() + proc.out:
        if secret_hex in line:
            fail(f"{proc.name} logged its secret key: {line}")


def nothing_at_warning(proc):
    for line in proc.logs():
        words = line.split(" ", 3)
        if len(words) < 3 or words[1] not in LEVELS:
            fail(f"{proc.name}: not a log line: {line!r}")
        if LEVELS.index(words[1]) >= LEVELS.index("warning") and words[2] != CLOCK_TARGET:
            fail(f"{proc.name} logged at warning level or above: {line}")


def two_nodes(demo, work, procs):
    """A writes, B joins and reads; returns A's folder, key file, id and key."""
    a_data = os.path.join(work, "a-parent", "a")
    a_key = os.path.join(a_data, "node.key")
    a = Proc(demo, ["--data", a_data, "--key-file", a_key, "--write", "greeting=hello from A", "--log", "trace",
                    "--stdin"], work, "A")
    procs.append(a)
    _, a_id, a_port = a.words("node", 3)
    _, namespace, author = a.words("doc", 3)

    b_data = os.path.join(work, "b-parent", "b")
    b_key = os.path.join(work, "keys", "b.key")
    b = Proc(demo, ["--data", b_data, "--key-file", b_key, "--peer", f"{a_id}:{a_port}", "--join", namespace,
                    "--from", a_id, "--author", author, "--read", "greeting", "--log", "trace", "--stdin"], work, "B")
    procs.append(b)
    _, b_id, _ = b.words("node", 3)
    if b_id == a_id:
        fail("two new nodes have one id")
    got = b.line()
    if got != "read greeting hello from A":
        fail(f"B read {got!r}")
    print(f"B joined A's document over loopback and read: {got!r}")

    a_hex = check_folder(a_data, os.path.dirname(a_data), a_key)
    b_hex = check_folder(b_data, os.path.dirname(b_data), b_key)
    print(f"A and B: data folders 700, new parents {0o777 & ~UMASK:o}, key files 65 bytes 600, "
          "blobs.db, data, temp")
    b.stop(None)
    a.stop(signal.SIGTERM)
    print("B stopped by closing its standard input, A by SIGTERM")
    no_secret_in_logs(a, a_hex)
    no_secret_in_logs(b, b_hex)
    if a_hex in "\n".join(b.logs()):
        fail("B logged A's secret key")
    print("neither secret key's hex is in a log line (trace level)")
    return a_data, a_key, a_id, a_port, a_hex


def restart(demo, work, procs, a_data, a_key, a_id):
    os.chmod(a_data, 0o755)
    again = Proc(demo, ["--data", a_data, "--key-file", a_key, "--engine-down-first", "--log", "debug"], work,
                 "A-again")
    procs.append(again)
    _, again_id, _ = again.words("node", 3)
    if again_id != a_id:
        fail(f"A restarted as {again_id}, not {a_id}")
    if mode(a_data) != 0o700:
        fail(f"restarted data folder mode {mode(a_data):o}, not 700")
    again.stop(signal.SIGINT)
    nothing_at_warning(again)
    print("A restarted with the same id, its folder owner-only again; stopped with its documents engine gone, "
          "nothing logged at warning level")
    return again


def refusals(demo, work, a_data, a_key, a_id, a_port, a_hex):
    refused(demo, ["--data", a_data, "--key-file", a_key, "--secret-key-fill", "7"], work, "disagreeing key",
            f"invalid argument: secret_key and {a_key} hold different keys; one node has one identity, so set "
            "whichever is current and remove the other")
    with open(a_key) as f:
        if f.read() != a_hex + "\n":
            fail("the refused start changed the key file")

    never = os.path.join(work, "never", "n")
    refused(demo, ["--data", never, "--blobs-cache-bytes", "0"], work, "blob cache of 0 bytes",
            "blobs_cache_bytes must be greater than zero")
    if os.path.exists(os.path.dirname(never)):
        fail("the refused start made the data folder")

    peer = f"{a_id}:{a_port}"
    refused(demo, ["--peer", peer, "--peer", peer, "--refuse-peers-from", "1"], work, "refused second ticket",
            "invalid argument: peer_addrs entry 1: its address material was refused")
    no_point = "02" + "0" * 62  # y = 2 has no x on the curve
    refused(demo, ["--peer", peer, "--peer", no_point + ":4000"], work, "second ticket naming no node",
            "invalid argument: peer_addrs entry 1 has address material that cannot be used")


def memory_node(demo, work, procs):
    here = os.path.join(work, "memory-cwd")
    home = os.path.join(work, "memory-home")
    os.makedirs(here)
    os.makedirs(home)
    env = dict(os.environ, HOME=home, TMPDIR=home)
    m = Proc(demo, ["--log", "trace"], work, "memory", cwd=here, env=env)
    procs.append(m)
    m.words("node", 3)
    m.stop(signal.SIGTERM)
    for d in (here, home):
        if os.listdir(d):
            fail(f"the memory node wrote {os.listdir(d)} into {d}")
    print("a node without a data folder wrote no file (working folder, HOME, TMPDIR)")


def main():
    demo = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="velid-node-")
    procs = []
    try:
        a_data, a_key, a_id, a_port, a_hex = two_nodes(demo, work, procs)
        restart(demo, work, procs, a_data, a_key, a_id)
        refusals(demo, work, a_data, a_key, a_id, a_port, a_hex)
        memory_node(demo, work, procs)
    except SystemExit:
        print(f"logs kept in {work}", flush=True)
        raise
    finally:
        for p in procs:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
