#!/usr/bin/env python3
"""Holds a change to clang-tidy's function-size limit for the functions it touches.

scripts/tidy.sh runs clang-tidy's readability-function-size (a body of at most
120 lines, see .clang-tidy) over the files a change touches. The tree still has
long functions that predate the limit; one of them sitting in the same file as
a one-line fix must not fail the fix, and a new or edited function must not
grow past the limit. So a long function counts only when the change touches
it: when a line of its body (from the line clang-tidy names to the closing
brace) is among the lines the diff from the base adds or changes, or sits next
to lines it deletes. Editing a long function therefore means cutting it to
size in the same change; leaving it alone costs nothing.

tidy.sh reports function size as a warning, not an error, and passes the whole
clang-tidy log through this script, which drops the findings of untouched
functions (with their notes), prints the rest and fails when a touched long
function remains. Without a base commit (a shallow clone) no function counts:
what a change touched is unknown there.

    python3 scripts/check_function_size.py --base COMMIT [--root DIR] LOG
    python3 scripts/check_function_size.py --self-test

The body's extent is found from the file itself: clang-tidy gives the line of
the function's name and the body's length (closing brace line minus opening
brace line), and the body is the first brace pair after that line whose lines
are that far apart (a member initialiser's braces come first and are shorter).
"""
import os
import re
import subprocess
import sys
import tempfile

CHECK = 'readability-function-size'
DIAG = re.compile(r'^(?P<path>[^\s:][^:]*):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error|note): (?P<msg>.*)$')
LINES_NOTE = re.compile(r'^(?P<n>\d+) lines including whitespace and comments')
HUNK = re.compile(r'^@@ -\d+(?:,\d+)? \+(?P<start>\d+)(?:,(?P<count>\d+))? @@')

# What must not be read as braces: comments, raw strings, string and
# character literals, preprocessor lines, digit separators. Newlines stay.
BLANKED = re.compile(r"""(?mx)
    ^[ \t]*\#(?:\\\n|[^\n])*
  | //[^\n]*
  | /\*.*?(?:\*/|\Z)
  | (?<![\w])R"(?P<delim>[^(\s"]*)\(.*?(?:\)(?P=delim)"|\Z)
  | (?<=[0-9A-Fa-f])'(?=[0-9A-Fa-f])
  | "(?:\\.|[^"\\\n])*"?
  | '(?:\\.|[^'\\\n])*'?
""", re.S)


def strip(text):
    return BLANKED.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


def body_extent(text, line, length):
    """(first, last) line of the body of the function named on `line` whose
    braces are `length` lines apart; None when no such pair follows."""
    code = strip(text)
    starts = [0] + [i + 1 for i, c in enumerate(code) if c == '\n']
    if line < 1 or line > len(starts):
        return None
    line_of = lambda pos: code.count('\n', 0, pos) + 1
    pos = starts[line - 1]
    while True:
        pos = code.find('{', pos)
        if pos < 0:
            return None
        depth, end = 0, pos
        while end < len(code):
            if code[end] == '{':
                depth += 1
            elif code[end] == '}':
                depth -= 1
                if depth == 0:
                    break
            end += 1
        if end >= len(code):
            return None
        first, last = line_of(pos), line_of(end)
        if last - first == length:
            return (line, last)
        pos += 1


def changed_lines(root, base, path):
    """The lines of `path` (working tree) that the diff from `base` adds or
    changes, and those next to a deletion."""
    out = subprocess.run(['git', '-C', root, 'diff', '--no-color', '--no-ext-diff', '-U0', base, '--', path],
                         capture_output=True, text=True, check=True).stdout
    lines = set()
    for h in (HUNK.match(l) for l in out.splitlines()):
        if not h:
            continue
        start, count = int(h.group('start')), int(h.group('count') or 1)
        if count == 0:
            # A pure deletion after line `start`: both neighbours are touched.
            lines.update({start, start + 1})
        else:
            lines.update(range(start, start + count))
    return lines


def split_blocks(log):
    """The log as diagnostics: (header match or None, lines), each with the
    source excerpt that follows it."""
    blocks = []
    for raw in log.splitlines():
        m = DIAG.match(raw)
        if m or not blocks:
            blocks.append([m, [raw]])
        else:
            blocks[-1][1].append(raw)
    return blocks


def filter_log(root, base, log):
    """(log without the untouched functions' findings, touched findings)."""
    blocks = split_blocks(log)
    kept, touched, seen = [], [], set()
    changed = {}
    i = 0
    while i < len(blocks):
        m, lines = blocks[i]
        if not (m and m.group('kind') in ('warning', 'error') and m.group('msg').endswith(f'[{CHECK}]')):
            kept.extend(lines)
            i += 1
            continue
        # The finding and the notes that belong to it.
        group = [blocks[i]]
        i += 1
        while i < len(blocks) and blocks[i][0] and blocks[i][0].group('kind') == 'note':
            group.append(blocks[i])
            i += 1
        path = os.path.relpath(os.path.join(root, m.group('path')), root)
        key = (path, int(m.group('line')))
        length = None
        for note, _ in group[1:]:
            n = LINES_NOTE.match(note.group('msg'))
            if n:
                length = int(n.group('n'))
        if not base or key in seen:
            continue
        seen.add(key)
        if path not in changed:
            changed[path] = changed_lines(root, base, path)
        extent = None
        if length is not None:
            with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                extent = body_extent(f.read(), key[1], length)
        # A finding whose extent cannot be found (no line count, say) counts
        # when its own line changed.
        first, last = extent if extent else (key[1], key[1])
        if any(first <= n <= last for n in changed[path]):
            touched.append(f'{path}:{key[1]}')
            for _, g in group:
                kept.extend(g)
    return '\n'.join(kept) + ('\n' if kept else ''), touched


def self_test():
    failures = 0

    def expect(name, got, want):
        nonlocal failures
        if got != want:
            failures += 1
            print(f'self-test: {name}: expected {want}, got {got}')

    # The body's extent: initialiser braces, braces in comments and strings
    # are skipped; a length no brace pair has gives nothing.
    text = ('S::S(int a)\n'              # 1
            '    : x_{a} {  // {\n'      # 2
            '  const char* s = "}";\n'   # 3
            '  if (a) {\n'               # 4
            '  }\n'                      # 5
            '}\n')                       # 6
    expect('initialiser braces first', body_extent(text, 1, 4), (1, 6))
    expect('a length no pair has', body_extent(text, 1, 9), None)

    # Filtering a log against a diff in a scratch repository.
    long_body = ''.join(f'  x += {i};\n' for i in range(5))
    source = ('int old_long(int x) {\n' + long_body + '  return x;\n}\n'   # lines 1-8
              'int short_one(int x) {\n  return x;\n}\n'                 # lines 9-11
              'int other_long(int x) {\n' + long_body + '  return x;\n}\n')  # lines 12-19
    with tempfile.TemporaryDirectory() as root:
        def git(*args):
            subprocess.run(['git', '-C', root, *args], check=True, capture_output=True)
        git('init', '-q')
        git('config', 'user.email', 'self-test@localhost')
        git('config', 'user.name', 'self-test')
        path = os.path.join(root, 'a.cpp')
        with open(path, 'w') as f:
            f.write(source)
        git('add', 'a.cpp')
        git('commit', '-q', '-m', 'base')
        base = subprocess.run(['git', '-C', root, 'rev-parse', 'HEAD'], capture_output=True, text=True,
                              check=True).stdout.strip()

        def finding(line, name):
            return (f'{path}:{line}:5: warning: function \'{name}\' exceeds recommended size/complexity thresholds '
                    f'[{CHECK}]\nint {name}(int x) {{\n    ^\n'
                    f'{path}:{line}:5: note: 7 lines including whitespace and comments (threshold 6)\n')
        other = f'{path}:10:3: error: something else [bugprone-foo]\n  return x;\n  ^\n'
        log = finding(1, 'old_long') + other + finding(12, 'other_long')

        cases = [
            ('an edit of a short function passes', source.replace('  return x;\n}\nint other',
                                                                  '  return x + 1;\n}\nint other'), []),
            ('an edit inside a long function fails', source.replace('int other_long(int x) {\n  x += 0;',
                                                                    'int other_long(int x) {\n  x += 7;'),
             ['a.cpp:12']),
            ('a deletion inside a long function fails', source.replace('  x += 2;\n', '', 1), ['a.cpp:1']),
            ('its closing brace counts', source.replace('  return x;\n}\nint short', '  return x;\n}  // end\nint short'),
             ['a.cpp:1']),
            ('no change, nothing counts', source, []),
        ]
        for name, new, want in cases:
            with open(path, 'w') as f:
                f.write(new)
            out, touched = filter_log(root, base, log)
            expect(name, touched, want)
            # Other checks' findings always stay; untouched functions' go.
            expect(f'{name}: other findings kept', 'bugprone-foo' in out, True)
            expect(f'{name}: untouched dropped', out.count(CHECK), len(want))
        with open(path, 'w') as f:
            f.write(source.replace('  x += 2;\n', '', 1))
        expect('a repeated finding counts once', filter_log(root, base, log + finding(1, 'old_long'))[1],
               ['a.cpp:1'])
        expect('without a base nothing counts', filter_log(root, '', log)[1], [])

    print(f'self-test: {"all cases pass" if failures == 0 else f"{failures} failures"}')
    return 0 if failures == 0 else 1


def main(argv):
    if '--self-test' in argv:
        return self_test()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    base, log_path, args = '', None, list(argv)
    while args:
        a = args.pop(0)
        if a == '--root':
            root = args.pop(0)
        elif a == '--base':
            base = args.pop(0)
        else:
            log_path = a
    if log_path is None:
        print('check_function_size: give the clang-tidy log to filter (or --self-test)', file=sys.stderr)
        return 2
    root = os.path.abspath(root)
    with open(log_path, encoding='utf-8', errors='replace') as f:
        out, touched = filter_log(root, base, f.read())
    sys.stdout.write(out)
    if not base:
        print('check_function_size: no base commit, so no function counts as touched')
    if touched:
        print(f'check_function_size: {len(touched)} long functions this change touches '
              f'(cut each into named steps of at most 120 lines): {", ".join(touched)}')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
