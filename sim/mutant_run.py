#!/usr/bin/env python3
"""Product mutants against the random whole-system runs: each mutant of sim/mutants/ plants one
real fault into a copy of the product source (never into this clone: the copy is `git archive
HEAD` in the work folder), that copy is built with the sanitizers through the compiler cache as
scripts/test.sh builds (one copy, configured once: each mutant's diff goes in, its programs are
built and kept in WORK/NAME/bin, the diff comes out again), and the seeds that reach the mutant's
state are played with THIS clone's checks (sim/chaos.py) against the mutant's programs.
A mutant that survives every seed of its state shows a hole in the checks: mend the check, not
the mutant.

  mutant_run.py [NAME ...] [--list] [--seeds-of NAME] [--check] [--baseline] [--at-once N]
                [--work DIR] [--all-seeds] [--keep]

A mutant file (sim/mutants/NAME.mut): header lines, then the unified diff against the clone's
root (as `git diff` writes it):
  name: NAME
  promise: what the product promises that this edit breaks
  seeds: 12, 345            a fixed list chosen by a finder, or
  reach: EXPR               a Python expression over the generated plan `p` (chaos.Plan, with the
                            helpers `has(TEXT)`: a scenario line starts with TEXT, `grep(TEXT)`:
                            a scenario line holds TEXT, and
                            `tag(KIND[, WHAT])`: a line tagged (KIND, WHAT)), resolved to seeds by
                            generating plans unplayed
  count: N                  how many seeds the reach takes (default 3)
  from: N                   the first seed the reach tries (default 1)
  diff:
  diff --git a/... b/...
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLONE = os.path.dirname(HERE)
CATALOGUE = os.path.join(HERE, "mutants")
TARGETS = ["recorder", "net_peer", "net_zlx", "net_zlx4", "net_tramo"]
BUILD_SUB = "build/address-undefined"
REACH_TRIES = 4000   # plans generated at most to find a reach's seeds
SEED_HOURS = 1.0     # a seed still running after this is ended and said (a hang, not a verdict)


class Mutant:
    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)[:-4]
        self.promise, self.seeds, self.reach, self.count, self.start = "", None, None, 3, 1
        with open(path) as f:
            text = f.read()
        head, sep, self.diff = text.partition("\ndiff:\n")
        if not sep or "diff --git " not in self.diff:
            raise SystemExit("%s: no diff (a line \"diff:\" and then the diff)" % path)
        for line in head.splitlines():
            key, _, value = line.partition(":")
            key, value = key.strip(), value.strip()
            if key == "name":
                if value != self.name:
                    raise SystemExit("%s: named %r, the file says %r" % (path, self.name, value))
            elif key == "promise":
                self.promise = value
            elif key == "seeds":
                self.seeds = [int(x) for x in re.split(r"[ ,]+", value) if x]
            elif key == "reach":
                self.reach = value
            elif key == "count":
                self.count = int(value)
            elif key == "from":
                self.start = int(value)
            elif key and not key.startswith("#"):
                raise SystemExit("%s: unknown header %r" % (path, key))
        if not self.promise or (self.seeds is None) == (self.reach is None):
            raise SystemExit("%s: needs a promise and either seeds or a reach" % path)


def catalogue(names=None):
    every = [Mutant(os.path.join(CATALOGUE, n)) for n in sorted(os.listdir(CATALOGUE)) if n.endswith(".mut")]
    if not names:
        return every
    by = {m.name: m for m in every}
    missing = [n for n in names if n not in by]
    if missing:
        raise SystemExit("no such mutant: %s (--list names them)" % ", ".join(missing))
    return [by[n] for n in names]


def reached(m):
    """The seeds of M: its list, or the first COUNT from FROM whose generated plan its reach holds
    (generated only: nothing played)."""
    if m.seeds is not None:
        return m.seeds
    sys.path.insert(0, HERE)
    import chaos  # noqa: E402 (the clone's generator: the seeds its checks will play)
    out = []
    for seed in range(m.start, m.start + REACH_TRIES):
        p = chaos.generate(seed)
        texts = [t for t, _, _ in p.lines]
        env = {"p": p, "has": lambda s, texts=texts: any(t.startswith(s) for t in texts),
               "grep": lambda s, texts=texts: any(s in t for t in texts),
               "tag": lambda k, what=None, p=p: any(tg and tg[0] == k and (what is None or tg[1] == what)
                                                    for _, _, tg in p.lines), "re": re}
        if eval(m.reach, env):  # noqa: S307 (the catalogue's own expressions)
            out.append(seed)
            if len(out) >= m.count:
                break
    if not out:
        raise SystemExit("%s: no seed from %d reaches %s" % (m.name, m.start, m.reach))
    return out


def applies(m, tree):
    """None when M's diff applies to TREE, else git apply's complaint."""
    return git_apply(m.diff, tree, "--check")


def git_apply(diff, tree, *flags):
    """None when DIFF applied to TREE (reversed with -R), else git apply's complaint."""
    r = subprocess.run(["git", "apply"] + list(flags) + ["-"], input=diff, text=True, cwd=tree,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return None if r.returncode == 0 else r.stdout.strip()


class Builder:
    """One copy of the clone's committed source outside the clone (WORK/src), configured and built
    with the sanitizers through the compiler cache as scripts/test.sh builds. Each mutant's diff is
    applied to it, the programs rebuilt (the mutated files compiled, the programs linked again),
    copied to WORK/NAME/bin, and the diff taken back out: a copy and a configure per mutant would
    cost minutes each."""

    def __init__(self, work, jobs):
        self.work, self.jobs = work, jobs
        self.src = os.path.join(work, "src")
        self.out = os.path.join(self.src, BUILD_SUB)
        self.env = dict(os.environ, CCACHE_DIR=os.environ.get("CCACHE_DIR", os.path.expanduser("~/.cache/ccache")),
                        CCACHE_BASEDIR=os.path.realpath(self.src) if os.path.isdir(self.src) else self.src,
                        CCACHE_NOHASHDIR="1")
        self.ready = False

    def fresh(self, log):
        shutil.rmtree(self.src, ignore_errors=True)
        os.makedirs(self.src)
        archive = subprocess.Popen(["git", "archive", "HEAD"], cwd=CLONE, stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", self.src], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise RuntimeError("git archive failed")
        self.env["CCACHE_BASEDIR"] = os.path.realpath(self.src)
        flags = "-O1 -g1 -DNDEBUG"
        launcher = "ccache" if shutil.which("ccache") else ""
        with open(log, "a") as f:
            subprocess.run(["cmake", "-S", ".", "-B", BUILD_SUB, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                            "-DDR_SANITIZE=address,undefined", "-DDR_TEST_EACH_CASE=OFF", "-DDR_WERROR=ON",
                            "-DDR_TEST_UNITY=16", "-DDR_BUILD_TOOLS=ON", "-DCMAKE_C_COMPILER_LAUNCHER=" + launcher,
                            "-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher, "-DCMAKE_C_FLAGS_RELWITHDEBINFO=" + flags,
                            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=" + flags], cwd=self.src, env=self.env, stdout=f,
                           stderr=subprocess.STDOUT, check=True)
        self.ready = True

    def make(self, log):
        with open(log, "a") as f:
            r = subprocess.run(["cmake", "--build", BUILD_SUB, "-j%d" % self.jobs, "--target"] + TARGETS,
                               cwd=self.src, env=self.env, stdout=f, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise RuntimeError("the build failed (%s)" % log)

    def build(self, m, log):
        """M's programs in WORK/M/bin (the build folder's layout); raises on a diff that no longer
        applies or a failed build."""
        open(log, "w").close()
        if not self.ready:
            self.fresh(log)
        shutil.rmtree(os.path.join(self.work, m.name), ignore_errors=True)
        applied = False
        try:
            if m.diff.strip():
                why = git_apply(m.diff, self.src)
                if why:
                    raise RuntimeError("the diff no longer applies: " + why)
                applied = True
            self.make(log)
            bdir = os.path.join(self.work, m.name, "bin")
            for rel in ("recorder/recorder", "sim/net_peer", "net_zlx/net_zlx", "net_zlx4/net_zlx4",
                        "net_tramo/net_tramo"):
                os.makedirs(os.path.dirname(os.path.join(bdir, rel)), exist_ok=True)
                shutil.copy2(os.path.join(self.out, rel), os.path.join(bdir, rel))
            shutil.copytree(os.path.join(self.out, "sim/sound"), os.path.join(bdir, "sim/sound"))
            return bdir
        finally:
            if applied and git_apply(m.diff, self.src, "-R"):
                self.ready = False  # the next mutant starts from a fresh copy


def first_failure(out):
    """The first failing check of a chaos run's output: (check, what)."""
    for line in out.splitlines():
        m = re.match(r"FAILED (\S+): (.*)$", line)
        if m:
            return m.group(1), m.group(2)
    return None


def play(m, seed, bdir, work, keep):
    """Seed SEED with the clone's checks against the programs in BDIR: ("killed", check, line),
    ("survived", "", the verdict line) or ("error", "", what went wrong)."""
    seeds_dir = os.path.join(work, m.name, "seeds")
    os.makedirs(seeds_dir, exist_ok=True)
    log = os.path.join(seeds_dir, "seed-%d.out" % seed)
    cmd = [sys.executable, os.path.join(HERE, "chaos.py"), "--recorder", os.path.join(bdir, "recorder/recorder"),
           "--peer", os.path.join(bdir, "sim/net_peer"), "--build", bdir, "--seed", str(seed),
           "--keep", seeds_dir]
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    with open(log, "w") as f:
        try:
            r = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, env=env, timeout=SEED_HOURS * 3600)
            rc = r.returncode
        except subprocess.TimeoutExpired:
            rc = None
    with open(log, errors="replace") as f:
        out = f.read()
    kept = os.path.join(seeds_dir, "seed-%d" % seed)
    if rc is None:
        return "error", "", "still running after %.1f h (%s)" % (SEED_HOURS, log)
    fail = first_failure(out)
    if rc != 0 and fail:
        return "killed", fail[0], fail[1]
    if rc != 0:
        tail = [l for l in out.splitlines() if l.strip()][-1:] or ["no output"]
        return "error", "", "chaos.py returned %d: %s (%s)" % (rc, tail[0][:200], log)
    if not keep:
        shutil.rmtree(kept, ignore_errors=True)
    verdict = next((l for l in out.splitlines() if "every check held" in l), "")
    return "survived", "", verdict


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("names", nargs="*", help="the mutants to play (default: every one)")
    ap.add_argument("--list", action="store_true", help="name each mutant, its promise and its seeds")
    ap.add_argument("--check", action="store_true", help="only check that every diff applies to this clone")
    ap.add_argument("--baseline", action="store_true",
                    help="also play the chosen mutants' seeds on an unmutated copy (a seed that fails there "
                         "kills nothing)")
    ap.add_argument("--at-once", type=int, default=int(os.environ.get("MUTANT_SEEDS_AT_ONCE", "4")),
                    help="seeds playing at once (default 4)")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "3")), help="compile jobs (default 3)")
    ap.add_argument("--work", default=os.environ.get("MUTANT_WORK", "/dev/shm/dr-mutants"
                                                      if os.path.isdir("/dev/shm") else "/tmp/dr-mutants"),
                    help="the copies, their builds and the seeds' folders (outside the clone)")
    ap.add_argument("--all-seeds", action="store_true",
                    help="play every seed of a mutant (default: stop at the first that kills it)")
    ap.add_argument("--keep", action="store_true", help="keep the folders of seeds that held too")
    ap.add_argument("--results", help="a file the table's rows are added to as they come (the seeds it holds "
                                      "already are not played again)")
    args = ap.parse_args()
    muts = catalogue(args.names)
    if args.check:
        bad = [(m.name, why) for m in muts for why in [applies(m, CLONE)] if why]
        for m in muts:
            # The reach must still name seeds with the generator as it is now.
            try:
                reached(m)
            except (SystemExit, Exception) as e:  # noqa: BLE001 (any failure of the expression is said)
                bad.append((m.name, "its reach: %s" % e))
        for name, why in bad:
            print("%s: %s" % (name, why))
        print("%d mutant(s), %d no longer apply or reach no seed" % (len(muts), len(bad)))
        return 1 if bad else 0
    seeds = {m.name: reached(m) for m in muts}
    if args.list:
        for m in muts:
            print("%-28s %s\n%28s seeds %s%s" % (m.name, m.promise, "", ",".join(map(str, seeds[m.name])),
                                                 " (reach: %s)" % m.reach if m.reach else ""))
        return 0
    work = os.path.abspath(args.work)
    if os.path.realpath(work).startswith(os.path.realpath(CLONE) + os.sep):
        raise SystemExit("the work folder must be outside the clone")
    os.makedirs(work, exist_ok=True)
    for m in muts:
        why = applies(m, CLONE)
        if why:
            raise SystemExit("%s: the diff no longer applies to this clone:\n%s" % (m.name, why))
    if args.baseline:
        base = Mutant.__new__(Mutant)
        base.name, base.promise, base.diff = "baseline", "(no mutation)", ""
        base.seeds, base.reach = sorted({s for v in seeds.values() for s in v}), None
        seeds["baseline"] = base.seeds
        muts = [base] + muts

    lock = threading.Lock()
    rows = {m.name: [] for m in muts}       # (seed, verdict, check, what)
    killed = set()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.at_once))
    futures = []

    def note(m, seed, verdict, check, what):
        with lock:
            rows[m.name].append((seed, verdict, check, what))
            if verdict == "killed" and m.name != "baseline":
                killed.add(m.name)
            line = "%s\tseed %d\t%s\t%s\t%s" % (m.name, seed, verdict, check, what.replace("\t", " "))
            print(line, flush=True)
            if args.results:
                with open(args.results, "a") as f:
                    f.write(line + "\n")

    def one(m, seed, bdir):
        with lock:
            if m.name in killed and not args.all_seeds:
                return
        t0 = time.time()
        verdict, check, what = play(m, seed, bdir, work, args.keep)
        note(m, seed, verdict, check, what + " [%.0f s]" % (time.time() - t0))

    # The builds one after another (the compiler jobs bounded), each mutant's seeds queued as soon
    # as its programs are there.
    # A results file already holding rows (an earlier run that was stopped): its seeds are not
    # played again.
    done = set()
    if args.results and os.path.exists(args.results):
        with open(args.results) as f:
            for line in f:
                cells = line.rstrip("\n").split("\t")
                if len(cells) >= 5 and cells[1].startswith("seed ") and cells[2] in ("killed", "survived") and \
                        cells[0] in rows:
                    seed = int(cells[1][5:])
                    rows[cells[0]].append((seed, cells[2], cells[3], cells[4]))
                    done.add((cells[0], seed))
                    if cells[2] == "killed" and cells[0] != "baseline":
                        killed.add(cells[0])
    builder = Builder(work, args.jobs)
    for m in muts:
        todo = [s for s in seeds[m.name] if (m.name, s) not in done]
        if not todo or (m.name in killed and not args.all_seeds):
            print("%s: its seeds were played already (%s)" % (m.name, args.results), flush=True)
            continue
        t0 = time.time()
        try:
            bdir = builder.build(m, os.path.join(work, m.name + ".build.log"))
        except (RuntimeError, subprocess.CalledProcessError) as e:
            note(m, 0, "error", "", "not built: %s" % e)
            continue
        print("%s: built in %.0f s; seeds %s" % (m.name, time.time() - t0, ",".join(map(str, seeds[m.name]))),
              flush=True)
        for seed in todo:
            futures.append(pool.submit(one, m, seed, bdir))
    for f in futures:
        f.result()
    pool.shutdown()

    print()
    print("%-28s %-24s %-9s %s" % ("mutant", "seeds played", "verdict", "by (first failing check)"))
    survivors = 0
    for m in muts:
        r = sorted(rows[m.name])
        played = ",".join(str(s) for s, v, _, _ in r if v in ("killed", "survived"))
        kills = [(s, c, w) for s, v, c, w in r if v == "killed"]
        errors = [(s, w) for s, v, _, w in r if v == "error"]
        if kills:
            verdict, by = "killed", "%s (seed %d): %s" % (kills[0][1], kills[0][0], kills[0][2][:160])
        elif errors:
            verdict, by = "error", "seed %d: %s" % errors[0]
        else:
            verdict, by = "survived", ""
            survivors += m.name != "baseline"
        print("%-28s %-24s %-9s %s" % (m.name, played or "-", verdict, by))
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
