"""What the case generators beside this file share: running their scenarios
into the fixture's lines, writing the fixture next to them, and with --check
showing that each altered rule (their MUTATIONS) changes the output.

    import cases_file

    if __name__ == "__main__":
        sys.exit(cases_file.main("send_side_cases.txt", scenarios, run, DEFAULT, MUTATIONS))
"""
import os
import sys


def generate(scenarios, run, rules):
    """The fixture's lines: each scenario's "case <name>" line, then what run(events, rules) answers for it."""
    lines = []
    for name, events in scenarios().items():
        lines.append(f"case {name}")
        lines += run(events, rules)
    return lines


def main(file_name, scenarios, run, default, mutations):
    """Writes file_name next to this file under the default rules; with --check, says how many lines each
    mutation changes and answers 1 when one changes none."""
    base = generate(scenarios, run, default)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), file_name)
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(base) + "\n")
    if "--check" in sys.argv:
        failed = False
        for name, change in mutations.items():
            changed = sum(1 for a, b in zip(base, generate(scenarios, run, dict(default, **change))) if a != b)
            print(f"{name}: {changed} lines differ")
            failed |= changed == 0
        if failed:
            print("a mutation left the output unchanged")
            return 1
    return 0
