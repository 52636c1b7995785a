#!/usr/bin/env python3
"""Checks the front page and the docs a newcomer reads first.

- README.md is at most 150 lines and shows the two commands,
  `bash scripts/run.sh` and `bash scripts/test.sh`;
- in README.md and docs/*.md, every relative link names a file or folder
  that exists, and a link with an anchor (`file.md#a-heading`) names a heading
  of that file (anchors as GitHub makes them: lower case, spaces to hyphens,
  punctuation dropped);
- a folder that declares its subfolders as stages (`tavric_stages(…)` in its
  CMakeLists.txt, as host/ does) has a README.md whose map table names its
  stages in that order, one row each, each linking to the stage's README
  (`| [`stage`](stage/README.md) | what … |`); that README exists, and its
  "## Modules" table names exactly the module folders the stage holds, one
  row each (`| `module` | … |` or `| [`module`](module/README.md) | … |`), so
  the map stays short and each stage lists its own modules;
- the links of those READMEs (the map's and every stage's) are checked as
  those of docs/ are.

    python3 scripts/check_docs.py [--root DIR]
    python3 scripts/check_docs.py --self-test
"""
import os
import re
import sys
import tempfile

MAX_README_LINES = 150
COMMANDS = ('bash scripts/run.sh', 'bash scripts/test.sh')
LINK = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')
HEADING = re.compile(r'^#{1,6}\s+(.*?)\s*#*\s*$', re.M)
FENCE = re.compile(r'^```.*?^```', re.M | re.S)
STAGES = re.compile(r'^\s*tavric_stages\(([^)]*)\)', re.M)
MAP_ROW = re.compile(r'^\|\s*(\[)?`([a-z0-9_]+)`(?(1)\]\(([^)\s]*)\))\s*\|', re.M)
MODULES = re.compile(r'^## Modules\s*$(.*?)(?=^## |\Z)', re.M | re.S)
MAP_FOLDERS = ('host',)


def anchor(heading):
    text = re.sub(r'`', '', heading.strip().lower())
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def anchors_of(path):
    with open(path, encoding='utf-8') as f:
        text = FENCE.sub('', f.read())
    return {anchor(h) for h in HEADING.findall(text)}


def check_links(root, rel):
    problems = []
    path = os.path.join(root, rel)
    with open(path, encoding='utf-8') as f:
        text = FENCE.sub('', f.read())
    for target in LINK.findall(text):
        if re.match(r'^[a-z]+:', target):
            continue  # an address outside the tree
        file_part, _, frag = target.partition('#')
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not os.path.exists(dest):
            problems.append(f'{rel}: the link "{target}" names nothing in the tree')
            continue
        if frag and dest.endswith('.md') and frag not in anchors_of(dest):
            problems.append(f'{rel}: the link "{target}" names no heading of {os.path.relpath(dest, root)}')
    return problems


def staged(root, folder):
    """The stages a folder declares, lowest first; none when it declares none."""
    cmake = os.path.join(root, folder, 'CMakeLists.txt')
    if not os.path.isfile(cmake):
        return []
    with open(cmake, encoding='utf-8') as f:
        declared = STAGES.search(f.read())
    return declared.group(1).split() if declared else []


def check_map(root, folder):
    """The README's map of a staged folder, and each stage's README, against the tree."""
    stages = staged(root, folder)
    if not stages:
        return []
    readme = os.path.join(folder, 'README.md')
    if not os.path.isfile(os.path.join(root, readme)):
        return [f'{readme} is missing: it holds the map of the stages']
    with open(os.path.join(root, readme), encoding='utf-8') as f:
        rows = [(m.group(2), m.group(3)) for m in MAP_ROW.finditer(f.read())]
    rows = [r for r in rows if r[0] in stages]
    problems = []
    if [r[0] for r in rows] != stages:
        problems.append(f'{readme}: the map names the stages {[r[0] for r in rows]}, but the tree\'s order is {stages}')
    for stage, link in rows:
        if link != f'{stage}/README.md':
            problems.append(f'{readme}: the map\'s row of {stage} does not link to {stage}/README.md')
    for stage in stages:
        stage_readme = os.path.join(folder, stage, 'README.md')
        if not os.path.isfile(os.path.join(root, stage_readme)):
            problems.append(f'{stage_readme} is missing: it lists the modules of {folder}/{stage}')
            continue
        with open(os.path.join(root, stage_readme), encoding='utf-8') as f:
            section = MODULES.search(FENCE.sub('', f.read()))
        named = [m.group(2) for m in MAP_ROW.finditer(section.group(1))] if section else []
        here = os.path.join(root, folder, stage)
        held = sorted(d for d in os.listdir(here) if os.path.isfile(os.path.join(here, d, 'CMakeLists.txt'))) \
            if os.path.isdir(here) else []
        for d in sorted(set(held) - set(named)):
            problems.append(f'{stage_readme}: its modules table does not name {folder}/{stage}/{d}')
        for d in sorted(set(named) - set(held)):
            problems.append(f'{stage_readme}: its modules table names {d}, which {folder}/{stage} does not hold')
    return problems


def check(root):
    problems = []
    readme = os.path.join(root, 'README.md')
    if not os.path.isfile(readme):
        return ['README.md is missing']
    with open(readme, encoding='utf-8') as f:
        text = f.read()
    lines = text.count('\n') + (0 if text.endswith('\n') else 1)
    if lines > MAX_README_LINES:
        problems.append(f'README.md has {lines} lines; keep it to {MAX_README_LINES} and move detail into docs/')
    for command in COMMANDS:
        if command not in text:
            problems.append(f'README.md does not show "{command}"')
    pages = ['README.md']
    docs = os.path.join(root, 'docs')
    if os.path.isdir(docs):
        pages += sorted(os.path.join('docs', n) for n in os.listdir(docs) if n.endswith('.md'))
    for folder in MAP_FOLDERS:
        for rel in [os.path.join(folder, 'README.md')] + [os.path.join(folder, st, 'README.md')
                                                          for st in staged(root, folder)]:
            if os.path.isfile(os.path.join(root, rel)):
                pages.append(rel)
    for page in pages:
        problems += check_links(root, page)
    for folder in MAP_FOLDERS:
        problems += check_map(root, folder)
    return problems


def self_test():
    cases = [
        ('a sound page', {'README.md': '# T\nbash scripts/run.sh\nbash scripts/test.sh\n[r](docs/r.md#a-b)\n',
                          'docs/r.md': '# A, b\n[back](../README.md)\n'}, 0),
        ('a long front page', {'README.md': 'bash scripts/run.sh bash scripts/test.sh\n' + 'x\n' * 150}, 1),
        ('a command missing', {'README.md': 'bash scripts/run.sh\n'}, 1),
        ('a link to nothing', {'README.md': 'bash scripts/run.sh bash scripts/test.sh [x](docs/gone.md)\n'}, 1),
        ('an anchor to no heading', {'README.md': 'bash scripts/run.sh bash scripts/test.sh [x](docs/r.md#nope)\n',
                                     'docs/r.md': '# Yes\n'}, 1),
        ('a staged folder, its map and its stages\' modules',
         {'README.md': 'bash scripts/run.sh bash scripts/test.sh\n', 'host/CMakeLists.txt': 'tavric_stages(low top)\n',
          'host/low/a/CMakeLists.txt': '', 'host/top/b/CMakeLists.txt': '', 'host/top/c/CMakeLists.txt': '',
          'host/top/c/README.md': '# c\n',
          'host/README.md': '| stage | what |\n|---|---|\n| [`low`](low/README.md) | x |\n| [`top`](top/README.md) | y |\n',
          'host/low/README.md': '# low\n[map](../README.md)\n## Modules\n| module | what |\n|---|---|\n| `a` | x |\n',
          'host/top/README.md': '# top\n## Modules\n| `b` | x |\n| [`c`](c/README.md) | y |\n'
                                '## A frame here\n| `elsewhere` | not a module row |\n'}, 0),
        ('a map out of order, one module missing and one gone',
         {'README.md': 'bash scripts/run.sh bash scripts/test.sh\n', 'host/CMakeLists.txt': 'tavric_stages(low top)\n',
          'host/low/a/CMakeLists.txt': '', 'host/top/b/CMakeLists.txt': '', 'host/top/c/CMakeLists.txt': '',
          'host/README.md': '| [`top`](top/README.md) | y |\n| [`low`](low/README.md) | x |\n',
          'host/low/README.md': '## Modules\n| `a` | x |\n',
          'host/top/README.md': '## Modules\n| `b` | x |\n| `gone` | y |\n'}, 3),
        ('a stage row without its link, a stage README missing (and the map\'s link to it dead), a dead link in a stage README',
         {'README.md': 'bash scripts/run.sh bash scripts/test.sh\n', 'host/CMakeLists.txt': 'tavric_stages(low top)\n',
          'host/low/a/CMakeLists.txt': '', 'host/top/b/CMakeLists.txt': '',
          'host/README.md': '| `low` | `a` |\n| [`top`](top/README.md) | y |\n',
          'host/low/README.md': '## Modules\n| [`a`](a/README.md) | x |\n'}, 4),
        ('a link inside a code block is text', {'README.md': 'bash scripts/run.sh bash scripts/test.sh\n```\n[x](y)\n```\n'}, 0),
    ]
    failures = 0
    for name, files, want in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, body in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), 'w', encoding='utf-8') as f:
                    f.write(body)
            got = check(root)
            if len(got) != want:
                failures += 1
                print(f'self-test: {name}: wanted {want} problems, got {got}')
    print(f'self-test: {len(cases) - failures} of {len(cases)} cases pass')
    return 1 if failures else 0


def main(argv):
    if '--self-test' in argv:
        return self_test()
    root = argv[argv.index('--root') + 1] if '--root' in argv else os.path.join(os.path.dirname(__file__), '..')
    problems = check(os.path.abspath(root))
    for p in problems:
        print(f'docs: {p}')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
