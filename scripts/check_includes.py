#!/usr/bin/env python3
"""Checks the include graph of the tree against the libraries the CMakeLists declare.

Every `#include "a/b/c.h"` that names a file of the tree is an edge from the
including file's library to the header's library. A folder belongs to the
library whose `tavric_library` (or `host_control_layer`) lists it in DIRS (the
folder of the CMakeLists when DIRS is absent), to a testing library whose
sources sit in it, or else to the nearest folder above it that belongs to one.
Test files belong to the library's test executable, and files named in a
program's, benchmark's or fuzz target's SOURCES to that target. Fails on:

- an include of another library's header when the including target does not
  depend on that library, directly (DEPS, PRIVATE_DEPS, TEST_DEPS) or through
  the public DEPS of what it depends on;
- a cycle between libraries through their includes;
- a source file in a folder no target compiles;
- a cycle between sibling folders: at every folder, its own files and each of
  its subfolders (with everything below it) are the nodes, and the includes
  between them must run one way, so no folder reaches back up into one that
  uses it. A folder that nests a module above its own siblings shows up here;
- at a folder whose CMakeLists declares its subfolders as stages
  (`tavric_stages(low … high)`), an include from a stage of a later stage's
  header, and a subfolder with a CMakeLists.txt that is not one of the stages
  (or a stage that is no folder). Test code (a `*_test.cpp`, or a double or
  program in a testing/ folder) follows the stage order too, each of its
  includes on its own, but for those ALLOWED_TEST_STAGE_INCLUDES declares;
- an include written relative to the including file (`"../lanes/x.h"`,
  `"./x.h"`, or a header beside it by its bare name, which the compiler finds
  there first) or through a macro (`#include SOME_HEADER`), in any file, tests
  too: every include names its header from the repository root
  (`"host/lanes/lane_queue/lane_cx.h"`), so this check and a reader see the
  header it means. A relative include is still checked as the header it
  reaches.

Runs in about a second with no build:

    python3 scripts/check_includes.py [--root DIR]
    python3 scripts/check_includes.py --self-test
"""
import atexit
import os
import re
import shutil
import sys
import tempfile

SKIP_DIRS = {'.git', 'node_modules', '.ci'}
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# An include whose argument is neither "…" nor <…>: a macro the preprocessor expands.
COMPUTED_INCLUDE = re.compile(r'^\s*#\s*include\b[ \t]*([^"<\s][^\n]*)', re.M)
LIB_COMMANDS = {'tavric_library', 'host_control_layer'}
TARGET_COMMANDS = {'tavric_program', 'tavric_benchmark', 'tavric_fuzzer'}
KEYWORDS = {'DIRS', 'DEPS', 'PRIVATE_DEPS', 'TEST_DEPS', 'TEST_DATA_DIR', 'PCH', 'OWNS_THREADS',
            'SHARED_ACROSS_THREADS', 'SOURCES', 'OUTPUT_NAME', 'CORPUS'}
LINK_KEYWORDS = {'PUBLIC', 'PRIVATE', 'INTERFACE'}

# Includes the tree still has while a move waits on other work: each is
# (including folder, included folder, why it stays for now), and covers the
# includes from that folder or below it of headers in the other or below it.
# The folder check ignores them; an entry that covers no include fails, so
# the list only shrinks.
ALLOWED_BACK_EDGES = [
]

# Includes without a declared dependency that cannot be declared without a
# cycle: (including file, included header, why it stays for now).
ALLOWED_UNDECLARED = [
]

# Includes of a later stage's header from test code: (including file,
# included header, why the test reaches up). Most are the data-channel
# carrier's lane tests and interop peer, which sit with the carrier they test
# and drive it the way the lanes above it do. An entry that covers no such
# include fails, so the list only shrinks.
ALLOWED_TEST_STAGE_INCLUDES = [
    ('host/carriers/carrier_web_dc/lane_open_test.cpp', 'host/lanes/lane_loop/lane_writer.h',
     'opens the carrier\'s data-channel lanes under the lane loop\'s writer carrier, as the lanes drive them'),
    ('host/carriers/carrier_web_dc/lane_pump_test.cpp', 'host/lanes/forwarder/lane_loop_body.h',
     'runs the stream forwarder\'s lane loop over the carrier\'s lanes, writers, admission and pacer'),
    ('host/carriers/carrier_web_dc/lane_pump_test.cpp', 'host/lanes/forwarder/secondary_forwarder.h',
     'runs the secondary forwarder over the carrier against a viewer in virtual time'),
    ('host/carriers/carrier_web_dc/lane_pump_test.cpp', 'host/lanes/lane_loop/lane_writer.h',
     'wraps the carrier\'s writers in the lane loop\'s writer carrier the forwarder writes through'),
    ('host/carriers/carrier_web_dc/lane_pump_test.cpp', 'host/lanes/lane_queue/testing/fake_lane_ports.h',
     'feeds the forwarder\'s lane loop through the lane queue\'s fake ports'),
    ('host/carriers/carrier_web_dc/lane_pump_test.cpp', 'host/lanes/stream_supervisor/lane_gate.h',
     'gives the forwarder over the carrier the stream supervisor\'s reference lane gate'),
    ('host/carriers/carrier_web_dc/lane_pump_test.cpp', 'host/lanes/stream_supervisor/stop_signal.h',
     'stops the forwarder over the carrier with the stream supervisor\'s stop signal'),
    ('host/carriers/carrier_web_dc/lane_repair_pump_test.cpp', 'host/lanes/forwarder/lane_loop_body.h',
     'drives a lane\'s chunk repair end to end through the forwarder\'s lane loop over the carrier'),
    ('host/carriers/carrier_web_dc/lane_repair_pump_test.cpp', 'host/lanes/forwarder/secondary_forwarder.h',
     'opens the chunks-v2 repair lane through the secondary forwarder over the carrier'),
    ('host/carriers/carrier_web_dc/lane_repair_pump_test.cpp', 'host/lanes/stream_supervisor/lane_gate.h',
     'gives the repair lane\'s forwarder the stream supervisor\'s reference lane gate'),
    ('host/carriers/carrier_web_dc/lane_repair_pump_test.cpp', 'host/lanes/stream_supervisor/stop_signal.h',
     'stops the repair lane\'s forwarder with the stream supervisor\'s stop signal'),
    ('host/carriers/carrier_web_dc/testing/dc_carrier_peer_main.cpp', 'host/lanes/forwarder/lane_loop_body.h',
     'the interop peer\'s "lanes" command runs video lanes through the forwarder\'s lane loop over the carrier'),
    ('host/carriers/carrier_web_dc/testing/dc_carrier_peer_main.cpp', 'host/lanes/forwarder/secondary_forwarder.h',
     'the interop peer\'s "lanes" command opens its video lanes with the secondary forwarder'),
    ('host/carriers/carrier_web_dc/testing/dc_carrier_peer_main.cpp', 'host/lanes/stream_supervisor/lane_gate.h',
     'the interop peer\'s lanes pass the stream supervisor\'s reference lane gate'),
    ('host/carriers/carrier_web_dc/testing/dc_carrier_peer_main.cpp', 'host/lanes/stream_supervisor/stop_signal.h',
     'the interop peer\'s lanes shut down with the stream supervisor\'s stop signal'),
    ('host/web/rpc_side/velid_side_test.cpp', 'host/sessions/signaling_expose/admission.h',
     'exposes the signaling service with its edge admission on the real node the side starts'),
    ('host/web/rpc_side/velid_side_test.cpp', 'host/sessions/signaling_expose/intake.h',
     'exposes the signaling service\'s intake on the real node the side starts, end to end against the fake edge'),
]


def is_build_dir(name):
    return name == 'build' or name.startswith('build-') or name.startswith('.')


class Target:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder  # the CMakeLists folder that declares it
        self.public = []  # DEPS: reached by whatever depends on this target
        self.private = []  # PRIVATE_DEPS, a program's DEPS, a test's TEST_DEPS
        self.test_of = None  # a test executable sees all its library sees


def strip_cmake_comments(text):
    out = []
    for line in text.split('\n'):
        in_quote = False
        cut = len(line)
        for i, c in enumerate(line):
            if c == '"':
                in_quote = not in_quote
            elif c == '#' and not in_quote:
                cut = i
                break
        out.append(line[:cut])
    return '\n'.join(out)


def cmake_calls(text):
    """Yields (command, [arguments]) for each command call of a CMakeLists."""
    text = strip_cmake_comments(text)
    for m in re.finditer(r'(?m)^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*\(', text):
        depth, i = 1, m.end()
        in_quote = False
        while i < len(text) and depth:
            c = text[i]
            if c == '"':
                in_quote = not in_quote
            elif not in_quote and c == '(':
                depth += 1
            elif not in_quote and c == ')':
                depth -= 1
            i += 1
        body = text[m.end():i - 1]
        args = re.findall(r'"[^"]*"|[^\s"]+', body)
        yield m.group(1), [a.strip('"') for a in args]


def resolve(arg, folder, root):
    """An argument with the source-folder variables replaced; None when it names anything else."""
    arg = arg.replace('${CMAKE_CURRENT_SOURCE_DIR}', os.path.join(root, folder) if folder else root)
    arg = arg.replace('${PROJECT_SOURCE_DIR}', root)
    if '${' in arg or '$<' in arg:
        return None
    return arg


def split_keywords(args):
    groups = {}
    key = None
    for a in args:
        if a in KEYWORDS:
            key = a
            groups.setdefault(key, [])
        elif key is not None:
            groups[key].append(a)
    return groups


def rel_path(path, folder, root):
    """A path from a CMakeLists argument, relative to the root; None when outside it."""
    if not os.path.isabs(path):
        path = os.path.join(root, folder, path)
    path = os.path.normpath(path)
    rel = os.path.relpath(path, root)
    if rel.startswith('..'):
        return None
    return '' if rel == '.' else rel.replace(os.sep, '/')


class Tree:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.targets = {}
        self.folder_owner = {}  # folder -> library whose files it holds
        self.extra_owners = {}  # folder -> header-only libraries declared beside its owner
        self.file_owner = {}  # file -> program, benchmark, fuzz target or explicit-source library
        self.program_folder = {}  # folder of a program's sources -> the program, for its headers
        self.stages = {}  # folder -> its subfolders in stage order, lowest first
        self.faults = []
        self.files = []
        self._scan()

    def _scan(self):
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not is_build_dir(d))
            folder = os.path.relpath(dirpath, self.root).replace(os.sep, '/')
            folder = '' if folder == '.' else folder
            for f in sorted(filenames):
                if f.endswith(SOURCE_EXT):
                    self.files.append(f'{folder}/{f}' if folder else f)
            if 'CMakeLists.txt' in filenames:
                with open(os.path.join(dirpath, 'CMakeLists.txt'), encoding='utf-8') as fh:
                    self._read_cmake(folder, fh.read())

    def _target(self, name, folder):
        if name not in self.targets:
            self.targets[name] = Target(name, folder)
        return self.targets[name]

    def _own_folder(self, folder, name):
        if folder in self.folder_owner and self.folder_owner[folder] != name:
            self.faults.append(f'{folder or "."}: claimed by both {self.folder_owner[folder]} and {name}')
            return
        self.folder_owner[folder] = name

    def _read_cmake(self, folder, text):
        for command, raw in cmake_calls(text):
            if command == 'tavric_stages':
                self.stages[folder] = list(raw)
                continue
            args = [resolve(a, folder, self.root) for a in raw]
            if not args or args[0] is None:
                continue  # inside a function body, or a name built at configure time
            name = args[0]
            args = [a for a in args[1:] if a is not None]
            if command in LIB_COMMANDS:
                groups = split_keywords(args)
                lib = self._target(name, folder)
                lib.public += groups.get('DEPS', [])
                lib.private += groups.get('PRIVATE_DEPS', [])
                test = self._target(name + '_test', folder)
                test.private += [name] + groups.get('TEST_DEPS', [])
                test.test_of = name
                for d in groups.get('DIRS', ['.']):
                    d = rel_path(d, folder, self.root)
                    if d is not None:
                        self._own_folder(d, name)
            elif command in TARGET_COMMANDS:
                groups = split_keywords(args)
                target = self._target(name, folder)
                target.private += groups.get('DEPS', [])
                for s in groups.get('SOURCES', []):
                    s = rel_path(s, folder, self.root)
                    if s is not None:
                        self.file_owner[s] = name
                        self.program_folder.setdefault(parent(s), name)
            elif command == 'add_library':
                target = self._target(name, folder)
                kind = args[0] if args else ''
                sources = [s for s in args[1:] if s.endswith(SOURCE_EXT)]
                for s in sources:
                    s = rel_path(s, folder, self.root)
                    if s is not None:
                        self.file_owner[s] = name
                        d = s.rsplit('/', 1)[0] if '/' in s else ''
                        if d != folder:
                            self._own_folder(d, name)
                # A module built of another library's objects uses its headers.
                target.private += [a[len('$<TARGET_OBJECTS:'):-1] for a in raw
                                   if a.startswith('$<TARGET_OBJECTS:') and a.endswith('>')]
                if kind == 'INTERFACE' and not sources:
                    # A header-only library: a test double's is its folder's
                    # testing/, any other shares its CMakeLists' folder.
                    testing = f'{folder}/testing' if folder else 'testing'
                    if name.endswith('_testing') and os.path.isdir(os.path.join(self.root, testing)):
                        self._own_folder(testing, name)
                    else:
                        self.extra_owners.setdefault(folder, []).append(name)
            elif command == 'target_link_libraries':
                target = self._target(name, folder)
                mode = 'PUBLIC'
                for a in args:
                    if a in LINK_KEYWORDS:
                        mode = a
                    elif mode == 'PRIVATE':
                        target.private.append(a)
                    else:
                        target.public.append(a)

    def folder_of(self, folder):
        """The library owning a folder: its own, or the nearest folder above's."""
        f = folder
        while True:
            if f in self.folder_owner:
                return self.folder_owner[f]
            if not f:
                return None
            f = f.rsplit('/', 1)[0] if '/' in f else ''

    def owner(self, path, as_header=False):
        if path in self.file_owner:
            return self.file_owner[path]
        folder, name = path.rsplit('/', 1) if '/' in path else ('', path)
        lib = self.folder_of(folder)
        if lib is None:
            return self.program_folder.get(folder)
        # Tests, and the doubles in a testing/ folder no testing library
        # declares, are code of the library's test executable.
        if as_header:
            return lib
        if name.endswith('_test.cpp') or (folder_is_testing(folder) and not lib.endswith('_testing')):
            for test in (lib + '_test', lib.removesuffix('_testing') + '_test'):
                if test in self.targets:
                    return test
        return lib

    def header_owner(self, path):
        """A header's library. A header-only library declared beside its folder's
        library owns the headers whose name ends its own (`admission_class.h` of
        `tavric_host_admission_class`)."""
        folder, name = path.rsplit('/', 1) if '/' in path else ('', path)
        stem = name.rsplit('.', 1)[0]
        if self.folder_owner.get(folder) is not None and path not in self.file_owner:
            for lib in self.extra_owners.get(folder, []):
                if lib == stem or lib.endswith('_' + stem):
                    return lib
        return self.owner(path, as_header=True)

    def reach(self, name, memo):
        """The targets a target may include headers of: itself, its direct dependencies,
        and the public dependencies of those, transitively."""
        if name in memo:
            return memo[name]
        memo[name] = {name}
        target = self.targets.get(name)
        result = {name}
        if target:
            for d in target.public + target.private:
                result.add(d)
                result |= self.public_closure(d, {})
            if target.test_of:
                result |= self.reach(target.test_of, memo)
        memo[name] = result
        return result

    def public_closure(self, name, seen):
        if name in seen:
            return seen[name]
        seen[name] = set()
        target = self.targets.get(name)
        result = set()
        if target:
            for d in target.public:
                result.add(d)
                result |= self.public_closure(d, seen)
        seen[name] = result
        return result


def folder_is_testing(folder):
    return 'testing' in folder.split('/')


def family(target):
    """A library with its test executable and its test doubles."""
    return target.removesuffix('_test').removesuffix('_testing')


def includes_of(root, path):
    """A file's quoted includes, and the arguments of those through a macro."""
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as fh:
        text = fh.read()
    computed = [m.split('//', 1)[0].split('/*', 1)[0].strip() for m in COMPUTED_INCLUDE.findall(text)]
    return INCLUDE.findall(text), computed


def relative_include(root, folder, inc):
    """(whether a quoted include is written relative to the including file's folder, the header from the root it
    reaches). Relative: a `.` or `..` in its path, or a header beside the file, which the compiler takes before
    one from the root."""
    dotted = any(p in ('.', '..') for p in inc.split('/'))
    beside = os.path.normpath(os.path.join(folder, inc)).replace(os.sep, '/')
    if not beside.startswith('../') and os.path.isfile(os.path.join(root, beside)) and (dotted or folder):
        return True, beside
    rooted = os.path.normpath(inc).replace(os.sep, '/')
    if dotted:
        return True, rooted if not rooted.startswith('../') and os.path.isfile(os.path.join(root, rooted)) else None
    return False, inc


def strongly_connected(nodes, edges):
    """Tarjan's components of more than one node, each sorted."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def parent(folder):
    return folder.rsplit('/', 1)[0] if '/' in folder else ''


def sibling_nodes(a, b):
    """The folder where two folders' paths part, and the node each is at that folder
    (the folder itself for its own files, else its child on the way down)."""
    pa, pb = a.split('/') if a else [], b.split('/') if b else []
    n = 0
    while n < len(pa) and n < len(pb) and pa[n] == pb[n]:
        n += 1
    level = '/'.join(pa[:n])
    return level, '/'.join(pa[:n + 1]), '/'.join(pb[:n + 1])


def check(root, allowed_back=None, allowed_undeclared=None, allowed_test_stages=None):
    allowed_back = ALLOWED_BACK_EDGES if allowed_back is None else allowed_back
    allowed_undeclared = ALLOWED_UNDECLARED if allowed_undeclared is None else allowed_undeclared
    allowed_test_stages = ALLOWED_TEST_STAGE_INCLUDES if allowed_test_stages is None else allowed_test_stages
    tree = Tree(root)
    faults = list(tree.faults)
    memo = {}
    lib_edges, lib_example = {}, {}
    level_edges, level_example = {}, {}
    undeclared_seen, back_seen = set(), set()
    undeclared_ok = {(f, h) for f, h, _ in allowed_undeclared}
    test_includes = []  # (file, its target, header) of test code, for the stage order

    def allowed_edge(src, dst):
        for a, b, _ in allowed_back:
            if (src == a or src.startswith(a + '/')) and (dst == b or dst.startswith(b + '/')):
                back_seen.add((a, b))
                return True
        return False
    for path in tree.files:
        src_folder = parent(path)
        user = tree.owner(path)
        if user is None:
            faults.append(f'{path}: its folder belongs to no library')
            continue
        if path.endswith(('.cpp', '.cc')) and path not in tree.file_owner and src_folder not in tree.folder_owner:
            faults.append(f'{path}: no target compiles it (its folder is not among the DIRS of {user})')
        quoted, computed = includes_of(tree.root, path)
        for arg in computed:
            faults.append(f'{path}: includes through a macro ({arg}): name the header by its path from the repository '
                          f'root')
        for inc in quoted:
            relative, reached = relative_include(tree.root, src_folder, inc)
            if relative:
                faults.append(f'{path}: includes "{inc}" by a relative path: write it from the repository root' +
                              (f' ("{reached}")' if reached else ''))
                if reached is None:
                    continue
                inc = reached
            if not os.path.isfile(os.path.join(tree.root, inc)):
                continue  # a system header, or one a build step writes
            if user.endswith('_test') or folder_is_testing(src_folder):
                test_includes.append((path, user, inc))
            dst_folder = parent(inc)
            dst = tree.header_owner(inc)
            if dst is None:
                faults.append(f'{path}: includes {inc}, whose folder belongs to no library')
                continue
            if family(dst) != family(user):
                if dst not in tree.reach(user, memo):
                    if (path, inc) in undeclared_ok:
                        undeclared_seen.add((path, inc))
                    else:
                        faults.append(f'{path} ({user}) includes {inc} of {dst}, which it does not depend on')
                lib_edges.setdefault(user, set()).add(dst)
                lib_example.setdefault((user, dst), f'{path} -> {inc}')
            # The folder graph is of shipped code between libraries: a library's
            # own folders, and its tests, may include each other both ways.
            if (src_folder != dst_folder and family(user) != family(dst) and not user.endswith('_test') and
                    not folder_is_testing(src_folder)):
                if allowed_edge(src_folder, dst_folder):
                    continue
                level, a, b = sibling_nodes(src_folder, dst_folder)
                level_edges.setdefault(level, {}).setdefault(a, set()).add(b)
                level_example.setdefault((a, b), f'{path} -> {inc}')

    for comp in strongly_connected(set(lib_edges) | {d for s in lib_edges.values() for d in s}, lib_edges):
        members = set(comp)
        shown = [f'{s} -> {d} ({lib_example[(s, d)]})' for s in comp for d in sorted(lib_edges.get(s, ()))
                 if d in members]
        faults.append('libraries include each other in a cycle: ' + ', '.join(comp) + '\n    ' +
                      '\n    '.join(shown))
    for level in sorted(level_edges):
        edges = level_edges[level]
        nodes = set(edges) | {d for s in edges.values() for d in s}
        for comp in strongly_connected(nodes, edges):
            members = set(comp)
            shown = [f'{s} -> {d} ({level_example[(s, d)]})' for s in comp for d in sorted(edges.get(s, ()))
                     if d in members]
            faults.append(f'folders under {level or "."} include each other in a cycle: ' + ', '.join(comp) +
                          '\n    ' + '\n    '.join(shown))
    for folder, stages in sorted(tree.stages.items()):
        faults += stage_faults(tree, folder, stages, level_edges.get(folder, {}), level_example)
    test_stage_ok = {(f, h) for f, h, _ in allowed_test_stages}
    test_stage_seen = set()
    for path, user, inc in test_includes:
        level, a, b = sibling_nodes(parent(path), parent(inc))
        stages = tree.stages.get(level)
        prefix = f'{level}/' if level else ''
        if stages is None or a[len(prefix):] not in stages or b[len(prefix):] not in stages:
            continue
        if stages.index(b[len(prefix):]) > stages.index(a[len(prefix):]):
            if (path, inc) in test_stage_ok:
                test_stage_seen.add((path, inc))
            else:
                faults.append(f'{path} ({user}): test code of {a} includes {inc} of {b}, a later stage (or declare it, '
                              f'with why, in ALLOWED_TEST_STAGE_INCLUDES)')
    for a, b, _ in allowed_back:
        if (a, b) not in back_seen:
            faults.append(f'allowed folder edge {a} -> {b} no longer occurs: remove it from the list')
    for f, h, _ in allowed_undeclared:
        if (f, h) not in undeclared_seen:
            faults.append(f'allowed include {f} -> {h} no longer occurs undeclared: remove it from the list')
    for f, h, _ in allowed_test_stages:
        if (f, h) not in test_stage_seen:
            faults.append(f'allowed test include {f} -> {h} no longer reaches a later stage: remove it from the list')
    return faults, tree


def stage_faults(tree, folder, stages, edges, example):
    """The stage order of one folder: its stages are all its built subfolders,
    and each includes only stages before it."""
    faults = []
    prefix = f'{folder}/' if folder else ''
    here = os.path.join(tree.root, folder)
    built = sorted(d for d in os.listdir(here)
                   if os.path.isfile(os.path.join(here, d, 'CMakeLists.txt')) and not is_build_dir(d))
    for d in built:
        if d not in stages:
            faults.append(f'{prefix}{d}: not among the stages of {folder or "."} (tavric_stages in its CMakeLists.txt)')
    for d in stages:
        if d not in built:
            faults.append(f'{prefix}{d}: a stage of {folder or "."} that is no folder with a CMakeLists.txt')
    rank = {f'{prefix}{d}': i for i, d in enumerate(stages)}
    for src in sorted(edges):
        for dst in sorted(edges[src]):
            if src in rank and dst in rank and rank[dst] > rank[src]:
                faults.append(f'{src} includes {dst}, a later stage ({example[(src, dst)]})')
    return faults


def self_test():
    def make(files):
        root = tempfile.mkdtemp(prefix='check_includes_')
        # The scratch trees go when the self-test ends, passed or failed.
        atexit.register(shutil.rmtree, root, True)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as fh:
                fh.write(text)
        return root

    base = {
        'CMakeLists.txt': 'tavric_add_subdirectories(${CMAKE_CURRENT_SOURCE_DIR})\n',
        'm/low/CMakeLists.txt': 'tavric_library(low)\n',
        'm/low/low.h': '#pragma once\n',
        'm/mid/CMakeLists.txt': 'tavric_library(mid DEPS low)\n',
        'm/mid/mid.h': '#include "m/low/low.h"\n',
        'm/top/CMakeLists.txt': '# uses mid\ntavric_library(top PRIVATE_DEPS mid)\n',
        'm/top/top.cpp': '#include "m/mid/mid.h"\n#include "m/low/low.h"\n#include <vector>\n',
        'm/top/top_test.cpp': '#include "m/top/top.cpp"\n',
    }
    cases = [
        ('a sound tree', {}, []),
        ('an include without a dependency',
         {'m/low/low.cpp': '#include "m/mid/mid.h"\n'},
         ['m/low/low.cpp (low) includes m/mid/mid.h of mid, which it does not depend on',
          'libraries include each other in a cycle: low, mid',
          'folders under m include each other in a cycle: m/low, m/mid']),
        ('a private dependency is not passed on',
         {'m/mid/CMakeLists.txt': 'tavric_library(mid PRIVATE_DEPS low)\n'},
         ['m/top/top.cpp (top) includes m/low/low.h of low, which it does not depend on']),
        ('a test reaches its TEST_DEPS and its library',
         {'m/top/CMakeLists.txt': 'tavric_library(top PRIVATE_DEPS mid TEST_DEPS extra)\n',
          'm/extra/CMakeLists.txt': 'tavric_library(extra)\n', 'm/extra/extra.h': '',
          'm/top/top_test.cpp': '#include "m/top/top.cpp"\n#include "m/extra/extra.h"\n'}, []),
        ('a library test include of an undeclared double',
         {'m/top/top_test.cpp': '#include "m/mid/testing/fake.h"\n', 'm/mid/testing/fake.h': ''}, []),
        ('a cycle declared both ways',
         {'m/low/CMakeLists.txt': 'tavric_library(low DEPS mid)\n', 'm/low/low.cpp': '#include "m/mid/mid.h"\n'},
         ['libraries include each other in a cycle: low, mid', 'folders under m include each other']),
        ('a nested module above its parent\'s users',
         {'m/low/high/CMakeLists.txt': 'tavric_library(high DEPS mid)\n',
          'm/low/high/high.h': '#include "m/mid/mid.h"\n'},
         ['folders under m include each other in a cycle: m/low, m/mid']),
        ('one namespace folder holding two layers, a third between them',
         {'m/model/CMakeLists.txt': 'tavric_library(values DIRS values)\n'
                                    'tavric_library(state DIRS state DEPS cmd)\n',
          'm/model/values/v.h': '', 'm/model/state/s.h': '#include "m/cmd/c.h"\n',
          'm/cmd/CMakeLists.txt': 'tavric_library(cmd DEPS values)\n',
          'm/cmd/c.h': '#include "m/model/values/v.h"\n'},
         ['folders under m include each other in a cycle: m/cmd, m/model']),
        ('one library\'s own folders, and its tests, both ways',
         {'m/top/CMakeLists.txt': 'tavric_library(top DIRS . sub PRIVATE_DEPS mid)\n',
          'm/top/sub/a.h': '#include "m/top/b.h"\n', 'm/top/b.h': '#include "m/top/sub/a.h"\n',
          'm/low/low_test.cpp': '#include "m/top/testing/fake.h"\n', 'm/top/testing/fake.h': '',
          'm/low/CMakeLists.txt': 'tavric_library(low TEST_DEPS top)\n'}, []),
        ('a double in testing/ is test code',
         {'m/low/testing/fake.h': '#include "m/mid/mid.h"\n',
          'm/low/CMakeLists.txt': 'tavric_library(low TEST_DEPS mid)\n'}, []),
        ('a file no library holds', {'loose/x.h': ''}, ['loose/x.h: its folder belongs to no library']),
        ('a source in a folder its library does not list',
         {'m/top/sub/extra.cpp': ''}, ['m/top/sub/extra.cpp: no target compiles it']),
        ('a benchmark\'s own header',
         {'bench/b/CMakeLists.txt': 'tavric_benchmark(b_bench SOURCES b_bench.cpp DEPS low)\n',
          'bench/b/b_bench.cpp': '#include "bench/b/count.h"\n#include "m/low/low.h"\n',
          'bench/b/count.h': '#include "m/low/low.h"\n'}, []),
        ('a program\'s sources and deps',
         {'m/top/tool_main.cpp': '#include "m/low/low.h"\n',
          'm/top/CMakeLists.txt': 'tavric_library(top PRIVATE_DEPS mid)\n'
                                  'tavric_program(tool SOURCES tool_main.cpp DEPS top)\n'},
         ['m/top/tool_main.cpp (tool) includes m/low/low.h of low, which it does not depend on']),
        ('a header-only library beside another in one folder',
         {'m/low/CMakeLists.txt': 'add_library(low_class INTERFACE)\ntavric_library(low DEPS low_class)\n',
          'm/low/class.h': '', 'm/mid/CMakeLists.txt': 'tavric_library(mid DEPS low_class)\n',
          'm/mid/mid.h': '#include "m/low/class.h"\n'},
         ['m/top/top.cpp (top) includes m/low/low.h of low, which it does not depend on']),
        ('stages in order',
         {'CMakeLists.txt': 'tavric_stages(m)\n', 'm/CMakeLists.txt': 'tavric_stages(low mid top)\n'}, []),
        ('a stage that includes a later stage',
         {'CMakeLists.txt': 'tavric_stages(m)\n', 'm/CMakeLists.txt': 'tavric_stages(low top mid)\n'},
         ['m/top includes m/mid, a later stage (m/top/top.cpp -> m/mid/mid.h)']),
        ('a declared include of a later stage, with no cycle',
         {'CMakeLists.txt': 'tavric_stages(m)\n', 'm/CMakeLists.txt': 'tavric_stages(low mid top side)\n',
          'm/side/CMakeLists.txt': 'tavric_library(side)\n', 'm/side/side.h': '',
          'm/low/CMakeLists.txt': 'tavric_library(low DEPS side)\n', 'm/low/low.cpp': '#include "m/side/side.h"\n'},
         ['m/low includes m/side, a later stage (m/low/low.cpp -> m/side/side.h)']),
        ('a folder that is no stage, a stage that is no folder',
         {'CMakeLists.txt': 'tavric_stages(m)\n', 'm/CMakeLists.txt': 'tavric_stages(low mid gone)\n'},
         ['m/top: not among the stages of m', 'm/gone: a stage of m that is no folder']),
        ('a testing library and target_link_libraries',
         {'m/low/CMakeLists.txt': 'tavric_library(low)\nadd_library(low_testing STATIC testing/fake.cpp)\n'
                                  'target_link_libraries(low_testing PUBLIC low PRIVATE mid)\n',
          'm/low/testing/fake.cpp': '#include "m/mid/mid.h"\n#include "m/low/low.h"\n',
          'm/low/testing/fake.h': '#include "m/top/top.h"\n', 'm/top/top.h': ''},
         ['m/low/testing/fake.h (low_testing) includes m/top/top.h of top, which it does not depend on']),
        ('includes by a relative path, in code and in tests',
         {'m/top/top.cpp': '#include "../mid/mid.h"\n#include "./top.h"\n#include "m/top/../low/low.h"\n',
          'm/top/top.h': '', 'm/mid/mid.h': '#include "m/low/low.h"\n#include "extra.h"\n', 'm/mid/extra.h': '',
          'm/top/top_test.cpp': '#include "top.h"\n#include "../gone.h"\n'},
         ['m/top/top.cpp: includes "../mid/mid.h" by a relative path: write it from the repository root '
          '("m/mid/mid.h")', 'm/top/top.cpp: includes "./top.h" by a relative path', 'm/top/top.cpp: includes '
          '"m/top/../low/low.h" by a relative path: write it from the repository root ("m/low/low.h")',
          'm/mid/mid.h: includes "extra.h" by a relative path', 'm/top/top_test.cpp: includes "top.h"',
          'm/top/top_test.cpp: includes "../gone.h" by a relative path: write it from the repository root']),
        ('a relative include is checked as the header it reaches',
         {'m/low/low.cpp': '#include "../mid/mid.h"\n'},
         ['m/low/low.cpp: includes "../mid/mid.h" by a relative path',
          'm/low/low.cpp (low) includes m/mid/mid.h of mid, which it does not depend on',
          'libraries include each other in a cycle: low, mid', 'folders under m include each other in a cycle']),
        ('includes through a macro, in code and in tests',
         {'m/top/top.cpp': '#define TOP_HEADER "m/mid/mid.h"\n#include TOP_HEADER  // the header\n'
                           '#include_next <limits.h>\n',
          'm/top/top_test.cpp': '#  include HEADER_OF(top)\n'},
         ['m/top/top.cpp: includes through a macro (TOP_HEADER)', 'm/top/top_test.cpp: includes through a macro '
          '(HEADER_OF(top))']),
        ('test code that includes a later stage',
         {'CMakeLists.txt': 'tavric_stages(m)\n', 'm/CMakeLists.txt': 'tavric_stages(low mid top)\n',
          'm/low/CMakeLists.txt': 'tavric_library(low TEST_DEPS mid top)\n', 'm/top/top.h': '',
          'm/low/low_test.cpp': '#include "m/top/top.h"\n#include "m/low/low.h"\n',
          'm/low/testing/fake.h': '#include "m/mid/mid.h"\n',
          'm/top/top_test.cpp': '#include "m/low/low.h"\n#include "m/top/top.h"\n'},
         ['m/low/low_test.cpp (low_test): test code of m/low includes m/top/top.h of m/top, a later stage',
          'm/low/testing/fake.h (low_test): test code of m/low includes m/mid/mid.h of m/mid, a later stage']),
    ]
    failures = 0
    for name, change, expected in cases:
        files = dict(base)
        files.update(change)
        faults, _ = check(make(files), [], [], [])
        missing = [e for e in expected if not any(f.startswith(e) for f in faults)]
        extra = [f for f in faults if not any(f.startswith(e) for e in expected)]
        if missing or extra:
            failures += 1
            print(f'self-test: {name}: missing {missing}, unexpected {extra}')

    # The allow-lists: an allowed edge silences its cycle, a stale one fails.
    files = dict(base)
    files.update({'m/low/high/CMakeLists.txt': 'tavric_library(high DEPS mid)\n',
                  'm/low/high/high.h': '#include "m/mid/mid.h"\n'})
    root = make(files)
    if check(root, [('m/low/high', 'm/mid', 'moves when …')], [], [])[0]:
        failures += 1
        print('self-test: an allowed folder edge still fails')
    stale = check(make(base), [('m/low', 'm/mid', 'moves when …')], [('m/a.h', 'm/b.h', '…')], [])[0]
    if len(stale) != 2 or not all('no longer occurs' in f for f in stale):
        failures += 1
        print(f'self-test: stale allow-list entries: {stale}')

    # A test's include of a later stage passes when declared, and only that one;
    # a declared one the tree no longer has fails.
    files = dict(base)
    files.update({'CMakeLists.txt': 'tavric_stages(m)\n', 'm/CMakeLists.txt': 'tavric_stages(low mid top)\n',
                  'm/low/CMakeLists.txt': 'tavric_library(low TEST_DEPS mid top)\n', 'm/top/top.h': '',
                  'm/low/low_test.cpp': '#include "m/top/top.h"\n#include "m/mid/mid.h"\n'})
    root = make(files)
    declared = [('m/low/low_test.cpp', 'm/top/top.h', 'drives the top stage as …')]
    test_runs = [
        ('a declared test include of a later stage', root, declared + [('m/low/low_test.cpp', 'm/mid/mid.h', '…')],
         []),
        ('a test include of a later stage beside a declared one', root, declared,
         ['m/low/low_test.cpp (low_test): test code of m/low includes m/mid/mid.h of m/mid, a later stage']),
        ('a declared test include the tree no longer has', make(base), declared,
         ['allowed test include m/low/low_test.cpp -> m/top/top.h no longer reaches a later stage']),
    ]
    for name, where, allowed, expected in test_runs:
        faults = check(where, [], [], allowed)[0]
        if len(faults) != len(expected) or not all(f.startswith(e) for f, e in zip(faults, expected)):
            failures += 1
            print(f'self-test: {name}: expected {expected}, got {faults}')

    total = len(cases) + len(test_runs) + 2
    print(f'self-test: {total - failures} of {total} cases pass')
    return 0 if failures == 0 else 1


def main(argv):
    if '--self-test' in argv:
        return self_test()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    if '--root' in argv:
        root = argv[argv.index('--root') + 1]
    faults, tree = check(root)
    for f in faults:
        print(f'check_includes: {f}')
    if faults:
        print(f'check_includes: {len(faults)} faults in {len(tree.files)} files')
        return 1
    staged = ''.join(f', {len(s)} stages of {f or "."} in order' for f, s in sorted(tree.stages.items()))
    print(f'check_includes: {len(tree.files)} files, {len(tree.targets)} targets: includes follow the declared '
          f'dependencies, no cycles{staged}')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
