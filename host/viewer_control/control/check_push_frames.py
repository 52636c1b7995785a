"""Reads the control stream of push_frames_dump and checks that every frame is
one JSON object with its members in the template's order, and that the
opening frames come in their fixed order."""
import json
import subprocess
import sys

KEYS = {
    "auth_ok": ["t"],
    "cursor": ["t", "shape"],
    "clipboard": ["t", "text"],
    "textfocus": ["t", "active", "rects", "scroll", "focused", "window"],
    "ladder": ["t", "step", "maxStep", "rungKbps", "topKbps", "codec", "chroma", "ceiling", "sharp",
               "floorW", "floorH", "ecoDefault", "fpsCap"],
    "typed_paste": ["t"],
    "role": ["t", "role", "gen"],
    "workspace": ["t", "streams"],
    "sources": ["t", "current"],
    "camcaps": ["t", "codecs"],
    "rumble": ["t", "i", "lo", "hi"],
    "logout_ok": ["t"],
}
OPENING = ["auth_ok", "cursor", "clipboard", "textfocus", "ladder", "typed_paste", "role"]
ROW = ["sid", "gen", "state", "kind", "id", "label"]


def refuse(text):
    raise ValueError("not JSON: " + text)


def pairs(items):
    return items  # keep members in written order


def main():
    data = subprocess.run([sys.argv[1]], check=True, stdout=subprocess.PIPE).stdout
    frames = []
    at = 0
    while at < len(data):
        n = int.from_bytes(data[at:at + 4], "big")
        raw = data[at + 4:at + 4 + n]
        assert len(raw) == n, "frame cut short"
        at += 4 + n
        frames.append(json.loads(raw.decode("utf-8"), object_pairs_hook=pairs, parse_constant=refuse))
    kinds = [dict(f)["t"] for f in frames]
    assert kinds[:len(OPENING)] == OPENING, kinds
    assert sorted(kinds[len(OPENING):]) == sorted(["workspace", "sources", "camcaps", "rumble", "logout_ok"]), kinds
    for f in frames:
        keys = [k for k, _ in f]
        assert keys == KEYS[dict(f)["t"]], keys
    ws = dict(next(f for f in frames if dict(f)["t"] == "workspace"))
    rows = [[k for k, _ in r] for r in ws["streams"]]
    assert rows == [ROW[:3] + ["reason"] + ROW[3:], ROW], rows
    assert [dict(r)["sid"] for r in ws["streams"]] == [1, 3]
    clip = dict(next(f for f in frames if dict(f)["t"] == "clipboard"))
    assert clip["text"] == "say \"hi\"\n\tC:\\temp \x07 Gr\u00fc\u00df", clip
    print("%d frames parsed in template order" % len(frames))


main()
