#!/usr/bin/env python3
"""The node-configuration store on node-config-demo processes over data
directories, on loopback.

Opening: a record seeded into the namespace that `b3sum --derive-key` gives
over the node key is in force at start (its override events, its name and tags
in NodeInfo's describe answer); one seeded under another context is not. A
locked section, a record of version 2 and an entry whose content is missing
are logged and never stop the start; a lock that is no section does stop it,
and a lock given twice is held once.

Commit: a "set" and an "ack" reach complete=true; after SIGKILL the node
started again from its directory has the record.

usage: open_processes_test.py NODE_CONFIG_DEMO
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

CONTEXT = "qorvath ledger-scopes realm k3"
IN_FORCE = "stored node-config override in force"
OVER_LOCAL = "node-config override in force over a local setting"
IGNORED_SECTION = "stored node-config section ignored: locked, or no longer valid"
IGNORED_RECORD = "ignoring the stored node-config record"
BAD_LOCK = ('invalid argument: remote_config.lock: "name" is not an overridable section '
            "(overridable: identity, connect, expose.routes, expose.origin_push)")
LEEWAY_EVENT = ('setting="identity.clock_leeway_secs" value="5" local="60" local_source="default" '
                "differs=true")


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def record(version=1, generation=5, leeway=5):
    return ('{"version":%d,"generation":%d,"change":"set","changed_by":"peer-a","changed_at_ms":1700000000000,'
            '"name":"edge-7","tags":["eu","gpu"],"attributes":{"zone":{"type":"string","value":"b"}},'
            '"sections":{"identity":{"clock_leeway_secs":%d}}}' % (version, generation, leeway))


class Node:
    """One data directory with its node key; the demo's steps run against it."""

    def __init__(self, demo, work, name):
        self.demo = demo
        self.work = work
        self.name = name
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.key = os.path.join(work, name + ".key")
        with open(self.key, "wb") as f:
            f.write(os.urandom(32))
        self.proc = None
        self.err_path = None
        self.starts = 0

    def derived(self, context):
        """The 32 bytes b3sum derives over the node key with `context`, in a file."""
        path = os.path.join(self.work, f"{self.name}.ns")
        with open(path, "wb") as out:
            subprocess.run(["b3sum", "--derive-key", context, "--raw", self.key], stdout=out, check=True, timeout=10)
        return path

    def seed(self, text, *extra):
        path = os.path.join(self.work, self.name + ".record")
        with open(path, "w") as f:
            f.write(text)
        done = subprocess.run([self.demo, "seed", "--data-dir", self.dir, "--key-file", self.key, "--record", path,
                               *extra], capture_output=True, text=True, timeout=30)
        if done.returncode != 0 or f"seeded {len(text)} bytes" not in done.stdout:
            fail(f"seeding {self.name}: exit {done.returncode}: {done.stdout} {done.stderr}")
        return path, done.stdout

    def start(self, *extra):
        """Starts the server; returns its first stdout line, or None when it ends first."""
        self.starts += 1
        self.err_path = os.path.join(self.work, f"{self.name}.{self.starts}.err")
        err = open(self.err_path, "w")
        self.proc = subprocess.Popen([self.demo, "serve", "--data-dir", self.dir, "--key-file", self.key, *extra],
                                     stdout=subprocess.PIPE, stderr=err, text=True)
        err.close()
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            first = lines.get(timeout=30)
        except queue.Empty:
            fail(f"{self.name} printed nothing within 30 s; see {self.err_path}")
        if not first:
            return None
        words = first.split()
        if len(words) != 3 or words[0] != "node":
            fail(f"unexpected first line of {self.name}: {first!r}")
        self.id, self.addr = words[1], words[2]
        return first

    def log(self):
        with open(self.err_path) as f:
            return f.read()

    def log_lines(self, text):
        return [line for line in self.log().splitlines() if text in line]

    def wait_log(self, text, timeout=10.0):
        """The lines holding `text`, once there is one (the open logs them before the start line)."""
        deadline = time.monotonic() + timeout
        while not self.log_lines(text):
            if time.monotonic() > deadline:
                fail(f"{self.name}: no {text!r} within {timeout} s; see {self.err_path}")
            time.sleep(0.05)
        return self.log_lines(text)

    def call(self, method, *extra):
        done = subprocess.run([self.demo, method, "--id", self.id, "--addr", self.addr, *extra], capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0:
            fail(f"{method} on {self.name}: exit {done.returncode}: {done.stderr}")
        return done.stdout.splitlines()

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=20)
        self.proc = None


def field(lines, key):
    values = [line.split(" ", 1)[1] if " " in line else "" for line in lines if line.split(" ", 1)[0] == key]
    return values


def setting(lines, key):
    for line in lines:
        words = line.split(" ")
        if words[0] == "setting" and words[1] == key:
            return words[2], words[-1]
    fail(f"no setting {key} in {lines}")


def check_namespace(demo, work, nodes):
    """A record seeded into b3sum's derivation is in force; under another context it is not."""
    for context, in_force in ((CONTEXT, True), ("qorvath ledger-scopes realm k4", False)):
        node = Node(demo, work, "ns-" + context[-2:])
        nodes.append(node)
        node.seed(record(), "--namespace-file", node.derived(context))
        node.start()
        node.wait_log("velid server started")
        describe = node.call("describe")
        if not in_force:
            if node.log_lines(IN_FORCE) or node.log_lines(IGNORED_RECORD):
                fail(f"a record under {context!r} was read: {node.log()}")
            if field(describe, "node_name") != [""] or field(describe, "tag"):
                fail(f"describe after a record under {context!r}: {describe}")
            print(f"namespace under {context!r}: the node reads no record")
            node.stop()
            continue
        forced = node.wait_log(IN_FORCE)
        expect = ('generation=5 principal="peer-a" changed_at_ms=1700000000000 name="edge-7" '
                  'tags="[\\"eu\\",\\"gpu\\"]" attributes="[\\"zone\\"]"')
        if len(forced) != 1 or expect not in forced[0]:
            fail(f"{IN_FORCE!r} lines: {forced}")
        over = node.log_lines(OVER_LOCAL)
        if len(over) != 1 or LEEWAY_EVENT not in over[0]:
            fail(f"{OVER_LOCAL!r} lines: {over}")
        if field(describe, "node_name") != ["edge-7"] or field(describe, "tag") != ["eu", "gpu"]:
            fail(f"describe does not show the record's name and tags: {describe}")
        print(f"namespace = b3sum --derive-key {CONTEXT!r} over the node key: {forced[0].split(': ', 1)[1]}")
        print(f"  {over[0].split(': ', 1)[1]}")
        print(f"  describe: {describe}")
        node.stop()


def check_locked(demo, work, nodes):
    node = Node(demo, work, "locked")
    nodes.append(node)
    node.seed(record(generation=3))
    node.start("--lock", "identity")
    ignored = node.wait_log(IGNORED_SECTION)
    if len(ignored) != 1 or 'section="identity" generation=3' not in ignored[0]:
        fail(f"{IGNORED_SECTION!r} lines: {ignored}")
    if node.log_lines(OVER_LOCAL):
        fail(f"a locked section took effect: {node.log_lines(OVER_LOCAL)}")
    view = node.call("get")
    if setting(view, "identity.clock_leeway_secs") != ("60", "default") or field(view, "locked") != ["identity"]:
        fail(f"the view of a node with identity locked: {view}")
    print(f"locked identity: {ignored[0].split(': ', 1)[1]}; leeway stays 60 (default)")
    node.stop()


def check_unusable(demo, work, nodes):
    """A version-2 record and one whose content is missing: a warning each, local settings, generation 0."""
    version2 = Node(demo, work, "version2")
    version2.seed(record(version=2))
    pending = Node(demo, work, "pending")
    path, said = pending.seed(record(), "--pending", "yes")
    if "content dropped 1" not in said:
        fail(f"the pending record's content stayed: {said}")
    digest = subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True,
                            timeout=10).stdout.strip()
    cases = (
        (version2, 'error="invalid argument: node-config: stored record version 2 is not 1"'),
        (pending, f'error="content pending: {digest} (0/{len(record())} bytes, queued)"'),
    )
    for node, error in cases:
        nodes.append(node)
        node.start()
        warned = node.wait_log(IGNORED_RECORD)
        if len(warned) != 1 or error not in warned[0] or " warning " not in warned[0]:
            fail(f"{node.name}: {IGNORED_RECORD!r} lines: {warned}, expected {error}")
        if node.log_lines(IN_FORCE):
            fail(f"{node.name}: an unusable record is in force")
        view = node.call("get")
        if field(view, "generation") != ["0"] or setting(view, "identity.clock_leeway_secs") != ("60", "default"):
            fail(f"{node.name}: the view after an ignored record: {view}")
        print(f"{node.name}: {warned[0].split(': ', 1)[1]}; generation 0")
        node.stop()


def check_locks(demo, work, nodes):
    bad = Node(demo, work, "lock-name")
    nodes.append(bad)
    if bad.start("--lock", "connect,name") is not None:
        fail("a node with the lock 'name' started")
    code = bad.proc.wait(timeout=20)
    bad.proc = None
    if code == 0 or BAD_LOCK not in bad.log():
        fail(f"lock 'name': exit {code}, log {bad.log()}")
    print(f"lock name: exit {code}, {BAD_LOCK}")

    twice = Node(demo, work, "lock-twice")
    nodes.append(twice)
    if twice.start("--lock", "connect,connect") is None:
        fail(f"a node with 'connect' locked twice did not start: {twice.log()}")
    locked = field(twice.call("get"), "locked")
    if locked != ["connect"]:
        fail(f"'connect' twice is held as {locked}")
    print("lock connect,connect: started, held once")
    twice.stop()


def check_commit(demo, work, nodes):
    node = Node(demo, work, "commit")
    nodes.append(node)
    node.start("--admin", "yes")
    set_ack = node.call("set", "--expected", "0", "--name", "n1", "--leeway", "7")
    if field(set_ack, "generation") != ["1"]:
        fail(f"set answered {set_ack}")
    ack = node.call("ack", "--generation", "1", "--timeout-ms", "5000")
    if field(ack, "generation") != ["1"] or field(ack, "applied_generation") != ["1"] or \
            field(ack, "complete") != ["true"]:
        fail(f"ack answered {ack}")
    print(f"set: {set_ack}; ack 1: {ack}")
    node.stop(signal.SIGKILL)

    node.start("--admin", "yes")
    forced = node.wait_log(IN_FORCE)
    if len(forced) != 1 or 'generation=1 ' not in forced[0] or 'name="n1"' not in forced[0]:
        fail(f"after SIGKILL the restart logs {forced}")
    view = node.call("get")
    if field(view, "generation") != ["1"] or field(view, "name") != ["n1"] or \
            setting(view, "identity.clock_leeway_secs") != ("7", "override"):
        fail(f"after SIGKILL the restart has {view}")
    again = node.call("ack", "--generation", "1", "--timeout-ms", "5000")
    if field(again, "complete") != ["true"]:
        fail(f"ack 1 after the restart: {again}")
    print(f"killed with SIGKILL, started again: {forced[0].split(': ', 1)[1]}")
    node.stop()


def main():
    demo = sys.argv[1]
    if shutil.which("b3sum") is None:
        fail("b3sum is not installed")
    work = tempfile.mkdtemp(prefix="node-config-open-")
    nodes = []
    passed = False
    try:
        check_namespace(demo, work, nodes)
        check_locked(demo, work, nodes)
        check_unusable(demo, work, nodes)
        check_locks(demo, work, nodes)
        check_commit(demo, work, nodes)
        passed = True
    finally:
        for n in nodes:
            try:
                n.stop()
            except Exception:  # noqa: BLE001 - the next one is still stopped
                n.proc.kill()
        if passed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"the nodes' directories and logs are kept in {work}", flush=True)
    print("PASS")


if __name__ == "__main__":
    main()
