#!/usr/bin/env python3
"""Fault and kill sweeps through the real kivora-engine.

For each system call the transfer and the log use, a failure (or SIGKILL) is
injected at its 1st, 2nd, ... Nth call with strace until the run no longer
reaches that call. After every injected run the invariants must hold; in move
mode an undo, straight away and without any rerun, must put back every file
that left its source; then a clean run must complete the work, and in move
mode an undo must put every original back where it was.

usage: sweep.py ENGINE [--quick]
"""

import os
import subprocess
import sys
import tempfile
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


def count_calls(engine, args, syscall, only=()):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["strace", "-f", "-qq", *only, "-e", f"trace={syscall}", "-o", out.name,
                        str(engine)] + [str(a) for a in args] + inv.BATCH, capture_output=True,
                       timeout=60)
        return sum(1 for line in open(out.name, errors="replace") if syscall in line)


class Sweep:
    def __init__(self, engine, work, dest_root):
        self.engine = engine
        self.work = Path(work)
        self.dest_root = Path(dest_root)
        self.runs = 0
        self.failures = []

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
            r = inv.run_engine(self.engine, ["--dest", dest, "--undo"])
            self.runs += 1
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
        r = inv.run_engine(self.engine, self.args(sources, dest, move))
        self.runs += 1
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
            r = inv.run_engine(self.engine, ["--dest", dest, "--undo"])
            self.runs += 1
            for p, h in originals.items():
                if not (p.exists() and inv.digest(p) == h):
                    problems.append(f"undo did not restore {p}")
        self.fail(label, problems)

    def fail(self, label, problems):
        if problems:
            self.failures.append((label, problems))
            print(f"FAIL {label}: {problems[:3]}", flush=True)

    def sweep(self, syscall, inject, move, stride=1, sources_only=False):
        """With `sources_only`, only the calls that name a source file count."""
        sources, dest, originals = self.fresh()
        only = path_filter(originals) if sources_only else []
        total = count_calls(self.engine, self.args(sources, dest, move), syscall, only)
        n = 1
        while n <= total + 1:
            sources, dest, originals = self.fresh()
            label = f"{'move' if move else 'copy'} {syscall}:{inject}:when={n}"
            if sources_only:
                label += " (source paths)"
            r = inv.run_engine(self.engine, self.args(sources, dest, move),
                               strace=[*only, "-e", f"inject={syscall}:{inject}:when={n}"])
            self.runs += 1
            killed = "signal=KILL" in inject
            self.fail(label, inv.check(originals, dest, copy_mode=not move, allow_partials=killed))
            if move:
                self.undo_at_once(label + " then undo", dest, originals)
            self.complete_and_undo(label + " then clean run", sources, dest, originals, move)
            n += stride
        return total


def main():
    engine = Path(sys.argv[1]).resolve()
    quick = "--quick" in sys.argv
    stride = 3 if quick else 1
    with tempfile.TemporaryDirectory(prefix="kivora-sweep-") as work:
        targets = [("same disk", Path(work))]
        other = Path(work) / "other-disk"
        other.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(other)],
                          capture_output=True).returncode == 0:
            targets.append(("other disk", other))
        else:
            print("note: mounting a tmpfs was refused; cross-disk sweeps skipped")
        try:
            for where, dest_root in targets:
                s = Sweep(engine, work, dest_root)
                for move in (False, True):
                    for syscall, errno in FAULTS:
                        s.sweep(syscall, f"error={errno}", move, stride)
                    for syscall in KILLS:
                        s.sweep(syscall, "signal=KILL", move, stride)
                    if move:
                        for syscall, inject in RECHECKS:
                            s.sweep(syscall, inject, move, 1, sources_only=True)
                print(f"{where}: {s.runs} runs, {len(s.failures)} failures", flush=True)
                if s.failures:
                    return 1
        finally:
            subprocess.run(["umount", "-l", str(other)], capture_output=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
