#!/usr/bin/env python3
"""Refuses new hidden process-wide state in the host.

State a module keeps for the whole process, out of sight of the composition
that builds the host, is what makes a test depend on the one before it and a
second session see the first one's values. It belongs in an object the
composition builds and passes down. Four forms of it are refused:

- an install slot: a free function (or a static member function) named
  `install`, `install_*` or `installX…` declared in a header of host/ or
  host-control/. A member function that installs into its own object is
  not one;
- a mutable function-local static in a source or header of host/: a `static`
  or `thread_local` local that is not `constexpr`, and not `const` all the way
  (a pointer's object and the pointer itself, a reference's object);
- a mutable variable at namespace scope in a header of host/, declared
  `inline`, `extern` or `static` (a global atomic every includer reads), with
  the same rule for what is constant;
- a mutable variable at namespace scope in a source of host/ or
  host-control/, however it is declared (an anonymous namespace's mutex and
  table, a file-scope `static std::atomic`, a `thread_local`, a static data
  member's definition, a variable declared with its class's definition as in
  `struct Book { ... } book;`), with the same rule for what is constant:
  `constexpr`, `const` all the way and `constinit const` pass, `constinit`
  alone does not. A captureless lambda holds nothing and passes; an `extern`
  declaration is checked where its variable is defined. A statement
  `T x(…);` (at namespace scope, or a `static` local) declares a variable
  when its parentheses hold arguments (`0`, `"x"`, `make()`, `kStart`), and a
  function when they hold nothing, `void` or a parameter (`int`, `Foo f`,
  `const Foo&`, a type's name alone, as in `Foo load(Config);`), as C++ reads
  the ambiguous `T x();`; a lone `void` type is always a function.

A fifth form is the way in to such state: a function another file can call
(not in an anonymous namespace, not `static`, not defined in a class the
source defines) that changes a namespace-scope variable or a static of its
source, whatever its name (`initialize`, `set_*`, `register_*`, a
constructor, `note`): it assigns or steps it, calls a mutating member on it
(`store`, `insert`, `emplace`, `push_back`, `set_*`, ...), directly, through a
member or subscript chain, through a local reference bound to it, through
the function that holds a static or a hidden helper of the source that
returns a reference into it, or by calling a hidden helper that changes it;
or it returns a mutable reference or pointer to it. Passing the state to
another function (`std::swap(g_x, y)`) is missed. The function that holds a
static is that static's own entry.

Tests and test doubles (`*_test.cpp`, `testing/`) are not checked.

Those the tree has today are listed in scripts/process_state_allow.txt, one
`path: name` a line (`path: function::variable` for a static, once for each
occurrence; `path: Class::name` for a static data member's definition), with
the functions that fill it after a `<-` (`path: name <- set_x, register_y`),
each followed by a `#` comment that says what the state is and why it is the
process's. An install slot of `x.h` needs no line of its own when the line of
`x.cpp` names it among the functions that fill its state: it is that state's
way in. A listed entry that no longer occurs fails too, so the list only
shrinks, and so does an entry that says nothing of itself.

A line `type: name` (`type: platform::env::Switch`) allows every variable of
that class, in a header, at namespace scope in a source or as a static local,
however its name is qualified where it is written (`env::Switch<bool>`); a
pointer or reference to one is not one, and no function fills it. It is for
state that is the process's by what it is, such as a switch read once from
the environment; a type line that no variable has fails like a stale entry.

Runs in about a second with no build:

    python3 scripts/check_process_state.py [--root DIR]
    python3 scripts/check_process_state.py --self-test
"""
import atexit
import bisect
import os
import re
import shutil
import sys
import tempfile
from collections import Counter

SKIP_DIRS = {'.git', 'node_modules'}
HEADER_EXT = ('.h', '.hpp')
SOURCE_EXT = HEADER_EXT + ('.cpp', '.cc')
SLOT_DIRS = ('host', 'host-control')
STATIC_DIRS = ('host',)
SOURCE_VARIABLE_DIRS = ('host', 'host-control')
ALLOW_FILE = 'scripts/process_state_allow.txt'
INSTALL = re.compile(r'^install(_\w*|[A-Z]\w*)?$')
CLASS_KEYS = {'class', 'struct', 'union', 'enum'}
TOKEN = re.compile(r'[A-Za-z_]\w*|\d[\w.\']*|::|->|\S')

NAMESPACE, CLASS, FUNCTION = 'namespace', 'class', 'function'


# What the scanner must not read as code, in the order it is tried: a
# preprocessor line (with its continuations), comments, a raw string, a
# string or character literal, and a digit separator.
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
    """Comments, literals and preprocessor lines blanked; newlines kept for line numbers."""
    def blank(m):
        body = m.group(0)
        kept = re.sub(r'[^\n]', ' ', body)
        # A string stays a token, so `extern "C" {` still reads as one.
        return '"' + kept[1:] if body[:1] in '"R' else kept
    return BLANKED.sub(blank, text)


def tokens(text):
    return [(m.group(0), m.start()) for m in TOKEN.finditer(text)]


def without_template_heads(toks):
    """A statement's tokens with its `template <…>` heads taken off."""
    out = list(toks)
    while out and out[0] == 'template' and len(out) > 1 and out[1] == '<':
        depth, i = 0, 1
        while i < len(out):
            depth += {'<': 1, '>': -1}.get(out[i], 0)
            i += 1
            if depth == 0:
                break
        out = out[i:]
    return out


def opener_kind(toks, inside):
    """The scope a `{` opens, from the statement's tokens before it."""
    toks = without_template_heads(toks)
    if inside != FUNCTION and ('namespace' in toks or toks[:2] == ['extern', '"']):
        return NAMESPACE
    paren = toks.index('(') if '(' in toks else len(toks)
    if any(t in CLASS_KEYS for t in toks[:paren]) and '=' not in toks[:paren]:
        return CLASS
    return FUNCTION


def function_name(toks):
    """The name a function definition's statement gives, qualified as written."""
    toks = without_template_heads(toks)
    depth, i = 0, None
    for k, t in enumerate(toks):
        if t == '<' and k and toks[k - 1] != 'operator':
            depth += 1
        elif t == '>' and depth:
            depth -= 1
        elif t == '(' and depth == 0:
            i = k
            break
    if i is None:
        names = [t for t in toks if re.match(r'[A-Za-z_]', t)]
        return names[-1] if names else '?'
    if i > 0 and toks[i - 1] == ']':
        return 'lambda'
    name = []
    j = i - 1
    while j >= 0 and (re.match(r'[A-Za-z_~]', toks[j]) or toks[j] == '::'):
        name.insert(0, toks[j])
        j -= 1
        if j >= 0 and toks[j] != '::' and name[0] != '::':
            break
    return ''.join(name) or '?'


# How `T x(…);` is told from a function's declaration: the builtin types, the words a parameter may open
# with, and the words that open an expression.
BUILTIN_TYPES = {'void', 'bool', 'char', 'wchar_t', 'char8_t', 'char16_t', 'char32_t', 'short', 'int', 'long',
                 'signed', 'unsigned', 'float', 'double', 'auto'}
PARAMETER_LEADS = BUILTIN_TYPES | {'const', 'volatile', 'struct', 'class', 'enum', 'union', 'typename'}
VALUE_WORDS = {'this', 'nullptr', 'true', 'false', 'new', 'sizeof', 'alignof', 'noexcept', 'throw', 'co_await',
               'not', 'static_cast', 'const_cast', 'reinterpret_cast', 'dynamic_cast', 'decltype'}
# Standard names that are values, not types (`std::optional<int> port(std::nullopt);`).
STD_VALUES = re.compile(r'^(nullopt|in_place\w*|nothrow|defer_lock|adopt_lock|try_to_lock|memory_order_\w+)$')
# The words of a declaration that say how it is stored, not what its type is.
STORAGE_WORDS = {'static', 'thread_local', 'inline', 'extern', 'constinit', 'constexpr', 'const', 'volatile',
                 'mutable'}


def split_arguments(args):
    """A parenthesis's tokens split at its top-level commas. A `<` after a name opens template arguments unless
    the list never closes it (`a < b`), when it is read again as an operator."""
    for angles in (True, False):
        parts, part, depth, angle = [], [], 0, 0
        for k, t in enumerate(args):
            if t in ('(', '[', '{'):
                depth += 1
            elif t in (')', ']', '}'):
                depth -= 1
            elif angles and t == '<' and k and re.match(r'[A-Za-z_]', args[k - 1]):
                angle += 1
            elif angles and t == '>' and angle:
                angle -= 1
            elif t == ',' and depth == 0 and angle == 0:
                parts.append(part)
                part = []
                continue
            part.append(t)
        parts.append(part)
        if angle == 0:
            return parts
    return parts


def spelled_as_type(name):
    """Whether a lone qualified name reads as a type: a builtin, a `*_t`, a standard name that is no known value,
    or a CamelCase name (`Config`; a `kName` or `NAME` constant and a snake_case variable read as values)."""
    last = name[-1]
    if last in BUILTIN_TYPES or last.endswith('_t'):
        return True
    if name[0] == 'std':
        return not STD_VALUES.match(last)
    return bool(re.match(r'[A-Z]', last) and re.search(r'[a-z]', last))


def is_parameter(arg):
    """Whether one argument of `T x(…)` reads as a parameter's declaration (`int`, `const Foo& f`, `Foo* p`,
    `std::string`, `int n = 3`) rather than an expression (`0`, `"x"`, `make()`, `a.b`, `kStart`, `&x`)."""
    for k, t in enumerate(arg):
        if t == '=' and (k == 0 or arg[k - 1] not in '=!<>') and arg[k + 1:k + 2] != ['=']:
            arg = arg[:k]  # a default argument
            break
    if not arg:
        return False
    if arg[-3:] == ['.', '.', '.']:
        return True
    top = at_depth_zero(arg)
    if top[0] in VALUE_WORDS or top[0] in ('&', '*', '('):
        return False  # a literal word, an address, a dereference or a parenthesized expression
    for k, t in enumerate(top):
        if re.match(r'\d', t) or t in ('"', '.', '->', '[', '{', '!', '~', '?', '+', '-', '/', '%', '|', '^'):
            return False
        if t == '(' and k and re.match(r'[A-Za-z_]', top[k - 1]) and top[k - 1] not in BUILTIN_TYPES:
            return False  # a call
    if top[0] in PARAMETER_LEADS or 'const' in top or top[-1] in ('*', '&'):
        return True
    # Names separated by anything but `::`: a type and its parameter's name (`Foo f`, `Foo& f`).
    names, current = [], []
    for k, t in enumerate(top):
        if re.match(r'[A-Za-z_]', t) and (not current or top[k - 1] == '::'):
            current.append(t)
        elif re.match(r'[A-Za-z_]', t):
            names.append(current)
            current = [t]
        elif t != '::' and current:
            names.append(current)
            current = []
    if current:
        names.append(current)
    if len(names) > 1:
        return True
    return len(names) == 1 and spelled_as_type(names[0])


def initializes(kind, args, after):
    """Whether `kind name(args)` followed by `after` declares a variable initialized with parentheses rather than a
    function: only when `;` or `,` follows, the type is no lone `void`, and the parenthesis holds an argument
    list that no parameter of a declaration reads in (`f()` and `f(void)` are functions, as C++ reads them)."""
    if after not in (';', ','):
        return False
    if [t for t in kind if t not in STORAGE_WORDS] == ['void'] or not args or args == ['void']:
        return False
    return not any(is_parameter(a) for a in split_arguments(args))


def declaration(toks, i):
    """From a `static` at toks[i]: (name, mutable, type) of the variable it declares, the type being its class's
    name as written (`platform::env::Switch`; empty for a pointer, a reference or a builtin); None for a
    function."""
    spec = []
    depth = 0
    j = i + 1
    while j < len(toks):
        t = toks[j][0]
        if t in '<':
            depth += 1
        elif t == '>' and depth:
            depth -= 1
        elif depth == 0 and t in ('=', '{', ';', '[', '('):
            break
        spec.append((t, depth))
        j += 1
    if j < len(toks) and toks[j][0] == '(' and spec and spec[-1][0] == 'operator':
        return None
    names = [t for t, d in spec if d == 0 and re.match(r'[A-Za-z_]', t)]
    if not names:
        return None
    name = names[-1]
    top = [t for t, d in spec[:-1] if d == 0]
    if j < len(toks) and toks[j][0] == '(':
        plain = [t for t, _ in toks]
        end = balanced_end(plain, j)  # past the parenthesis
        if not initializes(top, plain[j + 1:end - 1], plain[end] if end < len(plain) else ''):
            return None
    kind = '' if '*' in top or '&' in top else ''.join(t for t in top if t not in STORAGE_WORDS and
                                                           t not in ('<', '>') and t not in BUILTIN_TYPES)
    if 'constexpr' in top:
        return name, False, kind
    pointers = [k for k, t in enumerate(top) if t in ('*', '&')]
    if not pointers:
        return name, 'const' not in top, kind
    before = top[:pointers[0]]
    if '&' in top:
        return name, 'const' not in before, kind
    return name, not ('const' in before and 'const' in top[pointers[-1]:]), kind


SPECIFIERS = ('inline', 'extern', 'static', 'thread_local')


def global_declaration(toks, i):
    """From a specifier at toks[i] opening a namespace-scope statement: (name, mutable, type) of the variable it
    declares; None for a function, a linkage block, an explicit instantiation or an inline namespace."""
    j = i
    while j < len(toks) and toks[j][0] in SPECIFIERS:
        j += 1
    if j >= len(toks) or toks[j][0] in ('"', 'namespace', 'template'):
        return None
    return declaration(toks, i)


# Words that make a namespace-scope statement something else than a
# variable's definition. An `extern` one declares a variable defined where
# it is checked (or outside the tree, as the C library's `environ`).
NOT_VARIABLES = {'using', 'typedef', 'namespace', 'friend', 'static_assert', 'template', 'concept', 'asm',
                 'class', 'struct', 'union', 'enum', 'operator', 'extern'}


def without_attributes(toks):
    """A statement's tokens with its leading `[[…]]`, `alignas(…)`, `__attribute__((…))` and `__extension__`
    taken off."""
    out = list(toks)
    while out:
        if out[:2] == ['[', '[']:
            close = next((k for k in range(2, len(out) - 1) if out[k] == ']' and out[k + 1] == ']'), None)
            if close is None:
                return out
            out = out[close + 2:]
        elif out[0] == '__extension__':
            out = out[1:]
        elif out[0] in ('alignas', '__attribute__') and len(out) > 1 and out[1] == '(':
            depth, k = 0, 1
            while k < len(out):
                depth += {'(': 1, ')': -1}.get(out[k], 0)
                k += 1
                if depth == 0:
                    break
            out = out[k:]
        else:
            return out
    return out


def at_depth_zero(toks):
    """The tokens of a declaration's head outside template arguments."""
    out, depth = [], 0
    for k, t in enumerate(toks):
        if t == '<' and (not k or toks[k - 1] != 'operator'):
            depth += 1
        elif t == '>' and depth:
            depth -= 1
        elif depth == 0:
            out.append(t)
    return out


def plain_declaration(stmt, ender, after=()):
    """From a namespace-scope statement read up to its first `=`, `{`, `[` or `;` outside parentheses (the ender):
    (name, mutable, type) of the variable it declares, the name qualified as written; None for a function, a type,
    an alias, a namespace, an explicit instantiation, a captureless lambda (`after`: the two tokens past the
    ender) or anything else that is not a variable. A statement `T x(…);` is a variable when its parenthesis
    holds arguments, not parameters."""
    toks = without_attributes(without_template_heads(stmt))
    depth = 0
    for k, t in enumerate(toks):
        if t == '<' and (not k or toks[k - 1] != 'operator'):
            depth += 1
        elif t == '>' and depth:
            depth -= 1
        elif t == '(' and depth == 0:
            # The parenthesis form: the declarator's name, then one group that ends the statement.
            if ender != ';' or toks[-1] != ')' or balanced_end(toks, k) != len(toks):
                return None
            head = toks[:k]
            break
    else:
        head = toks
    top = at_depth_zero(head)
    if not top or NOT_VARIABLES.intersection(top) or '(' in top or '"' in top:
        return None
    if ender == '=' and list(after) == ['[', ']']:
        return None
    words = [t for t in top if re.match(r'[A-Za-z_]', t)]
    # A type and a name at least: a lone word is a macro's leftover.
    if len(words) < 2 or not re.match(r'[A-Za-z_]', top[-1]):
        return None
    decl = declaration([('static', 0)] + [(t, 0) for t in toks] + [(ender, 0)], 0)
    if decl is None:
        return None
    name = [head[-1]]
    k = len(head) - 2
    while k > 0 and head[k] == '::' and re.match(r'[A-Za-z_]', head[k - 1]):
        name[:0] = [head[k - 1], '::']
        k -= 2
    return ''.join(name), decl[1], decl[2]


def opens_array(stmt):
    """Whether a `[` after these namespace-scope tokens is a declarator's bound, not an attribute's bracket."""
    return bool(stmt) and stmt.count('[') == stmt.count(']') and re.match(r'[A-Za-z_]', stmt[-1]) is not None


def scan(text):
    """(install slots, statics, globals, variables) of one file: slots as (line, name), statics as
    (line, function::name, mutable, type), namespace-scope variables declared inline, extern or static as
    (line, name, mutable, type), and every namespace-scope variable, however declared, as
    (line, name, mutable, type); the type is its class's name as written, empty for any other."""
    stripped = strip(text)
    toks = tokens(stripped)
    newlines = [i for i, c in enumerate(stripped) if c == '\n']

    def line_of(pos):
        return bisect.bisect_left(newlines, pos) + 1

    stack = [(NAMESPACE, None, None, [], False, 0)]
    stmt = []
    slots, statics, globals_, variables, functions = [], [], [], [], []
    # A namespace-scope statement is judged once, at its first `=`, `{`,
    # `[` or `;`: what follows is its initializer.
    judged, start = False, 0
    for i, (t, pos) in enumerate(toks):
        kind, fn = stack[-1][:2]
        if kind == NAMESPACE and not stmt:
            start = pos
        # Inside the statement's parentheses (`T x(f(a[0]), [] { … });`) nothing ends it yet.
        if kind == NAMESPACE and not judged and stmt and stmt.count('(') == stmt.count(')') and \
                (t in ('=', '{', ';') or (t == '[' and opens_array(stmt))):
            judged = True
            decl = plain_declaration(stmt, t, [n for n, _ in toks[i + 1:i + 3]])
            if decl is not None:
                variables.append((line_of(start), decl[0], decl[1], decl[2]))
        if t == '{':
            opened = opener_kind(stmt, kind)
            # Braces inside a namespace-scope statement's parentheses (a
            # default argument's `{}`) do not end it.
            held = stmt + ['{'] if kind == NAMESPACE and stmt.count('(') > stmt.count(')') else None
            # Inside an anonymous namespace (or a class a source defines)
            # nothing is reachable from another file.
            hidden = stack[-1][4] or (opened == NAMESPACE and without_attributes(stmt)[-1:] == ['namespace']) \
                or kind == CLASS
            stack.append((opened, fn if kind == FUNCTION else (function_name(stmt) if opened == FUNCTION else None),
                          held, stmt, hidden, i))
            stmt = []
            if opened == NAMESPACE:
                judged = False
            continue
        if t == '}':
            if len(stack) > 1:
                closed, name, held, head, hidden, begin = stack.pop()
                if closed == FUNCTION and stack[-1][0] != FUNCTION and name not in (None, 'lambda'):
                    before = without_template_heads(head)
                    before = before[:before.index('(')] if '(' in before else before
                    internal = hidden or 'static' in before or stack[-1][0] == CLASS
                    functions.append((line_of(toks[begin][1]), name, head, [n for n, _ in toks[begin + 1:i]],
                                      not internal))
                # A namespace-scope class whose definition also declares a
                # variable (`struct Book { ... } book;`).
                if closed == CLASS and stack[-1][0] == NAMESPACE and 'typedef' not in head and i + 2 < len(toks) \
                        and re.match(r'[A-Za-z_]', toks[i + 1][0]) and toks[i + 2][0] in (';', '=', '{', '[', ','):
                    named = [head[k + 1] for k, w in enumerate(head[:-1]) if w in CLASS_KEYS]
                    variables.append((line_of(toks[i + 1][1]), toks[i + 1][0],
                                      not ('constexpr' in head or 'const' in head), ''.join(named[:1])))
                if held is not None:
                    stmt = held + ['}']
                    continue
            stmt = []
            judged = False
            continue
        if t == ';':
            stmt = []
            if kind == NAMESPACE:
                judged = False
            continue
        if kind in (NAMESPACE, CLASS) and INSTALL.match(t) and i + 1 < len(toks) and toks[i + 1][0] == '(':
            prev = toks[i - 1][0] if i else ''
            is_slot = prev not in ('.', '->', '(', ',', '=', 'return', 'operator', '!', '&&', '||')
            if kind == CLASS:
                is_slot = is_slot and 'static' in stmt and 'friend' not in stmt
            if is_slot:
                slots.append((line_of(pos), t))
        if kind == FUNCTION and t in ('static', 'thread_local'):
            prev = toks[i - 1][0] if i else ''
            if prev not in (')', 'static', 'thread_local'):
                decl = declaration(toks, i)
                if decl is not None:
                    statics.append((line_of(pos), f'{fn}::{decl[0]}', decl[1], decl[2]))
        if kind == NAMESPACE and t in SPECIFIERS and all(s in SPECIFIERS for s in without_template_heads(stmt)):
            if not stmt or stmt[-1] not in SPECIFIERS:
                decl = global_declaration(toks, i)
                if decl is not None:
                    globals_.append((line_of(pos), decl[0], decl[1], decl[2]))
        stmt.append(t)
    return slots, statics, globals_, variables, functions


# What a statement does to the state it names: calls of these change it.
MUTATORS = re.compile(r'^(store|exchange|fetch_\w+|compare_exchange_\w+|insert\w*|emplace\w*|try_emplace|push\w*|'
                      r'pop\w*|erase\w*|extract|clear|reset|release|swap|assign|merge|splice|set\w*|put|add\w*|'
                      r'record\w*|note\w*|install\w*|register\w*|publish\w*|resize|append|update\w*|bump\w*|'
                      r'initiali[sz]e\w*|mark\w*|take\w*|claim\w*|bind\w*|attach\w*|remove\w*|forget\w*|retire\w*|'
                      r'arm\w*|send\w*|modify\w*|'
                      r'operator\[\])$')
ASSIGNMENTS = {'=', '+=', '-=', '*=', '/=', '%=', '|=', '&=', '^=', '<<=', '>>=', '++', '--'}


def operator_at(toks, k):
    """The operator that starts at toks[k] (the tokens are single characters but for `::` and `->`)."""
    for size in (3, 2):
        joined = ''.join(toks[k:k + size])
        if len(joined) == size and joined in ASSIGNMENTS and (joined != '==' and not joined.endswith('==')):
            if not (size == 2 and k + 2 < len(toks) and toks[k + 2] == '='):
                return joined
    if toks[k:k + 1] == ['='] and toks[k + 1:k + 2] != ['=']:
        return '='
    return None


def balanced_end(toks, k):
    """The index past the bracket group that opens at toks[k]."""
    pairs = {'(': ')', '[': ']', '{': '}'}
    opener, closer, depth = toks[k], pairs[toks[k]], 0
    while k < len(toks):
        depth += (toks[k] == opener) - (toks[k] == closer)
        k += 1
        if depth == 0:
            break
    return k


def writes_at(toks, k, accessor):
    """Whether the reference to state at toks[k] changes it: assigned, stepped, or reached through a member or
    subscript chain that ends in an assignment or a call of a mutating member."""
    if k >= 2 and operator_at(toks, k - 2) in ('++', '--'):
        return True
    j = k + 1
    if accessor:
        if toks[j:j + 1] != ['(']:
            return False
        j = balanced_end(toks, j)
    while j < len(toks):
        if toks[j] in ('.', '->') and j + 1 < len(toks) and re.match(r'[A-Za-z_~]', toks[j + 1]):
            member = toks[j + 1]
            if j + 2 < len(toks) and toks[j + 2] == '(' and MUTATORS.match(member):
                return True
            j += 2
        elif toks[j] == '[':
            j = balanced_end(toks, j)
        elif toks[j] == '(':
            j = balanced_end(toks, j)
        else:
            break
    return operator_at(toks, j) is not None


def bound_to(body, state, accessors):
    """The state each local reference or pointer of a body is bound to (`auto& t = TABLE;`, `Table* t = &table();`),
    by the local's name."""
    out = {}
    for k in range(1, len(body) - 3):
        if body[k - 1] in ('&', '*') and re.match(r'[A-Za-z_]', body[k]) and operator_at(body, k + 1) == '=':
            first = body[k + 3] if body[k + 2] in ('&', '*') else body[k + 2]
            if first in state or first in out:
                out[body[k]] = state.get(first) or out[first]
            elif first in accessors:
                out[body[k]] = accessors[first]
    return out


def touched(name, head, body, names, holders, accessors, writers):
    """What one function does to the file's process tables: (the tables it changes, the table the reference or
    pointer it returns is bound to, if any). `accessors` maps the functions that return a mutable reference or
    pointer into a table to its key; `writers` maps the file's hidden functions that change tables to their keys."""
    short = name.split('::')[-1]
    state = dict(names)
    state.update(holders.get(short, ()))
    reach = {fn: key for fn, key in accessors.items() if fn != short}
    local = bound_to(body, state, reach)
    hit = set()
    for k, t in enumerate(body):
        if k and body[k - 1] in ('.', '->'):
            continue
        # `auto& t = TABLE;` binds a local, it writes nothing.
        if k >= 2 and body[k - 1] in ('&', '*') and body[k + 1:k + 2] == ['='] and \
                (re.match(r'[A-Za-z_]', body[k - 2]) or body[k - 2] == '>'):
            continue
        if t in state and writes_at(body, k, False):
            hit.add(state[t])
        elif t in local and writes_at(body, k, False):
            hit.add(local[t])
        elif t in reach and writes_at(body, k, True):
            hit.add(reach[t])
        elif t in writers and t != short and t not in accessors and body[k + 1:k + 2] == ['(']:
            hit.update(writers[t])
    bound = None
    returned = without_template_heads(head)
    returned = at_depth_zero(returned[:returned.index('(')] if '(' in returned else returned)
    if ('&' in returned or '*' in returned) and 'const' not in returned:
        for k, t in enumerate(body[:-1]):
            if t != 'return':
                continue
            first = body[k + 2] if body[k + 1] in ('*', '&') and k + 2 < len(body) else body[k + 1]
            bound = bound or state.get(first) or local.get(first) or reach.get(first)
    # A holder's own statics are its entry already, named after it.
    own = {key for _, key in holders.get(short, ())}
    return hit - own, (None if bound in own else bound)


def fillers(functions, names, holders):
    """(line, function, state) for each function another file can call that changes a process table of this one.
    `names` maps the file's namespace-scope variables to their keys; `holders` maps each function that holds a
    static table (`Table& table() { static Table t; return t; }`) to its statics as (variable, key). A function
    that hands out a mutable reference or pointer to a table fills it too, through its callers. The file's hidden
    functions count through the functions that call them: one that returns a reference into a table is a way to
    it like the table's name (`std::map<…>& streams() { return registry().streams; }`), one that changes a table
    changes it for its caller."""
    accessors = {fn: statics[0][1] for fn, statics in holders.items() if statics}
    writers = {}
    # To a fixed point: a helper may reach a table through another helper.
    for _ in range(len(functions) + 1):
        grown = False
        for _, name, head, body, external in functions:
            short = name.split('::')[-1]
            hit, bound = touched(name, head, body, names, holders, accessors, writers)
            if (bound or short in holders) and short not in accessors:
                accessors[short] = bound or holders[short][0][1]
                grown = True
            if not external and hit - writers.get(short, set()):
                writers[short] = writers.get(short, set()) | hit
                grown = True
        if not grown:
            break
    out = []
    for line, name, head, body, external in functions:
        if not external:
            continue
        short = name.split('::')[-1]
        hit, bound = touched(name, head, body, names, holders, accessors, writers)
        if bound:
            hit.add(bound)
        out += [(line, name, key) for key in sorted(hit)]
    return out


def is_test_file(path):
    parts = path.split('/')
    return parts[-1].endswith(('_test.cpp', '_test.cc')) or 'testing' in parts[:-1]


def of_type(kind, types):
    """The allowed type a variable's written type names (`env::Switch` names `platform::env::Switch`), if any."""
    kind = kind.lstrip(':')
    return next((t for t in sorted(types) if kind and ('::' + t).endswith('::' + kind)), None)


def findings(root, types=()):
    """Counter of `path: name` for every install slot, mutable local static and mutable namespace-scope variable of
    the tree, and where each is. A variable of one of the allowed `types` is no finding: it counts under
    `type: name` instead, and no function fills it."""
    found, where = Counter(), {}

    def allowed(variables):
        """The variables that are findings; those of an allowed type counted under it."""
        out = []
        for entry in variables:
            if not entry[2]:
                continue
            kind = of_type(entry[3], types)
            if kind is None:
                out.append(entry)
            else:
                found[f'type: {kind}'] += 1
        return out
    for top in sorted(set(SLOT_DIRS) | set(STATIC_DIRS) | set(SOURCE_VARIABLE_DIRS)):
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith(('build', '.')))
            for f in sorted(filenames):
                if not f.endswith(SOURCE_EXT):
                    continue
                path = os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, '/')
                if is_test_file(path):
                    continue
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as fh:
                    text = fh.read()
                is_header = f.endswith(HEADER_EXT)
                if is_header and not any(word in text for word in ('install', 'static', 'thread_local', 'inline',
                                                                    'extern')):
                    continue
                slots, statics, globals_, variables, functions = scan(text)
                if top in SLOT_DIRS and f.endswith(HEADER_EXT):
                    for line, name in slots:
                        key = f'{path}: {name}'
                        found[key] += 1
                        where.setdefault(key, f'{path}:{line}: install slot {name}')
                if top in STATIC_DIRS:
                    for line, name, _, _ in allowed(statics):
                        key = f'{path}: {name}'
                        found[key] += 1
                        where.setdefault(key, f'{path}:{line}: mutable function-local static {name}')
                if top in STATIC_DIRS and f.endswith(HEADER_EXT):
                    for line, name, _, _ in allowed(globals_):
                        key = f'{path}: {name}'
                        found[key] += 1
                        where.setdefault(key, f'{path}:{line}: mutable variable {name} in a header')
                if top in SOURCE_VARIABLE_DIRS and not is_header:
                    variables = allowed(variables)
                    for line, name, _, _ in variables:
                        key = f'{path}: {name}'
                        found[key] += 1
                        where.setdefault(key, f'{path}:{line}: mutable namespace-scope variable {name}')
                if top in SOURCE_VARIABLE_DIRS and not is_header:
                    names = {name.split('::')[-1]: name for _, name, _, _ in variables}
                    holders = {}
                    for _, name, mutable, kind in statics:
                        if mutable and '::' in name and of_type(kind, types) is None:
                            holder, var = name.rsplit('::', 1)
                            holders.setdefault(holder.split('::')[-1], []).append((var, name))
                    for line, fn, state in fillers(functions, names, holders):
                        key = f'{path}: {state} <- {fn}'
                        found[key] += 1
                        where.setdefault(key, f'{path}:{line}: {fn} fills the process table {state}')
    return found, where


def read_allow(path):
    allowed = Counter()
    if os.path.isfile(path):
        with open(path, encoding='utf-8') as fh:
            for raw in fh:
                entry = raw.split('#', 1)[0].strip()
                if not entry:
                    continue
                entry, _, filled_by = entry.partition('<-')
                entry = re.sub(r'\s*:\s*', ': ', entry.strip(), count=1)
                allowed[entry] += 1
                for fn in filter(None, (f.strip() for f in filled_by.split(','))):
                    allowed[f'{entry} <- {fn}'] += 1
    return allowed


def unexplained(path):
    """The allow-list's entries that carry no `#` comment saying what they are, as (line number, entry)."""
    out = []
    if os.path.isfile(path):
        with open(path, encoding='utf-8') as fh:
            for number, raw in enumerate(fh, 1):
                entry, _, why = raw.partition('#')
                if entry.strip() and not why.strip():
                    out.append((number, entry.strip()))
    return out


def implied_slots(allowed):
    """The install slots the list allows through the line of the state they
    fill: a slot declared in `x.h` (or `x.hpp`) that the line of `x.cpp`
    (or `x.cc`) names among its fillers is that state's way in, not a second
    piece of state, so it needs no line of its own."""
    implied = Counter()
    for key in allowed:
        entry, sep, fn = key.partition(' <- ')
        path = entry.split(': ', 1)[0]
        name = fn.rsplit('::', 1)[-1]
        if sep and INSTALL.match(name) and path.endswith(('.cpp', '.cc')):
            stem = path.rsplit('.', 1)[0]
            for ext in HEADER_EXT:
                implied[f'{stem}{ext}: {name}'] = 1
    return implied


def check(root, allowed):
    found, where = findings(root, {key[len('type: '):] for key in allowed if key.startswith('type: ')})
    implied = implied_slots(allowed)
    faults = []
    for key in sorted(found):
        if key.startswith('type: '):
            continue  # as many variables as the tree has of an allowed type
        extra = found[key] - allowed.get(key, 0) - implied.get(key, 0)
        if extra > 0:
            faults.append(f'{where[key]}: hidden process-wide state; own it in an object the composition builds and '
                          f'passes down' + (f' ({extra} more than the allow-list holds)' if key in allowed else ''))
    for key in sorted(allowed):
        stale = allowed[key] - found.get(key, 0)
        if stale > 0:
            faults.append(f'{ALLOW_FILE}: {key} no longer occurs' + (f' ({stale} of its lines)' if stale > 1 else '') +
                          ': remove it from the list')
    return faults, found


def self_test():
    def make(files):
        root = tempfile.mkdtemp(prefix='check_process_state_')
        # The scratch trees go when the self-test ends, passed or failed.
        atexit.register(shutil.rmtree, root, True)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as fh:
                fh.write(text)
        return root

    cases = [
        ('free install slots in headers, in both trees',
         {'host/a/a.h': 'namespace a {\nvoid install(std::shared_ptr<X> x);\n'
                        'void install_hooks(Hooks h);\nvoid installFoo();\n}\n',
          'host-control/b/b.h': 'namespace b::c {\ninline void install_thing(int) {}\n}\n'},
         ['host/a/a.h: install', 'host/a/a.h: install_hooks', 'host/a/a.h: installFoo',
          'host-control/b/b.h: install_thing']),
        ('members, calls, sources, tests and look-alikes are not slots',
         {'host/a/a.h': 'namespace a {\nclass Plan {\n public:\n  void install_lanes(Lanes l);\n'
                        '  friend void install(Plan&);\n};\nstruct S { void install(int); };\n'
                        'inline int f(Plan& p) { p.install_lanes({}); return installed(); }\n'
                        '// void install_comment(int);\nconst char* s = "void install_str(int);";\n'
                        'void reinstall(int);\n}\n',
          'host/a/a.cpp': 'void install_here(int) {}\n',
          'host/a/testing/fake.h': 'void install_fake(int);\n'},
         []),
        ('a static member install function is a slot',
         {'host/a/a.h': 'struct Registry {\n  static void install(Registry* r);\n  void install_other();\n};\n'},
         ['host/a/a.h: install']),
        ('mutable function-local statics',
         {'host/a/a.cpp': 'namespace a {\nstd::mutex& mu() {\n  static std::mutex m;\n  return m;\n}\n'
                          'int next() { static std::atomic<int> n{0}; return n++; }\n'
                          'Table& table() { static auto* t = new Table(); return *t; }\n'
                          'Book& book() { static Book* const b = new Book(); return *b; }\n'
                          'const char* name() { static const char* p = "x"; return p; }\n'
                          'Foo& foo() { static Foo& f = *new Foo; return f; }\n'
                          'void Owner::run() const {\n  if (x) {\n    static thread_local int depth;\n  }\n}\n'
                          'template <class T> void tmpl() { static std::map<int, const T*> seen; }\n'
                          'auto lam = [] { static int calls; return calls; };\n}\n',
          'host/a/a.h': 'inline int& counter() { static int c = 0; return c; }\n'},
         ['host/a/a.cpp: mu::m', 'host/a/a.cpp: next::n', 'host/a/a.cpp: table::t', 'host/a/a.cpp: book::b',
          'host/a/a.cpp: name::p', 'host/a/a.cpp: foo::f', 'host/a/a.cpp: Owner::run::depth',
          'host/a/a.cpp: tmpl::seen', 'host/a/a.cpp: lam::calls', 'host/a/a.h: counter::c']),
        ('constant statics, static functions and members, static lambdas, tests, other trees',
         {'host/a/a.cpp': 'namespace {\nstatic int helper(int x) { return x; }\nint g = 0;\n}\n'
                          'int f() {\n  static constexpr int k = 3;\n  static const std::string s = "a";\n'
                          '  static const char* const p = "x";\n  static const Table& t = table();\n'
                          '  static_assert(true);\n  auto x = static_cast<int>(1.0);\n'
                          '  auto l = [](int y) static { return y; };\n'
                          '  struct Local { static int twice(int v) { return 2 * v; } };\n'
                          '  return k + Local::twice(1);\n}\n'
                          'struct Book { static Book& get(); static int count; };\n'
                          'enum class E { a, b };\n',
          'host/a/a_test.cpp': 'TEST(A, B) { static int n; }\n',
          'host/a/testing/fake.cpp': 'int f() { static int n; return n; }\n',
          'host-control/b/b.cpp': 'int f() { static int n; return n; }\n',
          'host/a/raw.cpp': 'const char* const s = R"x(void install(int); { static int n; })x";\n'
                            'int g() { char c = \'{\'; return 1\'000; }\n'
                            '#define M() { static int hidden; }\n'},
         ['host/a/a.cpp: g']),
        ('mutable variables in headers',
         {'host/a/a.h': 'namespace a {\ninline std::atomic<bool> GAME{false};\nextern std::atomic<int> DROPPED;\n'
                        'static int counter = 0;\ninline std::array<std::atomic<int>, 3> COUNTS{};\n'
                        'namespace detail {\ninline Histogram H;\n}\n'
                        'extern constinit Switch<bool> kSwitch;\ntemplate <class T> inline T zero_of{};\n}\n'},
         ['host/a/a.h: GAME', 'host/a/a.h: DROPPED', 'host/a/a.h: counter', 'host/a/a.h: COUNTS', 'host/a/a.h: H',
          'host/a/a.h: kSwitch', 'host/a/a.h: zero_of']),
        ('a grouped object is one entry: its members and constant aliases of them are not entries, others are',
         {'host/a/a.h': 'namespace a {\nstruct Switches {\n  Switch<bool> on{"X", parse};\n'
                        '  Switch<bool> off{"Y", parse};\n};\ninline constinit Switches SWITCHES;\n'
                        'inline const Switch<bool>& ON = SWITCHES.on;\n'
                        'inline constexpr std::atomic<int>& RAISES = TELEMETRY.raises;\n'
                        'inline Switch<bool>& OFF = SWITCHES.off;\n}\n',
          'host/a/a.cpp': 'namespace a {\nnamespace {\nstruct Book {\n  std::mutex mu;\n  std::deque<int> entries;\n'
                          '};\nconstinit Book g_book;\n}\nGauges& Gauges::process() noexcept {\n'
                          '  static Gauges gauges;\n  return gauges;\n}\n'
                          'class Table {\n public:\n  void install(int sid);\n};\n}\n'},
         ['host/a/a.h: SWITCHES', 'host/a/a.h: OFF', 'host/a/a.cpp: g_book', 'host/a/a.cpp: Gauges::process::gauges']),
        ('constants, functions and other forms are not header variables',
         {'host/a/a.h': 'namespace a {\ninline constexpr int kMax = 3;\ninline const std::string kName = "x";\n'
                        'static const char* const kText = "y";\nextern const Table kTable;\n'
                        'inline int twice(int v) { return 2 * v; }\nstatic void helper();\n'
                        'inline std::atomic<int>& counter(int c) noexcept { return COUNTS[c]; }\n'
                        'extern "C" {\nint c_function(void);\n}\nextern template class Box<int>;\n'
                        'inline namespace v1 {\n}\nstruct S { static inline int member = 0; };\n}\n',
          'host-control/b/b.h': 'inline std::atomic<int> OTHER_TREE{0};\n',
          'host/a/testing/fake.h': 'inline int FAKE = 0;\n'},
         []),
        ('mutable namespace-scope variables in sources, in both trees',
         {'host/a/a.cpp': 'namespace a {\nnamespace {\nstd::mutex g_mu;\nstd::map<int, Entry> g_table;\n}\n'
                          'static std::atomic<std::uint64_t> NEXT_ID{1};\nthread_local int depth = 0;\n'
                          'inline std::atomic<int> SOURCE_ONLY{0};\nconstinit std::atomic<bool> g_stop{false};\n'
                          'std::function<void(int)> hook;\nint counts[4] = {};\n[[maybe_unused]] bool g_seen;\n'
                          'const char* g_name = "x";\nstd::vector<int> g_list = {1, 2};\n'
                          'int Book::count = 0;\nauto stateful = [n = 0]() mutable { return n++; };\n}\n',
          'host-control/b/b.cc': 'namespace b {\nstd::optional<int> g_port;\n}\n'},
         ['host/a/a.cpp: g_mu', 'host/a/a.cpp: g_table', 'host/a/a.cpp: NEXT_ID', 'host/a/a.cpp: depth',
          'host/a/a.cpp: SOURCE_ONLY', 'host/a/a.cpp: g_stop', 'host/a/a.cpp: hook', 'host/a/a.cpp: counts',
          'host/a/a.cpp: g_seen', 'host/a/a.cpp: g_name', 'host/a/a.cpp: g_list', 'host/a/a.cpp: Book::count',
          'host/a/a.cpp: stateful', 'host-control/b/b.cc: g_port']),
        ('a variable declared with its class definition, at namespace scope only',
         {'host/a/a.cpp': 'namespace a {\nnamespace {\nstruct Installed {\n  int load() const;\n} installed;\n'
                          'struct {\n  std::mutex mu;\n} g_anon = {};\nconstexpr struct Limits {\n  int n = 3;\n} kLimits{};\n'
                          'typedef struct Pair {\n  int a;\n} PairT;\nstruct Plain {\n  int n;\n};\n'
                          'struct Outer {\n  struct Inner {\n    int n;\n  } inner;\n};\n}\n'
                          'void f() {\n  struct Local {\n    int n;\n  } local;\n}\n}\n'},
         ['host/a/a.cpp: installed', 'host/a/a.cpp: g_anon']),
        ('functions another file can call that fill a process table, whatever their name',
         {'host/a/a.cpp': 'namespace a {\nnamespace {\nstd::map<int, Sink> g_table;\nstd::mutex g_mu;\n'
                          'std::atomic<int> g_count{0};\nBook g_book;\n'
                          'void helper(int v) { g_table[v] = Sink{}; }\n}\n'
                          'static void helper2() { g_count = 0; }\n'
                          'void initialize(Config c) { g_book.config = c; }\n'
                          'void set_port(int p) { g_count.store(p, std::memory_order_relaxed); }\n'
                          'void register_sink(int sid, Sink s) {\n  std::lock_guard lk(g_mu);\n  g_table[sid] = s;\n}\n'
                          'void remember(int v) { auto& t = g_table; t.emplace(v, Sink{}); }\n'
                          'int bump() { return ++g_count; }\nstd::map<int, Sink>& table_ref() { return g_table; }\n'
                          'Table& holder() {\n  static Table t;\n  return t;\n}\n'
                          'void fill_holder(int v) { holder().insert(v); }\n'
                          'Book::Book() { g_book.pages += 1; }\n'
                          'int count() { return g_count.load(); }\n'
                          'bool has(int sid) {\n  std::lock_guard lk(g_mu);\n  return g_table.count(sid) > 0;\n}\n'
                          'const std::map<int, Sink>& view() { return g_table; }\n'
                          'bool same(int v) { return g_count == v; }\nvoid Owner::set(int v) { value_ = v; }\n'
                          'struct Local {\n  void put(int v) { g_table[v] = Sink{}; }\n};\n}\n',
          'host/a/b.cpp': 'namespace {\nstruct Registry {\n  std::mutex mu;\n  std::map<int, int> rows;\n};\n'
                          'Registry& registry() {\n  static auto* r = new Registry();\n  return *r;\n}\n'
                          'std::map<int, int>& rows() { return registry().rows; }\n'
                          'void drop_locked(int v) { rows().erase(v); }\n}\n'
                          'void add_row(int v) {\n  std::lock_guard lock(registry().mu);\n  rows().emplace(v, v);\n}\n'
                          'void drop(int v) { drop_locked(v); }\n'
                          'bool has_row(int v) {\n  const auto& t = rows();\n  return t.count(v) > 0;\n}\n'
                          'void start(Routes& routes) { auto& r = registry(); r.rows.clear(); routes.initialize(); }\n'},
         ['host/a/a.cpp: g_table', 'host/a/a.cpp: g_mu', 'host/a/a.cpp: g_count', 'host/a/a.cpp: g_book',
          'host/a/a.cpp: holder::t', 'host/a/a.cpp: g_book <- initialize', 'host/a/a.cpp: g_count <- set_port',
          'host/a/a.cpp: g_table <- register_sink', 'host/a/a.cpp: g_table <- remember',
          'host/a/a.cpp: g_count <- bump', 'host/a/a.cpp: g_table <- table_ref',
          'host/a/a.cpp: holder::t <- fill_holder', 'host/a/a.cpp: g_book <- Book::Book', 'host/a/b.cpp: registry::r',
          'host/a/b.cpp: registry::r <- add_row', 'host/a/b.cpp: registry::r <- drop',
          'host/a/b.cpp: registry::r <- start']),
        ('constants, functions, types, aliases and declarations in sources are not variables',
         {'host/a/a.cpp': 'namespace a {\nnamespace {\nconstexpr int kMax = 3;\nconst std::string kName = "x";\n'
                          'constinit const int kLimit = 4;\nconst char* const kText = "y";\n'
                          'constexpr std::array<int, 2> kPair{1, 2};\nconst auto kTable = std::array{1, 2};\n'
                          'using Map = std::map<int, int>;\n__extension__ using U128 = unsigned __int128;\n'
                          '__extension__ typedef unsigned __int128 R128;\nnamespace fs = std::filesystem;\n'
                          'extern char** environ;\nstruct Local { int n = 0; std::mutex m; };\n'
                          'enum class E { a = 1, b };\nclass Fwd;\nstatic int helper(int x) { return x; }\n'
                          'auto twice = [](int v) { return 2 * v; };\n}\n'
                          'Plan make(Kind k, Slots s = {}, Data d = Data{}) { return Plan{k, s, d}; }\n'
                          'Foo::Foo() : a_{1}, b_(2) {}\nFoo& Foo::operator=(Foo&&) noexcept = default;\n'
                          'bool operator==(const A&, const A&) = default;\n'
                          'template <class T> constexpr T zero_of{};\ntemplate class Box<int>;\n'
                          'inline namespace v1 {\n}\nextern "C" {\nint c_function(void);\n}\n'
                          'static_assert(kMax == 3);\nTAVRIC_MACRO(x);\n}\n',
          'host/a/a.h': 'namespace a {\nstd::mutex& header_function();\n}\n',
          'host/a/a_test.cpp': 'std::atomic<int> calls{0};\n',
          'host/a/testing/fake.cpp': 'std::map<int, int> fakes;\n',
          'tools/c.cpp': 'std::mutex other_tree;\n'},
         []),
        ('variables initialized with parentheses, at namespace scope and as static locals',
         {'host/a/a.cpp': 'namespace a {\nstd::atomic<int> g(0);\nnamespace {\nstd::mutex g_mu(kStart);\n'
                          'static std::atomic<std::uint64_t> NEXT(1 + 2);\n'
                          'std::optional<int> g_port(std::nullopt);\n'
                          'Book g_book(make_book(), [] { return 1; });\nTable g_rows(kRows[0], "x");\n}\n'
                          'int next() {\n  static std::atomic<int> n(0);\n  return n++;\n}\n'
                          'const Config kConfig(3);\nconstinit const Limits kLimits(4, kMax);\n}\n',
          'host/a/a.h': 'inline std::atomic<int> H(0);\n'
                        'inline int twice(int v) { static int calls(0); return 2 * v; }\n'},
         ['host/a/a.cpp: g', 'host/a/a.cpp: g_mu', 'host/a/a.cpp: NEXT', 'host/a/a.cpp: g_port',
          'host/a/a.cpp: g_book', 'host/a/a.cpp: g_rows', 'host/a/a.cpp: next::n', 'host/a/a.h: H',
          'host/a/a.h: twice::calls']),
        ('function declarations are not variables initialized with parentheses',
         {'host/a/a.cpp': 'namespace a {\nint f(int);\nstatic void g();\nFoo make();\nint h(void);\n'
                          'bool same(const Foo& a, const Foo& b);\nFoo load(Config);\n'
                          'std::string name(std::string);\nstd::string label(std::string_view text, int n = 3);\n'
                          'int sum(int, ...);\nFoo* find(Key* key) noexcept;\nauto twice(int v) -> int;\n'
                          'void run(Config c) = delete;\nFoo wrap(std::map<int, int>, Bar&&);\nvoid drop(kind);\n'
                          '[[nodiscard]] int count(Table&);\n}\n',
          'host/a/a.h': 'static void helper();\ninline Foo make(Bar b);\nextern int count(int);\n'
                        'static std::mutex& lock(Key k);\n'},
         []),
    ]
    failures = 0
    for name, files, expected in cases:
        _, found = check(make(files), Counter())
        got = sorted(found.elements())
        if got != sorted(expected):
            failures += 1
            print(f'self-test: {name}: expected {sorted(expected)}, got {got}')

    # The allow-list: a listed finding passes, a new one fails, a stale entry
    # fails, and each line allows one occurrence.
    root = make({'host/a/a.h': 'void install(int);\n',
                 'host/a/a.cpp': 'int& f() { static int n; return n; }\nint& g(int) { static int n; return n; }\n'
                                 'int& g() { static int n; return n; }\n'})
    runs = [
        ('a listed tree passes', Counter({'host/a/a.h: install': 1, 'host/a/a.cpp: f::n': 1, 'host/a/a.cpp: g::n': 2}),
         []),
        ('an unlisted finding fails', Counter({'host/a/a.cpp: f::n': 1, 'host/a/a.cpp: g::n': 2}),
         ['host/a/a.h:1: install slot install']),
        ('one line allows one occurrence', Counter({'host/a/a.h: install': 1, 'host/a/a.cpp: f::n': 1,
                                                    'host/a/a.cpp: g::n': 1}),
         ['host/a/a.cpp:2: mutable function-local static g::n']),
        ('a stale entry fails', Counter({'host/a/a.h: install': 1, 'host/a/a.cpp: f::n': 1, 'host/a/a.cpp: g::n': 2,
                                         'host/a/b.h: install_gone': 1}),
         [f'{ALLOW_FILE}: host/a/b.h: install_gone no longer occurs']),
    ]
    for name, allowed, expected in runs:
        faults, _ = check(root, allowed)
        if len(faults) != len(expected) or not all(any(f.startswith(e) for f in faults) for e in expected):
            failures += 1
            print(f'self-test: {name}: expected {expected}, got {faults}')
    # A `type:` line allows the variables of that class wherever they are and
    # however the class is qualified; a pointer to one, or a class of the same
    # name elsewhere, is no such variable; a type no variable has fails.
    root = make({'host/a/a.cpp': 'namespace {\nconstinit platform::env::Switch<bool> kTrace("X", parse);\n'
                                 'constinit env::Switch<int> g_level{"Y", level};\n'
                                 'platform::env::Switch<bool>* g_current = nullptr;\n'
                                 'other::Switch<bool> g_other("W", parse);\n}\n'
                                 'bool on() {\n  static platform::env::Switch<bool> cached("Z", parse);\n'
                                 '  return cached.get();\n}\n',
                 'host/a/a.h': 'inline constinit platform::env::Switch<bool> SHARED("V", parse);\n'})
    rest = {'host/a/a.cpp: g_current': 1, 'host/a/a.cpp: g_other': 1}
    type_runs = [
        ('switches pass by their type', Counter({'type: platform::env::Switch': 1, **rest}), []),
        ('without their type they fail', Counter(rest),
         ['host/a/a.cpp:2: mutable namespace-scope variable kTrace', 'host/a/a.cpp:3: mutable namespace-scope '
          'variable g_level', 'host/a/a.cpp:8: mutable function-local static on::cached',
          'host/a/a.h:1: mutable variable SHARED in a header']),
        ('a type no variable has fails', Counter({'type: platform::env::Switch': 1, 'type: platform::env::Gone': 1,
                                                  **rest}),
         [f'{ALLOW_FILE}: type: platform::env::Gone no longer occurs']),
    ]
    for name, allowed, expected in type_runs:
        faults, _ = check(root, allowed)
        if len(faults) != len(expected) or not all(any(f.startswith(e) for f in faults) for e in expected):
            failures += 1
            print(f'self-test: {name}: expected {expected}, got {faults}')
    # An install slot is allowed through the line of the state it fills in
    # its own source, and only there; that line does not go stale without it.
    root = make({'host/a/a.h': 'void install(int);\nvoid install_b(int);\n',
                 'host/a/a.cpp': 'namespace {\nint g_slot;\n}\nvoid install(int v) { g_slot = v; }\n'
                                 'void install_b(int v) { g_slot = v; }\n',
                 'host/c/c.cpp': 'namespace {\nint g_other;\n}\nvoid install(int v) { g_other = v; }\n'})
    slot_runs = [
        ('a slot through its own source\'s line', Counter({'host/a/a.cpp: g_slot': 1,
                                                          'host/a/a.cpp: g_slot <- install': 1,
                                                          'host/a/a.cpp: g_slot <- install_b': 1,
                                                          'host/c/c.cpp: g_other': 1,
                                                          'host/c/c.cpp: g_other <- install': 1}), []),
        ('a slot its source\'s line does not name', Counter({'host/a/a.cpp: g_slot': 1,
                                                            'host/a/a.cpp: g_slot <- install': 1,
                                                            'host/c/c.cpp: g_other': 1,
                                                            'host/c/c.cpp: g_other <- install': 1}),
         ['host/a/a.h:2: install slot install_b', 'host/a/a.cpp:5: install_b fills the process table g_slot']),
    ]
    for name, allowed, expected in slot_runs:
        faults, _ = check(root, allowed)
        if len(faults) != len(expected) or not all(any(f.startswith(e) for f in faults) for e in expected):
            failures += 1
            print(f'self-test: {name}: expected {expected}, got {faults}')
    # A new function that fills a listed table is refused, whatever its name.
    root = make({'host/a/a.cpp': 'namespace {\nstd::map<int, int> g_table;\n}\n'
                                 'void register_sink(int sid) { g_table[sid] = 1; }\n'
                                 'void remember(int v) { g_table.emplace(v, v); }\n'})
    listed = Counter({'host/a/a.cpp: g_table': 1, 'host/a/a.cpp: g_table <- register_sink': 1})
    faults, _ = check(root, listed)
    if faults != ['host/a/a.cpp:5: remember fills the process table g_table: hidden process-wide state; own it in '
                  'an object the composition builds and passes down']:
        failures += 1
        print(f'self-test: a new filler of a listed table: {faults}')
    allow = make({'allow.txt': '# why\nhost/a/a.h:install  # a comment\n\nhost/a/a.cpp: g::n\nhost/a/a.cpp: g::n\n'
                               'host/a/a.cpp: g_table <- register_sink, remember  # the table\n'
                               'type: platform::env::Switch  # switches\n'})
    parsed = read_allow(os.path.join(allow, 'allow.txt'))
    if parsed != Counter({'host/a/a.h: install': 1, 'host/a/a.cpp: g::n': 2, 'host/a/a.cpp: g_table': 1,
                          'host/a/a.cpp: g_table <- register_sink': 1, 'host/a/a.cpp: g_table <- remember': 1,
                          'type: platform::env::Switch': 1}):
        failures += 1
        print(f'self-test: the allow-list file: {parsed}')
    # Entries must say what they are; a bare `#` says nothing.
    silent = unexplained(os.path.join(allow, 'allow.txt'))
    if silent != [(4, 'host/a/a.cpp: g::n'), (5, 'host/a/a.cpp: g::n')]:
        failures += 1
        print(f'self-test: entries without a comment: {silent}')
    bare = make({'allow.txt': 'host/a/a.h: install  #  \nhost/a/a.h: install_x  # the x slot\n'})
    if unexplained(os.path.join(bare, 'allow.txt')) != [(1, 'host/a/a.h: install')]:
        failures += 1
        print(f'self-test: a bare comment: {unexplained(os.path.join(bare, "allow.txt"))}')

    total = len(cases) + len(runs) + len(type_runs) + len(slot_runs) + 4
    print(f'self-test: {total - failures} of {total} cases pass')
    return 0 if failures == 0 else 1


def main(argv):
    if '--self-test' in argv:
        return self_test()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    if '--root' in argv:
        root = argv[argv.index('--root') + 1]
    root = os.path.abspath(root)
    faults, found = check(root, read_allow(os.path.join(root, ALLOW_FILE)))
    faults += [f'{ALLOW_FILE}:{number}: {entry}: say after a `#` what this state is'
               for number, entry in unexplained(os.path.join(root, ALLOW_FILE))]
    for f in faults:
        print(f'check_process_state: {f}')
    if faults:
        print(f'check_process_state: {len(faults)} faults')
        return 1
    fillers_found = sum(n for key, n in found.items() if ' <- ' in key)
    typed = sum(n for key, n in found.items() if key.startswith('type: '))
    print(f'check_process_state: no new install slots, mutable function-local statics, namespace-scope variables or '
          f'functions that fill them ({sum(found.values()) - fillers_found - typed} allowed with {fillers_found} '
          f'fillers, {typed} of allowed types, listed in {ALLOW_FILE})')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
