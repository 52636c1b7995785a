#!/usr/bin/env python3
"""Holds every class of the production code to a number of member functions.

A class that keeps growing member functions keeps growing the state they
share, and with it the locks and the orders between them; past a point nobody
holds it in the head. Such a class is cut into parts, each with the state and
the lock only it uses, which the class composes. This check counts, for every
class, struct and union of the production code (headers, and classes a source
file defines, nested ones each on their own), the member functions its body declares:
static ones, constructors, destructors and operators included, a function
defined in the body once; a defaulted or deleted one (`= default`,
`= delete`) and a friend are not counted. The production code is every
top-level folder but the benchmarks, fuzz targets and cross-component tests
(bench/, fuzz/, tests/); a new component is checked from its first class.
Tests and test doubles (`*_test.cpp`, `testing/`) are not checked.

It prints every class over the limit (60 unless `--limit N`) and fails on any
not in the allow-list (scripts/class_size_allow.txt, or `--allow FILE`): one
`path: Class` a line (`path: Outer::Inner` for a nested one), each followed by
a `#` comment that says why it may stay for now. A listed class that is no
longer over the limit fails too, so the list only shrinks.

Reads the sources at the token level (comments, literals and preprocessor
lines blanked, braces matched); runs in a few seconds with no build:

    python3 scripts/check_class_size.py [--root DIR] [--limit N] [--allow FILE]
    python3 scripts/check_class_size.py --self-test
"""
import atexit
import bisect
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_process_state import strip, tokens  # noqa: E402  (the same blanking and tokens)

# Top-level folders that hold no production code; every other one is read.
NOT_PRODUCTION = {'bench', 'fuzz', 'tests'}
SKIP_DIRS = {'.git', 'node_modules'}
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc')
ALLOW_FILE = 'scripts/class_size_allow.txt'
LIMIT = 60
CLASS_KEYS = {'class', 'struct', 'union'}
ACCESS = {'public', 'private', 'protected'}
# Words a `(` may follow that do not make the statement a function.
NOT_NAMES = {'decltype', 'alignas', 'noexcept', 'sizeof', 'alignof', 'static_assert', 'requires', 'void', 'bool',
             'int', 'char', 'auto', 'const', 'explicit', 'throw', '__attribute__', 'typeof', 'asm'}


def is_name(t):
    return re.match(r'[A-Za-z_~]', t) is not None


def skip_group(toks, i):
    """From an opening bracket at toks[i]: the index after its match."""
    pairs = {'(': ')', '{': '}', '[': ']'}
    close = pairs[toks[i]]
    opened = toks[i]
    depth = 0
    while i < len(toks):
        if toks[i] == opened:
            depth += 1
        elif toks[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_template_head(toks, i):
    """From `template` at toks[i] followed by `<`: the index after the matching `>`."""
    depth, i = 0, i + 1
    while i < len(toks):
        t = toks[i]
        if t == '<':
            depth += 1
        elif t == '>':
            depth -= 1
            if depth == 0:
                return i + 1
        elif t in '({[':
            i = skip_group(toks, i)
            continue
        i += 1
    return i


def parameter_paren(toks, start, end):
    """The index of the `(` opening a function's parameters in the declaration toks[start:end], else None.

    The `(` must follow a name (or an operator's name) at the top level,
    before any `=` of a data member's initialiser."""
    angle = 0
    i = start
    while i < end:
        t = toks[i]
        if t == 'operator':
            j = i + 1
            if j < end and toks[j] == '(':
                j += 2  # operator()
            while j < end and toks[j] != '(':
                j += 1
            return j if j < end else None
        if t == '[' and i + 1 < end and toks[i + 1] == '[':
            i = skip_group(toks, i)
            continue
        if t == '<' and i > start and (is_name(toks[i - 1]) or toks[i - 1] == '>'):
            angle += 1
        elif t == '>' and angle:
            angle -= 1
        elif angle == 0 and t == '=':
            return None
        elif t == '(':
            if angle == 0 and i > start and is_name(toks[i - 1]) and toks[i - 1] not in NOT_NAMES:
                return i
            i = skip_group(toks, i)
            continue
        i += 1
    return None


def after_function_head(toks, i):
    """From the `)` after a function's parameters: (index after its declaration, counted).

    Skips qualifiers, a trailing return type, a member initialiser list and the
    body; a `= default` or `= delete` is not counted."""
    n = len(toks)
    while i < n:
        t = toks[i]
        if t == ';':
            return i + 1, True
        if t == '=':
            word = toks[i + 1] if i + 1 < n else ''
            j = i
            while j < n and toks[j] != ';':
                j += 1
            return j + 1, word not in ('default', 'delete')
        if t == '{':
            return skip_group(toks, i), True
        if t == ':':
            # A constructor's initialisers: `name(...)` or `name{...}`, by commas, then the body.
            i += 1
            while i < n:
                while i < n and toks[i] not in ('(', '{'):
                    i += 1
                if i >= n:
                    break
                i = skip_group(toks, i)
                if i < n and toks[i] == '.':  # a pack expansion `...`
                    while i < n and toks[i] == '.':
                        i += 1
                if i < n and toks[i] == ',':
                    i += 1
                    continue
                break
            continue
        if t in '([':
            i = skip_group(toks, i)
            continue
        i += 1
    return i, True


def class_name(toks, start, end):
    """The name a class head toks[start:end] gives (`?` for an anonymous one)."""
    i = start
    while i < end and toks[i] not in CLASS_KEYS:
        i += 1
    i += 1
    while i < end:
        if toks[i] == '[':
            i = skip_group(toks, i)
            continue
        if toks[i] == 'alignas' and i + 1 < end and toks[i + 1] == '(':
            i = skip_group(toks, i + 1)
            continue
        break
    name = []
    while i < end and (is_name(toks[i]) or toks[i] == '::') and toks[i] not in ('final',):
        name.append(toks[i])
        i += 1
    return ''.join(name) or '?'


def is_class_head(toks, start, end):
    """Whether the statement toks[start:end], ended by `{`, opens a class, struct or union body."""
    j = start
    while j < end and toks[j] == 'template' and j + 1 < end and toks[j + 1] == '<':
        j = skip_template_head(toks, j)
    head = toks[j:end]
    if 'enum' in head:
        return False
    for t in head:
        if t in ('(', '='):
            return False
        if t in CLASS_KEYS:
            return True
    return False


def scan(text):
    """[(line, qualified name, member functions)] of every class body in one file's text."""
    stripped = strip(text)
    found = tokens(stripped)
    toks = [t for t, _ in found]
    pos = [p for _, p in found]
    newlines = [i for i, c in enumerate(stripped) if c == '\n']

    def line_of(k):
        return bisect.bisect_left(newlines, pos[k]) + 1

    out = []

    def body(i, names):
        """Scans a class body from after its `{`; returns the index after its `}`."""
        count, start, line = 0, i, line_of(i - 1)
        n = len(toks)
        while i < n:
            t = toks[i]
            if t == '}':
                out.append((line, '::'.join(names), count))
                return i + 1
            if t == ';':
                i += 1
                start = i
                continue
            if t in ACCESS and i + 1 < n and toks[i + 1] == ':':
                i += 2
                start = i
                continue
            if t == '{':
                if is_class_head(toks, start, i):
                    i = body(i + 1, names + [class_name(toks, start, i)])
                else:
                    i = skip_group(toks, i)
                continue
            if t == '(' and i == parameter_paren(toks, start, i + 1):
                stmt = toks[start:i]
                i, counted = after_function_head(toks, skip_group(toks, i))
                if 'friend' not in stmt and 'using' not in stmt and 'typedef' not in stmt and counted:
                    count += 1
                start = i
                continue
            if t in '([':
                i = skip_group(toks, i)
                continue
            i += 1
        out.append((line, '::'.join(names), count))
        return i

    def outside(i):
        """Scans namespace and function scopes, where classes may open."""
        start = i
        n = len(toks)
        while i < n:
            t = toks[i]
            if t in (';', '}'):
                i += 1
                start = i
                continue
            if t == '{':
                if is_class_head(toks, start, i):
                    i = body(i + 1, [class_name(toks, start, i)])
                else:
                    i += 1
                start = i
                continue
            i += 1

    outside(0)
    return out


def is_test_file(path):
    parts = path.split('/')
    return parts[-1].endswith(('_test.cpp', '_test.cc')) or 'testing' in parts[:-1] or 'tests' in parts[:-1]


def classes(root):
    """[(path, line, name, count)] of every class of the checked folders."""
    out = []
    tops = sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and d not in NOT_PRODUCTION and d not in SKIP_DIRS
                  and not d.startswith(('build', '.')))
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith(('build', '.')))
            for f in sorted(filenames):
                if not f.endswith(SOURCE_EXT):
                    continue
                path = os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, '/')
                if is_test_file(path):
                    continue
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as fh:
                    text = fh.read()
                if not any(k in text for k in CLASS_KEYS):
                    continue
                out += [(path, line, name, count) for line, name, count in scan(text)]
    return out


def read_allow(path):
    """{`path: Class`: line number} of the allow-list, and its entries without a `#` comment."""
    allowed, silent = {}, []
    if os.path.isfile(path):
        with open(path, encoding='utf-8') as fh:
            for number, raw in enumerate(fh, 1):
                entry, _, why = raw.partition('#')
                entry = re.sub(r'\s*:\s*', ': ', entry.strip(), count=1)
                if entry:
                    allowed[entry] = number
                    if not why.strip():
                        silent.append((number, entry))
    return allowed, silent


def check(root, limit, allowed):
    """(faults, notes): the over-limit classes not allowed and stale entries; the allowed ones still over."""
    faults, notes = [], []
    over = {}
    for path, line, name, count in classes(root):
        if count > limit:
            key = f'{path}: {name}'
            over[key] = max(over.get(key, 0), count)
            text = f'{path}:{line}: {name} has {count} member functions (limit {limit})'
            if key in allowed:
                notes.append(text + ' (allowed)')
            else:
                faults.append(text + ': cut it into parts that each own their state, composed by the class')
    for key in sorted(allowed):
        if key not in over:
            faults.append(f'{ALLOW_FILE}: {key} is no longer over the limit: remove it from the list')
    return faults, notes


def self_test():
    def make(files):
        root = tempfile.mkdtemp(prefix='check_class_size_')
        # The scratch trees go when the self-test ends, passed or failed.
        atexit.register(shutil.rmtree, root, True)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as fh:
                fh.write(text)
        return root

    def members(n, prefix='f'):
        return ''.join(f'  void {prefix}{k}(int a);\n' for k in range(n))

    def counts(files):
        return sorted((path, name, count) for path, _, name, count in classes(make(files)))

    forms = ('namespace a {\n'
             'template <typename T>\nclass [[nodiscard]] Forms final : public Base<T> {\n'
             ' public:\n'
             '  Forms(int x) : a_(x), b_{x}, c_(std::max(1, x)) { if (x) { a_ = 2; } }\n'   # 1
             '  Forms(const Forms&) = delete;\n  Forms& operator=(const Forms&) = delete;\n'
             '  Forms(Forms&&) = default;\n  ~Forms();\n'                                     # 2
             '  static Forms make(std::function<void(int)> cb);\n'                          # 3
             '  bool operator==(const Forms&) const = default;\n'
             '  bool operator<(const Forms& o) const { return a_ < o.a_; }\n'              # 4
             '  void operator()(int) const noexcept;\n'                                     # 5
             '  explicit operator bool() const;\n'                                          # 6
             '  auto size() const -> std::size_t { return 1; }\n'                           # 7
             '  virtual void run() = 0;\n'                                                  # 8
             '  template <class F> requires std::invocable<F> void each(F f) { f(1); }\n'  # 9
             '  [[nodiscard]] std::optional<int> get(std::string_view k = "x(") const;\n'  # 10
             '  friend void swap(Forms&, Forms&);\n'
             '  friend bool operator!=(const Forms&, const Forms&) { return false; }\n'
             '  using Cb = std::function<void(int)>;\n'
             '  static_assert(sizeof(int) == 4);\n'
             '  enum class E { a, b };\n'
             '  std::function<void()> hook = [] { run_it(); };\n'
             '  std::atomic<bool> flag{false};\n  int a_ = f(2);\n  int b_;\n  int c_ : 3;\n'
             '  decltype(make(nullptr)) made;\n  void (*fp)(int) = nullptr;\n'
             '  // void commented(int);\n'
             '};\n}\n')
    cases = [
        ('61 member functions fail, 60 pass',
         {'host/a/a.h': 'struct Big {\n' + members(61) + '};\nclass Fits {\n' + members(60) + '};\n'},
         [('host/a/a.h', 'Big', 61), ('host/a/a.h', 'Fits', 60)], ['Big']),
        ('nested classes count on their own',
         {'host/a/a.h': 'class Outer {\n' + members(40) + ' public:\n  struct Inner {\n' + members(30, 'g') +
                        '    class Deep { void d(); };\n  };\n' + members(30, 'h') + '};\n'},
         [('host/a/a.h', 'Outer', 70), ('host/a/a.h', 'Outer::Inner', 30), ('host/a/a.h', 'Outer::Inner::Deep', 1)],
         ['Outer']),
        ('a deleted copy constructor and a defaulted member do not count',
         {'host/a/a.h': 'class C {\n' + members(60) + '  C(const C&) = delete;\n  C& operator=(C&&) = default;\n'
                        '  ~C() = default;\n};\n'},
         [('host/a/a.h', 'C', 60)], []),
        ('the forms a class body takes',
         {'host/a/a.h': forms},
         [('host/a/a.h', 'Forms', 10)], []),
        ('classes in sources, local ones too; tests, test doubles and other trees are not read',
         {'host/a/a.cpp': 'namespace {\nstruct Impl {\n' + members(61) + '};\n}\n'
                          'void Impl::f0(int a) {\n  struct Local { int x() const { return 1; } };\n'
                          '  if (a) { g(); }\n}\n',
          'host/a/a_test.cpp': 'struct T {\n' + members(61) + '};\n',
          'host/a/testing/fake.h': 'struct F {\n' + members(61) + '};\n',
          'bench/b.cpp': 'struct B {\n' + members(61) + '};\n',
          'fuzz/f.cpp': 'struct Z {\n' + members(61) + '};\n',
          'tests/support/s.h': 'struct S {\n' + members(61) + '};\n',
          'build/ci/gen.h': 'struct G {\n' + members(61) + '};\n'},
         [('host/a/a.cpp', 'Impl', 61), ('host/a/a.cpp', 'Local', 1)], ['Impl']),
        ('every component is read, not only the host, and a nested folder of one too',
         {'media-core/ladder/b.h': 'struct M {\n' + members(61) + '};\n',
          'platform/webrtc/sctp/p.h': 'namespace p {\nclass P {\n' + members(60) + '};\n}\n',
          'velid-webdata/ir/testing/fake.h': 'struct F {\n' + members(61) + '};\n',
          'tavric-new/n.cpp': 'class N {\n' + members(61) + '};\n'},
         [('media-core/ladder/b.h', 'M', 61), ('platform/webrtc/sctp/p.h', 'P', 60), ('tavric-new/n.cpp', 'N', 61)],
         ['M', 'N']),
    ]
    failures = 0
    for name, files, expected, over in cases:
        got = counts(files)
        if got != sorted(expected):
            failures += 1
            print(f'self-test: {name}: expected {sorted(expected)}, got {got}')
        faults, _ = check(make(files), LIMIT, {})
        failing = sorted(f.split(': ')[1].split(' has ')[0] for f in faults)
        if failing != sorted(over):
            failures += 1
            print(f'self-test: {name}: expected {sorted(over)} over the limit, got {failing}')

    # The allow-list: a listed class passes, a stale entry fails, an entry says why.
    root = make({'host/a/a.h': 'struct Big {\n' + members(61) + '};\nstruct Small { void f(); };\n'})
    runs = [
        ('a listed class passes', {'host/a/a.h: Big': 1}, []),
        ('a stale entry fails', {'host/a/a.h: Big': 1, 'host/a/a.h: Small': 2},
         [f'{ALLOW_FILE}: host/a/a.h: Small is no longer over the limit']),
        ('an unlisted class fails', {}, ['host/a/a.h:1: Big has 61 member functions']),
    ]
    for name, allowed, expected in runs:
        faults, _ = check(root, LIMIT, allowed)
        if len(faults) != len(expected) or not all(any(f.startswith(e) for f in faults) for e in expected):
            failures += 1
            print(f'self-test: {name}: expected {expected}, got {faults}')
    allow = make({'allow.txt': '# why\nhost/a/a.h:Big  # shrinking\n\nhost/a/b.h: Other\n'})
    parsed, silent = read_allow(os.path.join(allow, 'allow.txt'))
    if parsed != {'host/a/a.h: Big': 2, 'host/a/b.h: Other': 4} or silent != [(4, 'host/a/b.h: Other')]:
        failures += 1
        print(f'self-test: the allow-list file: {parsed}, {silent}')

    total = 2 * len(cases) + len(runs) + 1
    print(f'self-test: {total - failures} of {total} cases pass')
    return 0 if failures == 0 else 1


def main(argv):
    if '--self-test' in argv:
        return self_test()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    if '--root' in argv:
        root = argv[argv.index('--root') + 1]
    root = os.path.abspath(root)
    limit = int(argv[argv.index('--limit') + 1]) if '--limit' in argv else LIMIT
    allow_path = argv[argv.index('--allow') + 1] if '--allow' in argv else os.path.join(root, ALLOW_FILE)
    allowed, silent = read_allow(allow_path)
    faults, notes = check(root, limit, allowed)
    faults += [f'{ALLOW_FILE}:{number}: {entry}: say after a `#` why this class may stay' for number, entry in silent]
    for n in notes:
        print(f'check_class_size: {n}')
    for f in faults:
        print(f'check_class_size: {f}')
    if faults:
        print(f'check_class_size: {len(faults)} faults')
        return 1
    print(f'check_class_size: no class over {limit} member functions'
          + (f' but the {len(notes)} listed in {ALLOW_FILE}' if notes else ''))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
