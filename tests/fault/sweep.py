#!/usr/bin/env python3
"""Fault and kill sweeps through the real kivora-engine.

For each system call the transfer and the log use, a failure (or SIGKILL) is
injected at its 1st, 2nd, ... Nth call with strace until the run no longer
reaches that call. After every injected run the invariants must hold; in move
mode an undo, straight away and without any rerun, must put back every file
that left its source; then a clean run must complete the work, and in move
mode an undo must put every original back where it was.

Each sweep (one system call, one injection, copy or move, one disk) runs in a
folder and a HOME of its own, so that sweeps run side by side: SWEEP_JOBS of
them at once (twice the processor count by default; strace keeps each run
waiting on the tracer as much as on the processor).

usage: sweep.py ENGINE [--quick]
"""

import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import invariants as inv  # noqa: E402

FAULTS = [
    ("openat", "ENOSPC"), ("openat", "EIO"),
    ("write", "ENOSPC"), ("write", "EDQUOT"), ("write", "EIO"),
    ("read", "EIO"), ("pread64", "EIO"), ("getdents64", "EIO"), ("newfstatat", "EIO"),
    ("fsync", "EIO"), ("fsync", "ENOSPC"),
    ("renameat2", "ENOSPC"), ("renameat2", "EIO"), ("renameat2", "EXDEV"),
    # A small copy's partial file has no name: it gets the final one by a link.
    ("linkat", "ENOSPC"), ("linkat", "EIO"), ("linkat", "EEXIST"),
    ("unlink", "EIO"), ("unlinkat", "EIO"),
    ("mkdir", "ENOSPC"), ("mkdirat", "ENOSPC"),
    ("copy_file_range", "ENOSPC"), ("copy_file_range", "EIO"),
    ("ioctl", "EIO"),
    # The batch's flushes: the log's rows, the file system under the copies,
    # and each copy's own write errors.
    ("fdatasync", "EIO"), ("fdatasync", "ENOSPC"), ("syncfs", "EIO"), ("syncfs", "ENOSPC"),
    ("sync_file_range", "EIO"),
]
KILLS = ["openat", "write", "fsync", "renameat2", "linkat", "copy_file_range", "unlink", "unlinkat",
         "mkdir", "syncfs"]
# The look at a source, by its path, just before a move removes it (a stat,
# newfstatat with glibc): only the calls naming a source are counted and hit,
# so that every such look of the run is reached. ENOENT is a source that
# seems gone although it stands.
RECHECKS = [("newfstatat", "error=EIO"), ("newfstatat", "error=ENOENT"),
            ("newfstatat", "signal=KILL")]


def path_filter(originals):
    """strace options that keep only the system calls naming a source file."""
    out = []
    for p in sorted(originals):
        out += ["-P", str(p)]
    return out


def count_calls(engine, args, syscall, only=(), env=None):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", *only, "-e", f"trace={syscall}", "-o", out.name,
                        str(engine)] + [str(a) for a in args] + inv.BATCH, capture_output=True,
                       timeout=60, env=env)
        return sum(1 for line in open(out.name, errors="replace") if syscall in line)


class Sweep:
    def __init__(self, engine, work, dest_root):
        self.engine = engine
        self.work = Path(work)
        self.dest_root = Path(dest_root)
        self.runs = 0
        self.failures = []
        # The user's record of moves lives in HOME: one per sweep, so that
        # sweeps running side by side never share it.
        home = self.work / "home"
        home.mkdir(parents=True, exist_ok=True)
        self.env = dict(os.environ, HOME=str(home))

    def run(self, args, strace=None):
        self.runs += 1
        return inv.run_engine(self.engine, args, strace=strace, env=self.env)

    def fresh(self):
        inv.reset(self.work / "src")
        dest = self.dest_root / "Sorted"
        if dest.exists():
            inv.shutil.rmtree(dest)
        sources = inv.make_corpus(self.work / "src")
        return sources, dest, inv.snapshot(sources)

    def args(self, sources, dest, move):
        a = ["--source", *sources, "--dest", dest, "--no-place"]
        return a + (["--move"] if move else [])

    def undo_at_once(self, label, dest, originals):
        """Whatever the injected run did, the log knows every file that left
        its source: an undo puts each back with its content."""
        if (Path(dest) / inv.LOG).exists():
            r = self.run(["--dest", dest, "--undo"])
            # A kill before the header was written leaves an empty log.
            if r.returncode != 0 and b"The log is empty." not in r.stderr:
                self.fail(label, [f"undo failed: {r.stderr.decode(errors='replace')}"])
                return
        problems = [f"not back at its source: {p}" for p, h in originals.items()
                    if not (p.exists() and inv.digest(p) == h)]
        self.fail(label, problems)

    def complete_and_undo(self, label, sources, dest, originals, move):
        """A clean run must finish the work; in move mode an undo restores every
        original."""
        r = self.run(self.args(sources, dest, move))
        if r.returncode != 0:
            self.fail(label, [f"clean re-run failed: {r.stderr.decode(errors='replace')}"])
            return
        problems = inv.check(originals, dest, copy_mode=not move)
        placed = set()
        for dirpath, _, names in os.walk(dest):
            for n in names:
                if n != inv.LOG:
                    placed.add(inv.digest(Path(dirpath) / n))
        # A companion whose media file was placed by the interrupted run while
        # it stayed (a kill between their two names) has no media file beside
        # it any more: it stays at its source, which the invariants allow.
        missing = [str(p) for p, h in originals.items() if h not in placed
                   and not (inv.is_companion(p) and p.exists())]
        if missing:
            problems.append(f"re-run left originals unplaced: {missing}")
        if move:
            r = self.run(["--dest", dest, "--undo"])
            for p, h in originals.items():
                if not (p.exists() and inv.digest(p) == h):
                    problems.append(f"undo did not restore {p}")
        self.fail(label, problems)

    def fail(self, label, problems):
        if problems:
            self.failures.append((label, problems))
            print(f"FAIL {label}: {problems[:3]}", flush=True)

    def calls(self, syscall, move, sources_only=False):
        """How many times a clean run makes `syscall` (with `sources_only`,
        only the calls that name a source file)."""
        sources, dest, originals = self.fresh()
        only = path_filter(originals) if sources_only else []
        return count_calls(self.engine, self.args(sources, dest, move), syscall, only, self.env)

    def sweep(self, syscall, inject, move, points, sources_only=False):
        """Injects at each of the calls numbered in `points`, on a fresh tree."""
        for n in points:
            sources, dest, originals = self.fresh()
            only = path_filter(originals) if sources_only else []
            label = f"{'move' if move else 'copy'} {syscall}:{inject}:when={n}"
            if sources_only:
                label += " (source paths)"
            # Only the call hit is traced: with --seccomp-bpf every other
            # call runs without stopping for the tracer.
            self.run(self.args(sources, dest, move),
                     strace=[*only, "-e", f"trace={syscall}",
                             "-e", f"inject={syscall}:{inject}:when={n}"])
            killed = "signal=KILL" in inject
            self.fail(label, inv.check(originals, dest, copy_mode=not move, allow_partials=killed))
            if move:
                self.undo_at_once(label + " then undo", dest, originals)
            self.complete_and_undo(label + " then clean run", sources, dest, originals, move)


def sweeps(stride):
    """Every sweep of one disk: (system call, injection, move, stride, sources only)."""
    out = []
    for move in (False, True):
        out += [(syscall, f"error={errno}", move, stride, False) for syscall, errno in FAULTS]
        out += [(syscall, "signal=KILL", move, stride, False) for syscall in KILLS]
        if move:
            out += [(syscall, inject, move, 1, True) for syscall, inject in RECHECKS]
    return out


# Injection points per piece of work handed to a worker: small enough that
# the longest sweeps spread over every worker.
CHUNK = 12


class Place:
    """A folder (and HOME) of one piece of work, on the disk under test."""

    def __init__(self, engine, scratch, dest_base, index):
        self.work = Path(tempfile.mkdtemp(prefix=f"sweep{index}-", dir=scratch))
        self.dest_root = self.work
        if dest_base is not None:
            self.dest_root = Path(dest_base) / self.work.name
            self.dest_root.mkdir()
        self.sweep = Sweep(engine, self.work, self.dest_root)

    def __enter__(self):
        return self.sweep

    def __exit__(self, *exc):
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.dest_root, ignore_errors=True)


def main():
    engine = Path(sys.argv[1]).resolve()
    quick = "--quick" in sys.argv
    stride = 3 if quick else 1
    workers = int(os.environ.get("SWEEP_JOBS", 0)) or 2 * (os.cpu_count() or 1)
    with tempfile.TemporaryDirectory(prefix="kivora-sweep-") as work:
        targets = [("same disk", None)]
        other = Path(work) / "other-disk"
        other.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(other)],
                          capture_output=True).returncode == 0:
            targets.append(("other disk", other))
        else:
            print("note: mounting a tmpfs was refused; cross-disk sweeps skipped")
        try:
            plans = sweeps(stride)
            for where, dest_base in targets:
                def count(i_plan):
                    i, (syscall, _, move, _, sources_only) = i_plan
                    with Place(engine, work, dest_base, i) as s:
                        return s.calls(syscall, move, sources_only)

                def run(i_job):
                    i, ((syscall, inject, move, _, sources_only), points) = i_job
                    with Place(engine, work, dest_base, i) as s:
                        s.sweep(syscall, inject, move, points, sources_only)
                        return s.runs, s.failures

                with ThreadPoolExecutor(max_workers=workers) as pool:
                    totals = list(pool.map(count, enumerate(plans)))
                    jobs = []
                    for plan, total in zip(plans, totals):
                        step = plan[3]  # the plan's stride
                        points = list(range(1, total + 2, step))
                        jobs += [(plan, points[k:k + CHUNK]) for k in range(0, len(points), CHUNK)]
                    results = list(pool.map(run, enumerate(jobs)))
                runs = sum(r for r, _ in results)
                failures = [f for _, fs in results for f in fs]
                print(f"{where}: {runs} runs, {len(failures)} failures", flush=True)
                if failures:
                    return 1
        finally:
            subprocess.run(["umount", "-l", str(other)], capture_output=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
