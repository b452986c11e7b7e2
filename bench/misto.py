#!/usr/bin/env python3
"""A mixed library like a new user's, copied by the real engine beside `cp -r` + `sync`.

    bench/misto.py ENGINE [ENGINE2 ...] [--files N] [--rounds R] [--dir FOLDER] [--keep]
                   [--warm-only | --cold-only]

The library is built in a fresh folder (under --dir, else the system's temporary folder)
from the shared samples and removed at the end; nothing of it is committed. Its shape,
scaled by --files (the whole count, default 3,000, about 40 s to build):
  ~60 % camera JPEGs (the samples, each made unique by bytes after its end of image),
  ~2 % HEIC/HEIF (the samples, each with a `free` box of its own at the end),
  a few MP4 videos of 5-50 MB (a real `ftyp` and `moov` header before random media data),
  a Takeout export in two parts whose photos carry sidecars in every naming shape,
  10 % exact duplicates of the files above in a backup folder.
Each round copies the library once with every ENGINE (`--no-place`, a real copy into a fresh
destination) and once with `cp -r` + `sync`, in turn, each started after a `sync`; a cold
round also drops the page cache first (where /proc/sys/vm/drop_caches may be written).
Reported: median wall time, speed against cp (cp's median time over the engine's), CPU time
(user + system of the process and its children) and peak resident memory (from wait4).
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import sys
import tempfile
import time

QUI = os.path.dirname(os.path.abspath(__file__))
CAMPIONI = os.environ.get("KIVORA_SAMPLES_DIR", "/work/shared/samples")


def campioni(estensioni):
    trovati = []
    for radice, _, nomi in os.walk(CAMPIONI):
        if "invalid" in radice:
            continue
        for n in sorted(nomi):
            if n.lower().endswith(estensioni):
                trovati.append(os.path.join(radice, n))
    return sorted(trovati)


def leggi(percorso):
    with open(percorso, "rb") as f:
        return f.read()


def scrivi(percorso, dati):
    os.makedirs(os.path.dirname(percorso), exist_ok=True)
    with open(percorso, "wb") as f:
        f.write(dati)


def box(tipo, corpo):
    return struct.pack(">I", 8 + len(corpo)) + tipo + corpo


def filmato(percorso, byte, quando, rng):
    """An MP4 whose header readers take for real: ftyp, moov with a dated mvhd, then mdat."""
    da_1904 = quando + 2082844800
    mvhd = box(b"mvhd", struct.pack(">IIIII", 0, da_1904, da_1904, 1000, 10000) + bytes(80))
    testa = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2mp41") + box(b"moov", mvhd)
    os.makedirs(os.path.dirname(percorso), exist_ok=True)
    resto = byte - len(testa) - 8
    with open(percorso, "wb") as f:
        f.write(testa + struct.pack(">I", 8 + resto) + b"mdat")
        pezzo = 1 << 22
        while resto > 0:
            n = min(pezzo, resto)
            f.write(rng.randbytes(n))
            resto -= n


def costruisci(base, n, rng):
    """Builds the library under base/lib; returns (files, bytes)."""
    lib = os.path.join(base, "lib")
    jpeg = [leggi(p) for p in campioni((".jpg", ".jpeg"))]
    heif = [(leggi(p), os.path.splitext(p)[1]) for p in campioni((".heic", ".heif"))]
    if not jpeg or not heif:
        sys.exit(f"no samples under {CAMPIONI}")
    fatti = []  # (path, bytes) of every original, for the duplicates

    def unico(dati, k):
        # Bytes after the end of the image: each file its own content, same metadata.
        return dati + struct.pack(">Q", k) + rng.randbytes(rng.randrange(16, 4096))

    n_jpeg = int(n * 0.60)
    for k in range(n_jpeg):
        cartella = os.path.join(lib, "Camera", "DCIM", f"{100 + k // 500}CANON")
        p = os.path.join(cartella, f"IMG_{k:05d}.JPG")
        scrivi(p, unico(jpeg[k % len(jpeg)], k))
        fatti.append(p)
    n_heif = max(2, int(n * 0.017))
    for k in range(n_heif):
        dati, est = heif[k % len(heif)]
        p = os.path.join(lib, "Phone", "DCIM", f"IMG_{k:05d}{est}")
        scrivi(p, dati + box(b"free", struct.pack(">Q", k) + rng.randbytes(rng.randrange(16, 256))))
        fatti.append(p)
    n_video = max(2, round(n * 40 / 47197))
    for k in range(n_video):
        p = os.path.join(lib, "Phone", "Movies", f"VID_{k:04d}.mp4")
        filmato(p, rng.randrange(5 << 20, 50 << 20), 1600000000 + k * 86400, rng)
        fatti.append(p)
    # A Takeout in two parts: the photos of one album split across both, each with a
    # sidecar in one of the naming shapes the export uses.
    n_takeout = int(n * 0.13)
    forme = [
        lambda nome: nome + ".json",
        lambda nome: nome + ".supplemental-metadata.json",
        lambda nome: (nome + ".supplemental-metadata")[:46] + ".json",
        lambda nome: nome + ".supplemental-me.json",
    ]
    for k in range(n_takeout):
        parte = os.path.join(lib, f"takeout-{1 + k % 2}", "Takeout", "Google Photos")
        album = os.path.join(parte, f"Photos from {2015 + k % 8}")
        forma = k % 6
        if forma == 4:  # the export's counter for a second file of the same name
            nome, json = f"IMG_{k:05d}(1).jpg", f"IMG_{k:05d}.jpg(1).json"
        elif forma == 5:  # an edited copy whose sidecar is the original's
            nome, json = f"IMG_{k:05d}-edited.jpg", f"IMG_{k:05d}.jpg.json"
        else:
            nome = f"IMG_{k:05d}_{'x' * (k % 40)}.jpg"
            json = forme[forma](nome)
        p = os.path.join(album, nome)
        scrivi(p, unico(jpeg[(k * 7) % len(jpeg)], 1_000_000 + k))
        quando = 1420070400 + k * 3607
        scrivi(
            os.path.join(album, json),
            (
                '{"title": "%s", "photoTakenTime": {"timestamp": "%d"}, '
                '"geoData": {"latitude": 45.4%d, "longitude": 9.1%d}}' % (nome, quando, k % 10, k % 7)
            ).encode(),
        )
        fatti.append(p)
    n_doppi = int(n * 0.10)
    for k in range(n_doppi):
        origine = fatti[rng.randrange(len(fatti) - n_video)] if k % 50 else fatti[-1 - k % n_video]
        p = os.path.join(lib, "Backup", f"{k // 400:03d}", f"copy_{k:05d}_" + os.path.basename(origine))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        shutil.copyfile(origine, p)
    file = byte = 0
    for radice, _, nomi in os.walk(lib):
        for nome in nomi:
            file += 1
            byte += os.path.getsize(os.path.join(radice, nome))
    return lib, file, byte


def freddo_possibile():
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def misura(comando, freddo):
    """Wall seconds, CPU seconds and peak resident MB of one command, after a sync."""
    os.sync()
    if freddo:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    # A child's peak memory counts this process's until its exec: GNU time,
    # where there is one, starts the command from its own small process.
    tempo = shutil.which("time", path="/usr/bin:/bin")
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile() as picco:
        if tempo:
            comando = [tempo, "-f", "%M", "-o", picco.name] + comando
        azioni = [
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_DUP2, err.fileno(), 2),
        ]
        inizio = time.monotonic()
        pid = os.posix_spawnp(comando[0], comando, os.environ, file_actions=azioni)
        _, stato, uso = os.wait4(pid, 0)
        fine = time.monotonic()
        codice = os.waitstatus_to_exitcode(stato)
        if codice != 0:
            err.seek(0)
            sys.exit(f"{comando[0]} failed ({codice}): {err.read().decode(errors='replace')}")
        kb = uso.ru_maxrss
        if tempo:
            kb = int(picco.read().split()[-1])
    return fine - inizio, uso.ru_utime + uso.ru_stime, kb / 1024


def togli(cartella):
    shutil.rmtree(cartella, ignore_errors=True)


def main():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("engines", nargs="+")
    a.add_argument("--files", type=int, default=3000)
    a.add_argument("--rounds", type=int, default=5)
    a.add_argument("--dir", default=None)
    a.add_argument("--keep", action="store_true")
    a.add_argument("--warm-only", action="store_true")
    a.add_argument("--cold-only", action="store_true")
    a.add_argument("--seed", type=int, default=37)
    o = a.parse_args()
    motori = [os.path.abspath(m) for m in o.engines]
    base = tempfile.mkdtemp(prefix="kivora-bench-misto-", dir=o.dir)
    try:
        t0 = time.monotonic()
        lib, file, byte = costruisci(base, o.files, random.Random(o.seed))
        print(f"library: {file} files, {byte / 1e6:.0f} MB, built in {time.monotonic() - t0:.1f} s")
        modi = []
        if not o.cold_only:
            modi.append(False)
        if not o.warm_only:
            if freddo_possibile():
                modi.append(True)
            else:
                print("cold rounds skipped: /proc/sys/vm/drop_caches cannot be written")
        for freddo in modi:
            tempi = {m: [] for m in motori + ["cp"]}
            for giro in range(o.rounds):
                # Alternating, and the order turned every round, so no one always goes first.
                ordine = motori + ["cp"]
                if giro % 2:
                    ordine.reverse()
                for chi in ordine:
                    dest = os.path.join(base, "dest")
                    togli(dest)
                    if chi == "cp":
                        comando = ["sh", "-c", f"cp -r '{lib}' '{dest}' && sync"]
                    else:
                        comando = [chi, "--source", lib, "--dest", dest, "--no-place", "--quiet"]
                    tempi[chi].append(misura(comando, freddo))
                    togli(dest)
            print(f"\n{'cold' if freddo else 'warm'} cache, medians of {o.rounds} rounds")
            print("| Copy | wall | speed vs cp -r + sync | CPU | peak memory |")
            print("|---|---|---|---|---|")
            cp = statistics.median(t for t, _, _ in tempi["cp"])
            for chi in motori + ["cp"]:
                muro = statistics.median(t for t, _, _ in tempi[chi])
                cpu = statistics.median(c for _, c, _ in tempi[chi])
                mem = max(m for _, _, m in tempi[chi])
                nome = "cp -r + sync" if chi == "cp" else chi
                print(f"| {nome} | {muro:.2f} s | {cp / muro:.2f}x | {cpu:.2f} s | {mem:.0f} MB |")
            sys.stdout.flush()
    finally:
        if o.keep:
            print(f"kept {base}")
        else:
            togli(base)


if __name__ == "__main__":
    main()
