#!/usr/bin/env python3
"""Reverse calls between two node processes on loopback.

A serving node calls back over every "velid/1" connection a peer dials. A
dialler that answers calls on the connections it opens serves the call
through its reactor ("reverse call: answered ping"); one that does not
refuses every such stream with the trailer saying nothing ran ("reverse
call: refused (this peer does not answer calls on connections it
opened)"), and never answers one. The second dialler starts only after the
first one's connection has closed, so each outcome belongs to one dialler.

usage: node_demo_test.py NODE_DEMO
"""
import queue
import subprocess
import sys
import tempfile
import threading

ANSWERED = "reverse call: answered ping"
REFUSED = "reverse call: refused (this peer does not answer calls on connections it opened)"


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


class Proc:
    def __init__(self, args):
        self.err = tempfile.TemporaryFile(mode="w+")  # a file, so a chatty log never blocks the process
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.seen = []
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()[-4000:]

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def until(self, wanted, refused=(), timeout=30.0):
        """The first line starting with `wanted`; fails on a line starting with one of `refused`."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                fail("no line starting %r within %ss; seen %r" % (wanted, timeout, self.seen))
            if line is None:
                fail("output ended before %r; seen %r; stderr %s" % (wanted, self.seen, self.stderr()))
            self.seen.append(line)
            for bad in refused:
                if line.startswith(bad):
                    fail("unexpected %r while waiting for %r" % (line, wanted))
            if line.startswith(wanted):
                return line


class Dialler:
    """A dialling process; `finish` waits for its end and fails when it went wrong."""

    def __init__(self, demo, node_id, addr, answer):
        self.answer = answer
        self.d = Proc([demo, "dial", "--id", node_id, "--addr", addr, "--answer", answer, "--hold-ms", "2000"])

    def finish(self):
        if self.d.p.wait(timeout=30) != 0:
            fail("the %s dialler ended with %d: %s" % (self.answer, self.d.p.returncode, self.d.stderr()))
        self.d.until("dialled ")
        self.d.until("released")


def main():
    demo = sys.argv[1]
    serve = Proc([demo, "serve", "--memory", "--secs", "60"])
    try:
        words = serve.until("node ").split()
        if len(words) != 3:
            fail("unreadable node line %r" % words)
        node_id, addr = words[1], words[2]

        answering = Dialler(demo, node_id, addr, "on")
        serve.until("accepted ")
        serve.until(ANSWERED, refused=("reverse call: refused",))
        answering.finish()
        serve.until("connection closed")

        refusing = Dialler(demo, node_id, addr, "off")
        serve.until("accepted ")
        serve.until(REFUSED, refused=(ANSWERED,))
        refusing.finish()
    finally:
        serve.p.terminate()
        serve.p.wait(timeout=30)
    print("ok")


if __name__ == "__main__":
    main()
