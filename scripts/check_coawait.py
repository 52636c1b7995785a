#!/usr/bin/env python3
"""Finds the two co_await forms that g++ 12 (the release compiler) miscompiles.

- A braced temporary inside a co_await operand, `co_await f(T{...})`: g++ 12
  destroys it twice (a double free, or a shared count dropped twice).
- A co_await in a loop condition, `while (co_await x)`: g++ 12 resumes it
  without its awaiter registered and the task panics.

Clang compiles both correctly, so the sanitizer tests cannot see them. Build the
value on its own line, then `co_await std::move(value)`. Test files are not
built by g++ and are not checked.

    python3 scripts/check_coawait.py [folders...]
"""
import os
import re
import sys

SKIP_DIRS = {'build', 'node_modules', '.git', 'tests'}
AWAIT = re.compile(r'(?<!operator )\bco_await\b')
BRACED = re.compile(r'[A-Za-z0-9_>\]]\s*\{|[(,]\s*\{')
LOOP = re.compile(r'\b(while|for)\s*\(')
# A lambda's introducer up to its body's brace: the body is not a temporary.
LAMBDA = re.compile(r'\]\s*(\([^)]*\))?[^{;()]*\{')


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
    """True when the co_await at `at` sits inside the parentheses of a while or for."""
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
        elif c in ';{}' and depth == 0:
            return False
        i -= 1
    return False


def check(path):
    text = strip_comments(open(path, encoding='utf-8', errors='replace').read())
    found = []
    for m in AWAIT.finditer(text):
        operand = text[m.end():operand_end(text, m.end())]
        line = text.count('\n', 0, m.start()) + 1
        if BRACED.search(LAMBDA.sub('](', operand)):
            found.append((line, 'braced temporary in a co_await operand'))
        if in_loop_condition(text, m.start()):
            found.append((line, 'co_await in a loop condition'))
    return found


def main():
    roots = sys.argv[1:] or ['.']
    failures = 0
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for name in sorted(files):
                if not name.endswith(('.cpp', '.h')) or name.endswith('_test.cpp'):
                    continue
                path = os.path.join(folder, name)
                for line, what in check(path):
                    print(f'{os.path.relpath(path)}:{line}: {what} (g++ 12 miscompiles it)')
                    failures += 1
    if failures:
        print(f'coawait: {failures} form(s) above; build the value first, then co_await std::move(value)')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
