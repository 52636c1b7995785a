#!/usr/bin/env python3
"""Finds the two co_await forms that g++ 12 (the release compiler) miscompiles.

- A braced temporary inside a co_await operand, `co_await f(T{...})`, or a
  lambda that captures by value, `co_await f([x] {...})`: g++ 12 destroys it
  twice (a double free, or a shared count dropped twice). Temporaries made by
  a constructor call or a function's result, and lambdas capturing nothing or
  only references, are destroyed once. The fault is the aggregate's: an
  aggregate built with parentheses, `f(Agg(a, b))`, an aggregate default
  argument, or one beside the co_await in the same expression,
  `g(Agg{a}, co_await f())`, is destroyed twice too. This checker cannot tell
  the first two from a constructor call and does not look for the third.
- A co_await in a loop condition, `while (co_await x)`: g++ 12 resumes it
  without its awaiter registered and the task panics.

Clang compiles both correctly. Build the value on its own line, then
`co_await std::move(value)`. Tests are checked like the code they test: g++
builds them too, and a test that double-frees fails only there.

    python3 scripts/check_coawait.py [folders...]
    python3 scripts/check_coawait.py --self-test
"""
import os
import re
import sys

SKIP_DIRS = {'build', 'node_modules', '.git'}
AWAIT = re.compile(r'(?<!operator )\bco_await\b')
BRACED = re.compile(r'[A-Za-z0-9_>\]]\s*\{|[(,]\s*\{')
LOOP = re.compile(r'\b(while|for)\s*\(')
# A lambda's introducer up to its body's brace: the body is not a temporary.
# Its parameters may hold one level of parentheses: `(decltype(x)& w)`.
LAMBDA = re.compile(r'(?<![\w)\]])\[([^\[\]]*)\]\s*(\((?:[^()]|\([^()]*\))*\))?[^{;()]*\{')
# Captures that copy nothing: none, references, this.
REFERENCE_CAPTURE = re.compile(r'^\s*(&\s*\w*|this)?\s*$')


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text, flags=re.S)
    text = re.sub(r'//[^\n]*', lambda m: ' ' * len(m.group(0)), text)
    # String literals can hold braces.
    return re.sub(r'"(?:\\.|[^"\\\n])*"', lambda m: '"' + ' ' * (len(m.group(0)) - 2) + '"', text)


def operand_end(text, i):
    depth = 0
    while i < len(text):
        c = text[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            if depth == 0:
                return i
            depth -= 1
        elif c in ';,' and depth == 0:
            return i
        i += 1
    return i


def in_loop_condition(text, at):
    """True when the co_await at `at` sits inside the parentheses of a while or for.

    Walks back to the nearest unmatched parenthesis; a semicolon does not stop
    it, since only a for header leaves one open across a semicolon."""
    depth = 0
    i = at - 1
    while i >= 0:
        c = text[i]
        if c == ')':
            depth += 1
        elif c == '(':
            if depth == 0:
                head = text[max(0, i - 8):i + 1]
                return LOOP.search(head) is not None
            depth -= 1
        elif c in '{}' and depth == 0:
            return False
        i -= 1
    return False


def is_checked(path):
    """Every C++ source and header g++ builds: product, tests and test support."""
    parts = os.path.normpath(path).split(os.sep)
    return path.endswith(('.cpp', '.h')) and not SKIP_DIRS.intersection(parts[:-1])


def check(path):
    return check_text(open(path, encoding='utf-8', errors='replace').read())


def check_text(source):
    text = strip_comments(source)
    found = []
    for m in AWAIT.finditer(text):
        operand = text[m.end():operand_end(text, m.end())]
        line = text.count('\n', 0, m.start()) + 1
        if BRACED.search(LAMBDA.sub('[](', operand)):
            found.append((line, 'braced temporary in a co_await operand'))
        for lam in LAMBDA.finditer(operand):
            if not all(REFERENCE_CAPTURE.match(c) for c in lam.group(1).split(',')):
                found.append((line, 'lambda capturing by value in a co_await operand'))
                break
        if in_loop_condition(text, m.start()):
            found.append((line, 'co_await in a loop condition'))
    return found


# What each form gives; run with --self-test.
CASES = [
    ('co_await f(T{a, b});', ['braced temporary in a co_await operand']),
    ('co_await f({a, b}, c);', ['braced temporary in a co_await operand']),
    ('co_await f(Obj{}.member);', ['braced temporary in a co_await operand']),
    ('co_await spawn([x, y] { return x; });', ['lambda capturing by value in a co_await operand']),
    ('co_await spawn([p = std::move(q)]() mutable { return p; });', ['lambda capturing by value in a co_await operand']),
    ('co_await spawn([=] { return x; });', ['lambda capturing by value in a co_await operand']),
    ('while (co_await rx.recv()) {}', ['co_await in a loop condition']),
    ('while (auto v = co_await rx.recv()) {}', ['co_await in a loop condition']),
    ('for (; co_await more();) {}', ['co_await in a loop condition']),
    ('co_await f(T(a), make(b), std::move(c));', []),
    ('co_await spawn([] { return 1; });', []),
    ('co_await spawn([&] { return x; });', []),
    ('co_await spawn([&x, this] { return x; });', []),
    ('co_await timeout(5s, [](decltype(w)& v) -> Task<void> { co_return; }(w));', []),
    ('co_await timeout(5s, [n](decltype(w)& v) -> Task<void> { co_return; }(w));',
     ['lambda capturing by value in a co_await operand']),
    ('co_await handlers[i](x);', []),
    ('while (!done) co_await sleep(ms);', []),
    ('for (;;) { auto v = co_await rx.recv(); if (!v) break; }', []),
    ('auto t = f(T{a}); co_await std::move(t);', []),
    ('co_await f("{not a brace}");', []),
]


# Which files are checked; run with --self-test.
FILES = [
    ('host/viewer_control/control/push_writer.cpp', True),
    ('host/viewer_control/control/push_writer_test.cpp', True),
    ('host/media/carrier/testing/memory_carrier.h', True),
    ('tests/support/command.cpp', True),
    ('build/ci/host/control/unity_0_cxx.cxx', False),
    ('build/gxx/generated/config.h', False),
    ('tests/browser/node_modules/x/y.h', False),
    ('README.md', False),
]


def self_test():
    failed = 0
    for path, expected in FILES:
        if is_checked(path) != expected:
            print(f'self-test: {path} checked is {not expected}, expected {expected}')
            failed += 1
    for source, expected in CASES:
        got = [what for _, what in check_text(source)]
        if got != expected:
            print(f'self-test: {source!r} gave {got}, expected {expected}')
            failed += 1
    total = len(CASES) + len(FILES)
    print(f'self-test: {total - failed} of {total} cases as expected')
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ['--self-test']:
        return self_test()
    roots = sys.argv[1:] or ['.']
    failures = 0
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for name in sorted(files):
                path = os.path.join(folder, name)
                if not is_checked(os.path.relpath(path, root)):
                    continue
                for line, what in check(path):
                    print(f'{os.path.relpath(path)}:{line}: {what} (g++ 12 miscompiles it)')
                    failures += 1
    if failures:
        print(f'coawait: {failures} form(s) above; build the value first, then co_await std::move(value)')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
