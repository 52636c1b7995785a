#!/usr/bin/env python3
"""Lets the network tests of a small machine run two at a time where their CPU use fits.

    python3 scripts/network_shares.py <ci tree> <network tree> <cores>
    python3 scripts/network_shares.py --serial <ci tree> [--groups N]
    python3 scripts/network_shares.py --self-test

A network test holds real-time bounds, so on a machine of 2 or 3 cores the network pass ran one test at a time.
Many of these tests mostly wait (on a relay's cuts, a browser's timers, a peer's answer) and use a fraction of
one core. Such a test declares its share at its registration, a "cpu" resource group of its peak use in percent
of one core (RESOURCE_GROUPS "cpu:50"), measured in 5 s samples on a 2-core machine. This script writes a
resource file of 100 slots a core into the network tree (resources.json) and gives every network test that
declares no share the whole machine, in the network tree's own CTestTestfile.cmake, after the line that reads
the ci tree. ctest, given that file (--resource-spec-file), then starts a second test only beside one whose
share leaves room for it, and a test with no declared share always runs alone. The ci tree's own passes,
which get no such file, ignore the shares.

A test that declares no share at its registration may have one in scripts/network_shares.txt, the table of what
each network test used when it ran alone on two cores (scripts/measure_network_shares.py writes it): its busiest
5 s, with a fifth more for room. A test in neither still runs alone.

--serial prints a ctest regular expression that matches exactly the network tests that run alone (RUN_SERIAL),
or nothing when there are none: on a large machine scripts/test.sh runs them in a pass of their own after the
others. With --groups N it prints N lines, the serial tests dealt into N groups of about equal seconds (each test's
COST, its seconds alone, longest first onto the group with the fewest; a test without one counts as none), an empty
line for a group left empty: the serial tests were made to run alone for the load of a whole network pass beside
them, and on a large machine two of them, one from each group, run at once on cores otherwise idle.
"""

import json
import pathlib
import re
import subprocess
import sys

SLOTS_PER_CORE = 100


def declared_share(test):
    """The cpu slots a test declares, or None where it declares none."""
    for prop in test.get("properties", []):
        if prop["name"] != "RESOURCE_GROUPS":
            continue
        slots = 0
        for group in prop["value"]:
            for req in group.get("requirements", []):
                if req.get(".type") == "cpu":
                    slots += req["slots"]
        return slots or None
    return None


def is_network(test):
    return any(p["name"] == "LABELS" and "network" in p["value"] for p in test.get("properties", []))


MEASURED = pathlib.Path(__file__).with_name("network_shares.txt")
# The room added to a measured peak, and the least share given: a test's busiest 5 s on a quiet machine is not its
# busiest beside another test's.
ROOM = 1.2
LEAST = 20


def read_measured(text):
    """name -> measured peak (percent of one core) from the table's "<name> <peak>" lines, None for a test marked
    "alone" (it runs alone, whatever its peak: the line's comment says why); '#' starts a comment."""
    out = {}
    for n, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if len(parts) != 2 or not (parts[1].isdigit() or parts[1] == "alone"):
            raise ValueError(f"{MEASURED.name} line {n}: expected '<test> <peak>' or '<test> alone': {line!r}")
        out[parts[0]] = None if parts[1] == "alone" else int(parts[1])
    return out


def measured_share(peak):
    """The slots a measured peak asks for: a fifth more, in tens, at least LEAST."""
    return max(LEAST, -(-int(peak * ROOM) // 10) * 10)


def overrides(tests, capacity, measured=None):
    """(name, slots) for each network test whose share must be set here: no declared share (its measured one, or
    the whole machine), or one larger than the machine (ctest refuses to run a test that asks for more than there
    is)."""
    measured = measured or {}
    out = []
    for test in tests:
        if not is_network(test):
            continue
        share = declared_share(test)
        if share is None and measured.get(test["name"]) is not None:
            out.append((test["name"], min(measured_share(measured[test["name"]]), capacity)))
        elif share is None or share > capacity:
            out.append((test["name"], capacity))
    return out


def is_serial(test):
    return any(p["name"] == "RUN_SERIAL" and p["value"] for p in test.get("properties", []))


def names_regex(names):
    """An anchored regular expression of these test names, "" when there are none."""
    return f"^({'|'.join(re.escape(n) for n in names)})$" if names else ""


def serial_regex(tests):
    """An anchored regular expression of the serial network tests' names, "" when there are none."""
    return names_regex([t["name"] for t in tests if is_network(t) and is_serial(t)])


def cost_of(test):
    for prop in test.get("properties", []):
        if prop["name"] == "COST":
            return float(prop["value"])
    return 0.0


def serial_groups(tests, count):
    """The serial network tests in `count` groups of about equal COST, each as a regular expression ("" if empty)."""
    serial = sorted((t for t in tests if is_network(t) and is_serial(t)), key=lambda t: (-cost_of(t), t["name"]))
    groups = [[0.0, []] for _ in range(max(count, 1))]
    for test in serial:
        group = min(groups, key=lambda g: g[0])
        group[0] += cost_of(test)
        group[1].append(test["name"])
    return [names_regex(sorted(names)) for _, names in groups]


def resources(capacity):
    return {"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": capacity}]}]}


def cmake_lines(pairs):
    return "".join(
        f'set_tests_properties([==[{name}]==] PROPERTIES RESOURCE_GROUPS "cpu:{slots}")\n' for name, slots in pairs)


def self_test():
    def t(name, labels, groups=None):
        props = [{"name": "LABELS", "value": labels}]
        if groups is not None:
            props.append({"name": "RESOURCE_GROUPS", "value": groups})
        return {"name": name, "properties": props}

    cpu = lambda n: [{"requirements": [{".type": "cpu", "slots": n}]}]  # noqa: E731
    tests = [
        t("heavy", ["x", "network"]),
        t("light", ["network"], cpu(50)),
        t("bigger_than_machine", ["network"], cpu(250)),
        t("unit", ["x"]),
        t("not_cpu", ["network"], [{"requirements": [{".type": "gpu", "slots": 1}]}]),
    ]
    got = overrides(tests, 200)
    want = [("heavy", 200), ("bigger_than_machine", 200), ("not_cpu", 200)]
    assert got == want, got
    # A measured peak gives an undeclared test its share, with room, in tens, at least LEAST and at most the
    # machine; a declared share wins over a measured one.
    measured = read_measured("# comment\nheavy 55  # note\nlight 10\nnot_cpu 190\n")
    assert measured == {"heavy": 55, "light": 10, "not_cpu": 190}, measured
    got = overrides(tests, 200, measured)
    want = [("heavy", 70), ("bigger_than_machine", 200), ("not_cpu", 200)]
    assert got == want, got
    # A test marked "alone" runs alone whatever its peak.
    got = overrides(tests, 200, read_measured("heavy alone  # why\n"))
    assert ("heavy", 200) in got, got
    assert measured_share(0) == LEAST and measured_share(100) == 120 and measured_share(101) == 130
    for bad in ("heavy\n", "heavy many\n", "a b c\n"):
        try:
            read_measured(bad)
            raise AssertionError(f"accepted {bad!r}")
        except ValueError:
            pass
    # The committed table reads.
    read_measured(MEASURED.read_text())
    assert cmake_lines([("a.b", 200)]) == 'set_tests_properties([==[a.b]==] PROPERTIES RESOURCE_GROUPS "cpu:200")\n'
    assert resources(300)["local"][0]["cpu"][0]["slots"] == 300
    serial = [{"name": "RUN_SERIAL", "value": True}]
    listed = tests + [
        {"name": "tavric_app.alone", "properties": [{"name": "LABELS", "value": ["network"]}] + serial},
        {"name": "unit.alone", "properties": [{"name": "LABELS", "value": ["x"]}] + serial},
        {"name": "b+c", "properties": [{"name": "LABELS", "value": ["network"]}] + serial},
    ]
    assert serial_regex(listed) == r"^(tavric_app\.alone|b\+c)$", serial_regex(listed)
    assert serial_regex(tests) == ""
    # Groups of about equal seconds, longest first; one group is the plain regular expression; an empty group is "".
    costed = lambda name, cost: {"name": name, "properties":  # noqa: E731
                                 [{"name": "LABELS", "value": ["network"]}, {"name": "COST", "value": cost}] + serial}
    timed = [costed("a", 60), costed("b", 40), costed("c", 30), costed("d", 25), listed[-1], listed[-3]]
    assert serial_groups(timed, 2) == [r"^(a|d)$", r"^(b|b\+c|c|tavric_app\.alone)$"], serial_groups(timed, 2)
    assert serial_groups(listed, 1) == [r"^(b\+c|tavric_app\.alone)$"]
    assert serial_groups([costed("a", 5)], 3) == ["^(a)$", "", ""]
    print("network_shares: self-test passed")


def listing_of(ci):
    return subprocess.run(["ctest", "--test-dir", str(ci), "--show-only=json-v1"], check=True,
                          capture_output=True, text=True).stdout


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    if len(argv) in (3, 5) and argv[1] == "--serial" and (len(argv) == 3 or argv[3] == "--groups"):
        tests = json.loads(listing_of(pathlib.Path(argv[2])))["tests"]
        if len(argv) == 3:
            print(serial_regex(tests))
        else:
            print("\n".join(serial_groups(tests, int(argv[4]))))
        return 0
    if len(argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    ci, network, cores = pathlib.Path(argv[1]), pathlib.Path(argv[2]), int(argv[3])
    capacity = SLOTS_PER_CORE * max(cores, 1)
    listing = listing_of(ci)
    measured = read_measured(MEASURED.read_text()) if MEASURED.exists() else {}
    pairs = overrides(json.loads(listing)["tests"], capacity, measured)
    (network / "resources.json").write_text(json.dumps(resources(capacity)) + "\n")
    with open(network / "CTestTestfile.cmake", "a") as f:
        f.write(cmake_lines(pairs))
    light = sum(1 for t in json.loads(listing)["tests"] if is_network(t)) - sum(s >= capacity for _, s in pairs)
    print(f"network_shares: {light} network tests may run beside another on {cores} cores ({capacity} cpu slots)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
