#!/usr/bin/env python3
"""The seeded lossy UDP relay, set up in front of one listening node.

The relay forwards a datagram to the last address that wrote to the other
socket, which suits two ends that both send first (ICE). A QUIC node that
only listens never writes first, so here socket A's correspondent starts as
the node (--to); a dialler then dials socket B and every datagram of the
connection passes the relay both ways. The other options are the relay's:

  lossy_path.py --to 127.0.0.1:40000 --seed 7 --loss 0.05 --affect all
  stdout, first line: {"a": "127.0.0.1:40001", "b": "127.0.0.1:40002"}  (dial b)
"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "webrtc", "testing"))
import lossy_udp_relay  # noqa: E402


def main(argv):
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--to", type=lossy_udp_relay.address, required=True, help="the listening node, HOST:PORT")
    ours, rest = p.parse_known_args(argv)

    class TowardsNode(lossy_udp_relay.Relay):
        def __init__(self, args):
            super().__init__(args)
            self.writer[self.a] = ours.to

    lossy_udp_relay.Relay = TowardsNode
    asyncio.run(lossy_udp_relay.main(rest))


if __name__ == "__main__":
    main(sys.argv[1:])
