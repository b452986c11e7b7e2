"""The invariants every run must keep, whatever happened to it.

Shared by the fault and kill sweeps: a corpus of originals is hashed before a
run; afterwards every original must still exist with its content (at its
source, or under the destination), no final name under the destination may
hold anything but a complete original, and every logged row must point at a
file that stands where the row says, or at the source it never left.
"""

import csv
import hashlib
import io
import os
import shutil
import subprocess
from pathlib import Path

LOG = "_kivora_log.csv"
REPORT = "_kivora_report.csv"
PART = ".kivora-part"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_corpus(root):
    """Two sources with dated, undated, nested and duplicate files."""
    root = Path(root)
    a = root / "Camera"
    b = root / "Phone"
    files = {
        a / "IMG_20230415_101500.jpg": b"A" * 70000,
        a / "IMG_20230415_101501.jpg": b"B" * 1000,
        a / "trip" / "IMG_20190102_000000.jpg": os.urandom(300000),
        a / "trip" / "clip 2020-05-06.mp4": b"\0\0\0\x18ftypisom" + os.urandom(5000),
        a / "undated.png": b"C" * 2048,
        a / "same.jpg": b"A" * 70000,  # duplicate of the first file
        b / "IMG_20210101_120000.jpg": os.urandom(600000),
        b / "a,b \"q\".jpg": b"D" * 4096,
        b / "sub" / "IMG_20230415_101500.jpg": b"E" * 3000,  # same name, other content
        b / "sub" / "copy.jpg": b"B" * 1000,  # duplicate of a file in the other source
        # Companions, in every form: they travel with their media file.
        a / "IMG_20230415_101500.jpg.xmp": b"<xmp of the jpeg/>",
        a / "IMG_20230415_101500.XMP": b"<xmp of the shot/>",
        a / "IMG_20230415_101501.aae": b"<apple edit/>",
        a / "trip" / "clip 2020-05-06.THM": b"thumbnail" + os.urandom(200),
        a / "same.xmp": b"<xmp of a duplicate/>",
        b / "sub" / "IMG_20230415_101500.xmp": b"<xmp of the other one/>",
        # A Live Photo: its still and clip go to one folder, names a pair.
        b / "live" / "IMG_7001.JPG": b"F" * 5000,
        b / "live" / "IMG_7001.MOV": b"\0\0\0\x18ftypqt  " + os.urandom(3000),
        b / "live" / "IMG_7001.AAE": b"<edit of the live photo/>",
        # A motion photo: its still and its .MP clip (an MP4) are one shot.
        b / "live" / "PXL_20230401_123456789.MP.jpg": b"G" * 4000,
        b / "live" / "PXL_20230401_123456789.MP": b"\0\0\0\x18ftypmp42" + os.urandom(2000),
    }
    for path, data in files.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return [a, b]


COMPANIONS = (".xmp", ".aae", ".thm")


def is_companion(path):
    return Path(path).suffix.lower() in COMPANIONS


def media_of(companion, originals):
    """The originals a companion may belong to: NAME.EXT.xmp's NAME.EXT, or the
    media files of its stem in its folder."""
    c = Path(companion)
    base = c.name[: -len(c.suffix)]
    return [p for p in originals if p.parent == c.parent and not is_companion(p)
            and (p.name == base or p.stem == base)]


def snapshot(sources):
    """path -> digest of every file in the sources."""
    out = {}
    for s in sources:
        for dirpath, _, names in os.walk(s):
            for n in names:
                p = Path(dirpath) / n
                out[p] = digest(p)
    return out


def read_log(dest):
    p = Path(dest) / LOG
    if not p.exists():
        return []
    text = p.read_bytes().decode("utf-8", "surrogateescape")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return rows[1:]


def check(originals, dest, copy_mode, allow_partials=False):
    """Returns a list of violations (empty when all invariants hold)."""
    dest = Path(dest)
    problems = []
    placed = {}
    if dest.exists():
        for dirpath, _, names in os.walk(dest):
            for n in names:
                p = Path(dirpath) / n
                # The lock file is no photo: a killed run leaves it, and the
                # next run takes it over. The report lists files, it is none.
                if n in (LOG, REPORT) or p.name.endswith(".kivora-log.tmp") \
                        or n.startswith(".kivora-lock"):
                    continue
                if n.endswith(PART):
                    if not allow_partials:
                        problems.append(f"partial file left: {p}")
                    continue
                placed.setdefault(digest(p), []).append(p)
    wanted = set(originals.values())
    for h, paths in placed.items():
        if h not in wanted:
            problems.append(f"final name holds data of no original: {paths}")
    for src, h in originals.items():
        at_source = src.exists() and digest(src) == h
        if copy_mode and not at_source:
            problems.append(f"copy mode changed a source: {src}")
        if not at_source and h not in placed:
            problems.append(f"original lost: {src}")
    # A companion stands at its source, or beside a copy of its media file
    # with a row that brought it there.
    rows = read_log(dest)
    logged = {(r[2], r[3]) for r in rows if len(r) == 5}
    for src, h in originals.items():
        if not is_companion(src):
            continue
        media = [originals[m] for m in media_of(src, originals)]
        for p in placed.get(h, []):
            beside = {digest(q) for q in p.parent.iterdir()
                      if q.is_file() and q != p and not q.name.endswith(PART)}
            if not any(m in beside for m in media):
                problems.append(f"companion placed away from its media file: {p}")
            if (str(src), str(p)) not in logged:
                problems.append(f"companion placed without its row: {p}")
    for row in rows:
        if len(row) != 5:
            problems.append(f"malformed log row: {row}")
            continue
        _, action, frm, to, _ = row
        # Rows are written before their actions: a row whose action never
        # happened (the file still at its source, nothing at its new place)
        # is an intent, and a move across disks cut short leaves the same
        # bytes at both places. Both are the undo's to settle.
        there, home = Path(to).exists(), Path(frm).exists()
        if action in ("MOVED", "DUPLICATE", "COPIED") and not there and not home:
            problems.append(f"logged {action} but nothing at {to} nor at {frm}")
        if action in ("MOVED", "DUPLICATE") and there and home and frm != to \
                and digest(frm) != digest(to):
            problems.append(f"logged {action} but a different file still at {frm}")
    return problems


# Batches of three files: a batch is flushed and named while the next one
# copies, so faults land with two batches under way as well as one.
BATCH = ["--file-per-lotto", "3"]


def run_engine(engine, args, strace=None, timeout=60, env=None):
    cmd = [str(engine)] + [str(a) for a in args] + BATCH
    if strace:
        cmd = ["strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null"] + strace + cmd
    return subprocess.run(cmd, capture_output=True, timeout=timeout, env=env)


def reset(root):
    root = Path(root)
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
