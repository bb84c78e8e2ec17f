#!/usr/bin/env python3
"""Checks the direction of the libraries' dependencies.

    scripts/check_layers.py BUILD_DIR      the link graph of a configured build (cmake --graphviz)
    scripts/check_layers.py --self-test    the rules against a planted upward link and a cycle

Each library has a layer; a library may link only libraries of lower layers (the recorder's
from the ground up: state, storage, runtime, record, media and sensors, events, netlink, shell).
A lower library reaches an upper one only through a service table that the upper one installs at
start-up, never by linking it. The network programs and their library link no recorder library.
Also checks the quoted #include lines of each library's sources (tests, benchmarks and fuzz
entries aside) against the folders the library may use. Exit status 1 on any breach.
"""
import os
import re
import subprocess
import sys
import tempfile

# Library -> layer. Libraries of one layer are siblings: neither links the other.
LAYERS = {
    'dr_board': 0,
    'dr_testing': 1,
    'dr_common': 1,
    'dr_pipeline': 2,
    # the network programs
    'dr_netlib': 5,
    'dr_driving_alg': 5,
    'dr_zlx': 6,
    'dr_zlx4': 6,
    'dr_tramo': 6,
    'net_zlx': 7,
    'net_zlx4': 7,
    'net_tramo': 7,
    # the recorder
    'dr_state': 10,
    'dr_storage': 11,
    'dr_runtime': 12,
    'dr_record': 13,
    'dr_media': 14,
    'dr_sensors': 14,
    'dr_events': 15,
    'dr_netlink': 16,
    'dr_shell': 17,
    'dr_recorder_main': 18,
    'recorder': 19,
}
# Folder of each library (for the #include check); a header is placed by the folder it is in.
FOLDERS = {
    'board': 'dr_board',
    'board/testing': 'dr_testing',
    'app/include': 'dr_common',
    'app/lib': 'dr_common',
    'app/lib/pipeline': 'dr_pipeline',
    'netlib': 'dr_netlib',
    'netlib/testing': 'dr_netlib',
    'net_zlx/driving_alg': 'dr_driving_alg',
    'net_zlx': 'dr_zlx',
    'net_zlx4': 'dr_zlx4',
    'net_tramo': 'dr_tramo',
    'recorder/state': 'dr_state',
    'recorder/storage': 'dr_storage',
    'recorder/runtime': 'dr_runtime',
    'recorder/record': 'dr_record',
    'recorder/media': 'dr_media',
    'recorder/sensors': 'dr_sensors',
    'recorder/events': 'dr_events',
    'recorder/netlink': 'dr_netlink',
    'recorder/shell': 'dr_shell',
}
# Test executables that link an upper library on purpose: the shell's tests drive the main
# module, the sensors' tests run the G-sensor thread with the event detection's strategies, and
# the network library's and fleet client's tests read back what the recorder's writer of
# net_config.ini wrote.
TEST_LINKS = {
    ('dr_shell_tests', 'dr_recorder_main'),
    ('dr_sensors_tests', 'dr_events'),
    ('dr_netlib_tests', 'dr_netlink'),
    ('dr_zlx_tests', 'dr_netlink'),
}
# The main module's sources live in the shell's folder.
MAIN_SOURCES = {'startup.cpp', 'main_loop.cpp', 'shutdown.cpp', 'button_thread.cpp', 'led_pattern.cpp',
                'state_monitor.cpp', 'force_unmount.cpp', 'boot_phase.cpp'}
# Upward links tolerated while they are being cut (each by a service table or a move of the code
# it uses): none is left; never add to it.
PENDING = set()
# Upward includes still to be cut where the library does not link the owner of the header.
PENDING_INCLUDES = set()
# The cycles the pending links close, each from its first library by name. Any other cycle fails,
# as does an entry here that is no longer a cycle.
KNOWN_CYCLES = set()


def breaches(edges, pending=PENDING, known_cycles=KNOWN_CYCLES):
    """Upward or sibling links, and cycles, among the placed libraries; edges: set of (a, b)."""
    out = []
    unplaced = set()
    for a, b in sorted(edges):
        if a.endswith('_tests'):
            lib = a[:-len('_tests')]
            if (lib in LAYERS and b in LAYERS and b != 'dr_testing' and LAYERS[b] > LAYERS[lib]
                    and (a, b) not in TEST_LINKS):
                out.append(f'{a} links {b}, a library above its own')
            continue
        if a not in LAYERS:
            if a.startswith('dr_') and not a.endswith(('_bench', '_fuzz')):
                unplaced.add(a)
            continue
        if b not in LAYERS:
            if b.startswith('dr_'):
                unplaced.add(b)
            continue
        if LAYERS[b] >= LAYERS[a] and (a, b) not in pending:
            kind = 'a sibling' if LAYERS[b] == LAYERS[a] else 'a library above it'
            out.append(f'{a} links {b}, {kind}')
    for name in sorted(unplaced):
        out.append(f'{name} has no layer (add it to LAYERS in scripts/check_layers.py)')
    for a, b in sorted(pending - edges):
        out.append(f'pending link {a} -> {b} is gone (remove it from PENDING)')
    # Every simple cycle among the libraries, pending links included, each once from its first
    # library by name (the search from a library passes only through libraries after it).
    graph = {}
    for a, b in edges:
        if a in LAYERS and b in LAYERS:
            graph.setdefault(a, set()).add(b)
    cycles = set()

    def visit(start, path):
        for m in sorted(graph.get(path[-1], ())):
            if m == start:
                cycles.add(' -> '.join(path))
            elif m > start and m not in path:
                visit(start, path + [m])

    for n in sorted(graph):
        visit(n, [n])
    for c in sorted(cycles - known_cycles):
        out.append('cycle: ' + c)
    for c in sorted(known_cycles - cycles):
        out.append(f'known cycle {c} is gone (remove it from KNOWN_CYCLES)')
    return out


def graph_edges(build):
    """Direct link dependencies of every target, from cmake --graphviz on the build folder."""
    out_dir = os.path.join(build, 'layers')
    os.makedirs(out_dir, exist_ok=True)
    dot = os.path.join(out_dir, 'links.dot')
    subprocess.run(['cmake', f'--graphviz={dot}', build], check=True, stdout=subprocess.DEVNULL)
    names = {}
    edges = set()
    with open(dot) as f:
        for line in f:
            m = re.match(r'\s*"(node\d+)" \[ label = "([^"]+)"', line)
            if m:
                names[m.group(1)] = m.group(2)
                continue
            m = re.match(r'\s*"(node\d+)" -> "(node\d+)"', line)
            if m:
                edges.add((m.group(1), m.group(2)))
    return {(names[a], names[b]) for a, b in edges}


def include_breaches(root, pending=PENDING | PENDING_INCLUDES, pending_includes=PENDING_INCLUDES):
    """Quoted includes of a library's sources that name a header of a library it may not use."""
    def folder_of(rel):
        parts = rel.split('/')
        for n in (3, 2, 1):
            key = '/'.join(parts[:n])
            if key in FOLDERS and len(parts) > n:
                return key
        return None

    header_lib = {}
    sources = []
    for top in ('board', 'app', 'netlib', 'net_zlx', 'net_zlx4', 'net_tramo', 'recorder'):
        for d, dirs, files in os.walk(os.path.join(root, top)):
            for f in files:
                rel = os.path.relpath(os.path.join(d, f), root)
                folder = folder_of(rel)
                if folder is None:
                    continue
                sub = rel[len(folder) + 1:]
                private = sub.split('/')[0] in ('tests', 'bench', 'fuzz', 'alsa_sim')
                if f.endswith('.h') and not private:
                    header_lib.setdefault(f, set()).add(FOLDERS[folder])
                if f.endswith(('.h', '.cpp')) and not private:
                    lib = FOLDERS[folder]
                    if folder == 'recorder/shell' and f in MAIN_SOURCES:
                        lib = 'dr_recorder_main'
                    sources.append((rel, lib))
    out = []
    seen = set()
    for rel, lib in sources:
        with open(os.path.join(root, rel), errors='replace') as f:
            for line in f:
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                owners = header_lib.get(os.path.basename(m.group(1)), set())
                if not owners or lib in owners or (lib == 'dr_recorder_main' and 'dr_shell' in owners):
                    continue
                seen.update((lib, o) for o in owners)
                if all(LAYERS[o] >= LAYERS[lib] and (lib, o) not in pending for o in owners):
                    out.append(f'{rel} includes {m.group(1)} of {"/".join(sorted(owners))}')
    for a, b in sorted(pending_includes - seen):
        out.append(f'pending include {a} -> {b} is gone (remove it from PENDING_INCLUDES)')
    return out


def self_test():
    clean = {('dr_record', 'dr_storage'), ('dr_storage', 'dr_state'), ('dr_shell', 'dr_netlink'),
             ('dr_netlib', 'dr_common'), ('dr_shell_tests', 'dr_recorder_main'), ('dr_record', 'GTest::gtest'),
             ('net_zlx', 'dr_zlx'), ('dr_zlx', 'dr_netlib')}

    def check(edges, pending=frozenset(), known=frozenset()):
        return breaches(edges, pending, set(known))

    assert check(clean) == [], check(clean)
    up = check(clean | {('dr_storage', 'dr_shell')})
    assert any('dr_storage links dr_shell' in b for b in up), up
    cyc = check(clean | {('dr_state', 'dr_record')})
    assert any(b.startswith('cycle:') for b in cyc), cyc
    assert check(clean | {('dr_netlib', 'dr_state')}), 'network library on a recorder library'
    assert check(clean | {('net_tramo', 'dr_record')}), 'network program on a recorder library'
    assert check(clean | {('dr_media', 'dr_sensors')}), 'siblings'
    assert check(clean | {('dr_new', 'dr_state')}), 'unplaced library'
    assert check(clean | {('dr_state_tests', 'dr_shell')}), 'a test linking upward'
    # A pending link holds its line only while it exists, and a cycle through it fails unless known.
    pend = {('dr_media', 'dr_shell')}
    held = clean | pend
    assert check(held, pend) == [], check(held, pend)
    assert any('is gone' in b for b in check(clean, pend)), 'stale pending link'
    back = held | {('dr_shell', 'dr_media')}
    assert any(b == 'cycle: dr_media -> dr_shell' for b in check(back, pend)), check(back, pend)
    assert check(back, pend, {'dr_media -> dr_shell'}) == [], check(back, pend, {'dr_media -> dr_shell'})
    assert any('is gone' in b for b in check(held, pend, {'dr_media -> dr_shell'})), 'stale known cycle'
    # An include-only exception holds while such an include exists.
    with tempfile.TemporaryDirectory() as root:
        for rel, text in (('recorder/netlink/ipc.h', ''), ('recorder/record/a.cpp', '#include "ipc.h"\n')):
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), 'w') as f:
                f.write(text)
        inc = {('dr_record', 'dr_netlink')}
        assert include_breaches(root, set(), set()), 'upward include'
        assert include_breaches(root, inc, inc) == [], include_breaches(root, inc, inc)
        os.remove(os.path.join(root, 'recorder/record/a.cpp'))
        assert any('is gone' in b for b in include_breaches(root, inc, inc)), 'stale pending include'
    print('check_layers: self-test passed')


def main():
    if len(sys.argv) == 2 and sys.argv[1] == '--self-test':
        self_test()
        return 0
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = breaches(graph_edges(sys.argv[1])) + include_breaches(root)
    for b in found:
        print('check_layers: ' + b, file=sys.stderr)
    if found:
        return 1
    print(f'check_layers: no upward link and no cycle beyond the {len(PENDING)} pending links'
          f' and their {len(KNOWN_CYCLES)} known cycles')
    return 0


if __name__ == '__main__':
    sys.exit(main())
