#!/usr/bin/env python3
"""The programs of the sim build refuse a DR_ROOT that board-sim did not prepare, or none.

Run as a new user might: DR_ROOT names a folder that does not exist, or an existing folder of
their own (say their home, with a tmp/system of its own). Each run must end with a non-zero
status and a message naming DR_ROOT, before anything in the folder is changed. Without DR_ROOT
a program would work on the host's own /tmp and /mnt: it must refuse as well.

    root_refusal_test.py <recorder> [<network program> ...]
"""
import os
import shutil
import subprocess
import sys
import tempfile


def tree(path):
    out = []
    for d, dirs, files in os.walk(path):
        for n in sorted(dirs + files):
            out.append(os.path.relpath(os.path.join(d, n), path))
    return sorted(out)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    programs = [os.path.abspath(p) for p in sys.argv[1:]]
    base = tempfile.mkdtemp(prefix="dr_refuse_")
    failures = []
    try:
        home = os.path.join(base, "home")
        os.makedirs(os.path.join(home, "tmp", "system"))
        with open(os.path.join(home, "tmp", "system", "mine.txt"), "w") as f:
            f.write("not the recorder's\n")
        before = tree(home)
        missing = os.path.join(base, "missing")
        for program in programs:
            name = os.path.basename(program)
            for root, says in [(missing, "is not an existing folder"), (home, "is not a board root"),
                               (None, "DR_ROOT is not set")]:
                env = dict(os.environ)
                env.pop("DR_ROOT", None)
                if root is not None:
                    env["DR_ROOT"] = root
                p = subprocess.run([program], env=env, cwd=base, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=60)
                if p.returncode == 0:
                    failures.append("%s, %s: status 0" % (name, root))
                named = root is None or ("DR_ROOT=%s " % root) in p.stderr
                if not named or says not in p.stderr:
                    failures.append("%s, %s: message does not name DR_ROOT and the reason: %r" %
                                    (name, root, p.stderr))
        if tree(home) != before:
            failures.append("the folder changed: %s -> %s" % (before, tree(home)))
        if os.path.lexists(missing):
            failures.append("the missing root was created")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print("root refusal: %s" % ("failed" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
