#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under fuzz/corpus/.

Each seed is a small valid input built byte by byte, so that the fuzzers start
from files that reach deep into each parser. The output is deterministic: run
it again after changing it and commit both this script and what it wrote.

    python3 fuzz/seeds/genera.py
"""

import gzip
import io
import os
import struct
import tarfile
import zipfile

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")
LIMITE = 20 * 1024


def scrivi(target, nome, dati):
    if isinstance(dati, str):
        dati = dati.encode("utf-8")
    assert len(dati) < LIMITE, (target, nome, len(dati))
    cartella = os.path.join(CORPUS, target)
    os.makedirs(cartella, exist_ok=True)
    with open(os.path.join(cartella, "seed-" + nome), "wb") as f:
        f.write(dati)


# ---- QuickTime / MP4 ----------------------------------------------------------

def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v)


def be64(v):
    return struct.pack(">Q", v)


def atomo(tipo, dati=b""):
    if isinstance(tipo, str):
        tipo = tipo.encode("latin-1")
    return be32(8 + len(dati)) + tipo + dati


def atomo64(tipo, dati=b""):
    return be32(1) + tipo.encode("latin-1") + be64(16 + len(dati)) + dati


def completo(tipo, versione, flag, dati=b""):
    return atomo(tipo, bytes([versione]) + flag.to_bytes(3, "big") + dati)


# Seconds from 1904 to 2021-07-04 08:20:30 UTC.
T_2021 = 2_082_844_800 + 1_625_386_830


def ftyp(marca):
    return atomo("ftyp", marca + be32(0x200) + marca + b"isom")


def mvhd(t, versione=0):
    if versione == 1:
        tempi = be64(t) + be64(t) + be32(600) + be64(6000)
    else:
        tempi = be32(t) + be32(t) + be32(600) + be32(6000)
    matrice = b"".join(be32(v) for v in (0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000))
    resto = be32(0x10000) + be16(0x100) + b"\0" * 10 + matrice + b"\0" * 24 + be32(2)
    return completo("mvhd", versione, 0, tempi + resto)


def hdlr(tipo):
    return completo("hdlr", 0, 0, be32(0) + tipo + b"\0" * 12 + b"\0")


def meta_apple(data, luogo, versione=False):
    chiavi = [b"com.apple.quicktime.make", b"com.apple.quicktime.creationdate",
              b"com.apple.quicktime.location.ISO6709"]
    keys = completo("keys", 0, 0, be32(len(chiavi)) +
                    b"".join(be32(8 + len(k)) + b"mdta" + k for k in chiavi))
    voci = [(1, b"Maker"), (2, data), (3, luogo)]
    ilst = atomo("ilst", b"".join(
        atomo(be32(n), atomo("data", be32(1) + be32(0) + v)) for n, v in voci))
    figli = hdlr(b"mdta") + keys + ilst
    return atomo("meta", (be32(0) if versione else b"") + figli)


def udta_xyz(testo):
    return atomo("udta", atomo(b"\xa9xyz", be16(len(testo)) + be16(0x15c7) + testo))


def trak():
    tkhd = completo("tkhd", 0, 3, be32(T_2021) + be32(T_2021) + be32(1) + be32(0) + be32(6000) +
                    b"\0" * 60)
    mdhd = completo("mdhd", 0, 0, be32(T_2021) + be32(T_2021) + be32(600) + be32(6000) +
                    be16(0x55c4) + be16(0))
    return atomo("trak", tkhd + atomo("mdia", mdhd + hdlr(b"vide")))


APPLE_DATA = b"2021-07-04T10:20:30+0200"
ROMA = b"+41.9028+012.4964+050.000/"
SYDNEY = b"-33.8688+151.2093/"


def semi_video():
    mdat = atomo("mdat", b"\0" * 64)
    scrivi("fuzz_video", "mov-apple", ftyp(b"qt  ") + atomo("wide") + mdat +
           atomo("moov", mvhd(T_2021) + trak() + meta_apple(APPLE_DATA, ROMA)))
    scrivi("fuzz_video", "mov-apple-version-word", ftyp(b"qt  ") +
           atomo("moov", mvhd(T_2021) + meta_apple(APPLE_DATA, ROMA, versione=True) + mdat))
    scrivi("fuzz_video", "mp4-xyz", ftyp(b"isom") +
           atomo("moov", mvhd(T_2021) + trak() + udta_xyz(SYDNEY)) + mdat)
    scrivi("fuzz_video", "mp4-mvhd-v1", ftyp(b"mp42") + atomo("moov", mvhd(T_2021, 1)) + mdat)
    scrivi("fuzz_video", "mp4-mdat-64bit", ftyp(b"isom") + atomo64("mdat", b"\0" * 32) +
           atomo("moov", mvhd(T_2021) + udta_xyz(ROMA)))
    scrivi("fuzz_video", "mov-moov-size-0", ftyp(b"qt  ") + mdat + be32(0) + b"moov" +
           mvhd(T_2021) + meta_apple(APPLE_DATA, SYDNEY))
    scrivi("fuzz_video", "mov-udta-meta", ftyp(b"qt  ") +
           atomo("moov", mvhd(0) + atomo("udta", udta_xyz(ROMA)[8:] + meta_apple(APPLE_DATA, ROMA))))


# ---- EXIF: TIFF, JPEG, HEIF ------------------------------------------------------

ASCII, SHORT, LONG, RATIONAL, UNDEFINED, DOUBLE = 2, 3, 4, 5, 7, 12
TAGLIA = {ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, UNDEFINED: 1, DOUBLE: 8}


def tiff(ordine, ifd0, exif, gps, magia=42, dopo=b""):
    """A TIFF block: `ifd0`, `exif` and `gps` are lists of (tag, type, values)
    with the sub-IFD pointers added here; values are bytes for ASCII, tuples
    of ints (or of pairs for RATIONAL) otherwise. RAW kinds put their own
    number in `magia` and some keep bytes `dopo` the header, before IFD0."""
    e = "<" if ordine == b"II" else ">"

    def valore(tipo, v):
        if tipo in (ASCII, UNDEFINED):
            return len(v), v
        if tipo == RATIONAL:
            return len(v), b"".join(struct.pack(e + "II", n, d) for n, d in v)
        formato = {SHORT: "H", LONG: "I", DOUBLE: "d"}[tipo]
        return len(v), b"".join(struct.pack(e + formato, x) for x in v)

    def ifd(voci, inizio):
        # Entries sorted by tag, then the values that do not fit in 4 bytes.
        voci = sorted(voci)
        dopo = inizio + 2 + 12 * len(voci) + 4
        testa, coda = struct.pack(e + "H", len(voci)), b""
        for tag, tipo, v in voci:
            n, b = valore(tipo, v)
            if len(b) <= 4:
                testa += struct.pack(e + "HHI", tag, tipo, n) + b.ljust(4, b"\0")
            else:
                testa += struct.pack(e + "HHII", tag, tipo, n, dopo + len(coda))
                coda += b + (b"\0" if len(b) % 2 else b"")
        return testa + struct.pack(e + "I", 0) + coda

    # Lay out IFD0 first with dummy pointers to learn its size, then the others.
    base = 8 + len(dopo)
    puntatori = [(0x8769, LONG, (0,)), (0x8825, LONG, (0,))]
    prova = ifd(ifd0 + puntatori, base)
    pos_exif = base + len(prova)
    blocco_exif = ifd(exif, pos_exif)
    pos_gps = pos_exif + len(blocco_exif)
    blocco_gps = ifd(gps, pos_gps)
    puntatori = [(0x8769, LONG, (pos_exif,)), (0x8825, LONG, (pos_gps,))]
    testa = ordine + struct.pack(e + "HI", magia, base) + dopo
    return testa + ifd(ifd0 + puntatori, base) + blocco_exif + blocco_gps


IFD0 = [(0x010F, ASCII, b"Maker\0"), (0x0110, ASCII, b"Model\0"),
        (0x0112, SHORT, (1,)), (0x0132, ASCII, b"2019:05:06 07:08:09\0")]
EXIF = [(0x9003, ASCII, b"2021:07:04 10:20:30\0"), (0x9004, ASCII, b"2021:07:04 10:20:31\0")]
GPS = [(0x0001, ASCII, b"N\0"), (0x0002, RATIONAL, ((41, 1), (54, 1), (1008, 100))),
       (0x0003, ASCII, b"E\0"), (0x0004, RATIONAL, ((12, 1), (29, 1), (5904, 100)))]
GPS_SUD_OVEST = [(0x0001, ASCII, b"S\0"), (0x0002, RATIONAL, ((33, 1), (52, 1), (768, 100))),
                 (0x0003, ASCII, b"W\0"), (0x0004, RATIONAL, ((70, 1), (40, 1), (0, 1)))]


def jpeg(blocco_tiff, prima=b""):
    app1 = b"Exif\0\0" + blocco_tiff
    # The smallest baseline frame: one 8x8 grey block.
    dqt = b"\xff\xdb" + be16(67) + b"\0" + bytes([1] * 64)
    sof = b"\xff\xc0" + be16(11) + b"\x08" + be16(8) + be16(8) + b"\x01\x01\x11\x00"
    dht = b"\xff\xc4" + be16(20) + b"\x00" + bytes([1] + [0] * 15) + b"\x00"
    dht += b"\xff\xc4" + be16(20) + b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    sos = b"\xff\xda" + be16(8) + b"\x01\x01\x00\x00\x3f\x00"
    return (b"\xff\xd8" + prima + b"\xff\xe1" + be16(len(app1) + 2) + app1 + dqt + sof + dht + sos +
            b"\x00\x00" + b"\xff\xd9")


def heif(blocco_tiff, prima=b""):
    """ftyp, a meta naming one Exif item, and an mdat holding it; `prima` in a free box
    before the meta box."""
    exif = be32(0) + b"Exif\0\0" + blocco_tiff

    def meta(offset):
        infe = completo("infe", 2, 0, be16(1) + be16(0) + b"Exif" + b"\0")
        iinf = completo("iinf", 0, 0, be16(1) + infe)
        iloc = completo("iloc", 0, 0, bytes([0x44, 0x00]) + be16(1) + be16(1) + be16(0) +
                        be16(1) + be32(offset) + be32(len(exif)))
        return completo("meta", 0, 0, hdlr(b"pict") + completo("pitm", 0, 0, be16(1)) + iinf + iloc)

    testa = atomo("ftyp", b"heic" + be32(0) + b"mif1heic") + (atomo("free", prima) if prima else b"")
    lunga = len(testa) + len(meta(0)) + 8
    return testa + meta(lunga) + atomo("mdat", exif)


# The fuzz target picks the kind from the first byte: jpg, heic, png, tif, webp, heif,
# then the RAW kinds (see semi_grezze).
def semi_exif():
    ii = tiff(b"II", IFD0, EXIF, GPS)
    mm = tiff(b"MM", IFD0, EXIF, GPS_SUD_OVEST)
    scrivi("fuzz_exif", "jpg", b"\x00" + jpeg(ii))
    scrivi("fuzz_exif", "jpg-motorola", b"\x00" + jpeg(mm))
    scrivi("fuzz_exif", "jpg-ifd0-date-only", b"\x00" + jpeg(tiff(b"II", IFD0, [], [])))
    scrivi("fuzz_exif", "tif", b"\x03" + ii)
    scrivi("fuzz_exif", "tif-motorola", b"\x03" + mm)
    scrivi("fuzz_exif", "heic", b"\x01" + heif(ii))
    scrivi("fuzz_exif", "heif-motorola", b"\x05" + heif(mm))
    # A HEIC whose boxes the library cannot follow: only the raw scan finds the block.
    scrivi("fuzz_exif", "heic-raw-scan", b"\x01" + atomo("ftyp", b"heic" + be32(0) + b"mif1") +
           atomo("free", b"\0" * 16) + b"Exif\0\0" + ii)
    semi_grezze(ii)


# RAW kinds, from the target's seventh name on: cr2, nef, orf, rw2, raf, mrw, cr3, crw;
# then avif and jxl.
def semi_grezze(ii):
    immagine = bytes(range(256)) * 4
    scrivi("fuzz_exif", "cr2", b"\x06" + tiff(b"II", IFD0, EXIF, GPS, 42, b"CR\2\0" + be32(0)) +
           immagine)
    scrivi("fuzz_exif", "nef", b"\x07" + ii + immagine)
    scrivi("fuzz_exif", "orf", b"\x08" + tiff(b"II", IFD0, EXIF, GPS, 0x4F52) + immagine)
    scrivi("fuzz_exif", "rw2", b"\x09" + tiff(b"II", IFD0, EXIF, GPS, 0x55, b"\0" * 16) + immagine)
    app1 = b"Exif\0\0" + ii
    jpg = b"\xff\xd8\xff\xe1" + be16(len(app1) + 2) + app1 + b"\xff\xd9"
    raf = b"FUJIFILMCCD-RAW 0201FF383501" + b"M" * 31 + b"\0" + b"0100" + b"\0" * 20
    raf += be32(108) + be32(len(jpg)) + (be32(108 + len(jpg)) + be32(len(immagine))) * 2
    scrivi("fuzz_exif", "raf", b"\x0a" + raf + jpg + immagine)
    mm = tiff(b"MM", IFD0, EXIF, GPS_SUD_OVEST)
    blocchi = b"\0TTW" + be32(len(mm)) + mm
    scrivi("fuzz_exif", "mrw", b"\x0b" + b"\0MRM" + be32(len(blocchi)) + blocchi + immagine)
    canon = (b"\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48" +
             atomo("CMT1", tiff(b"II", IFD0, [], [])) + atomo("CMT2", tiff(b"II", EXIF, [], [])) +
             atomo("CMT4", tiff(b"II", GPS, [], [])))
    scrivi("fuzz_exif", "cr3", b"\x0c" + atomo("ftyp", b"crx " + be32(1) + b"crx isom") +
           atomo("moov", atomo("uuid", canon)) + atomo("mdat", immagine))

    def heap(voci):
        # Values, the table of entries, the table's offset.
        dati, tabella = b"", struct.pack("<H", len(voci))
        for tag, d in voci:
            tabella += struct.pack("<HII", tag, len(d), len(dati))
            dati += d + (b"\0" if len(d) % 2 else b"")
        return dati + tabella + struct.pack("<I", len(dati))
    scrivi("fuzz_exif", "avif", b"\x0e" + heif(ii).replace(b"heic\0\0\0\0mif1heic",
                                                          b"avif\0\0\0\0mif1avif", 1))
    scrivi("fuzz_exif", "jxl", b"\x0f" + b"\0\0\0\x0cJXL \r\n\x87\n" +
           atomo("ftyp", b"jxl " + be32(0) + b"jxl ") + atomo("Exif", be32(0) + ii) +
           atomo("jxlc", b"\xff\x0a" + b"\0" * 20))
    proprieta = heap([(0x080A, b"Canon\0Canon EOS 10D\0"),
                      (0x180E, struct.pack("<III", 1625394030, 0, 0))])  # 2021-07-04 10:20:30
    scrivi("fuzz_exif", "crw", b"\x0d" + b"II" + struct.pack("<I", 26) + b"HEAPCCDR" +
           struct.pack("<I", 0x00010002) + b"\0" * 8 + heap([(0x300A, proprieta),
                                                            (0x2007, immagine)]))


# ---- other video containers ------------------------------------------------------

def ebml(id_, dati, ignota=False):
    testa = id_.to_bytes((id_.bit_length() + 7) // 8, "big")
    misura = b"\x01\xff\xff\xff\xff\xff\xff\xff" if ignota else b"\x01" + len(dati).to_bytes(7, "big")
    return testa + misura + dati


def matroska(ns, tipo=b"matroska", dopo_grappolo=False, ignoto=False):
    testa = ebml(0x1A45DFA3, ebml(0x4286, b"\x01") + ebml(0x4282, tipo))
    info = ebml(0x1549A966, ebml(0x2AD7B1, (1000000).to_bytes(3, "big")) +
                ebml(0x4461, struct.pack(">q", ns)))
    grappolo = ebml(0x1F43B675, ebml(0xE7, b"\0") + ebml(0xA3, b"v" * 300))
    tracce = ebml(0x1654AE6B, ebml(0xAE, ebml(0xD7, b"\x01")))

    def indice(pos):
        return ebml(0x114D9B74, ebml(0x4DBB, ebml(0x53AB, b"\x15\x49\xa9\x66") +
                                     ebml(0x53AC, pos.to_bytes(8, "big"))))
    if dopo_grappolo:
        segmento = indice(len(indice(0)) + len(tracce) + len(grappolo)) + tracce + grappolo + info
    else:
        segmento = tracce + info + grappolo
    return testa + ebml(0x18538067, segmento, ignoto)


def riff(id_, dati):
    return id_ + struct.pack("<I", len(dati)) + dati + (b"\0" if len(dati) % 2 else b"")


def avi(idit, in_testa=True):
    hdrl = b"hdrl" + riff(b"avih", b"\0" * 56) + riff(b"LIST", b"strl" + riff(b"strh", b"\0" * 56))
    if in_testa:
        hdrl += riff(b"IDIT", idit)
    corpo = b"AVI " + riff(b"LIST", hdrl) + riff(b"LIST", b"movi" + riff(b"00dc", b"f" * 301))
    if not in_testa:
        corpo += riff(b"IDIT", idit)
    return b"RIFF" + struct.pack("<I", len(corpo)) + corpo


def wmv(filetime):
    def oggetto(guid, dati):
        return guid + struct.pack("<Q", 24 + len(dati)) + dati
    proprieta = oggetto(b"\xa1\xdc\xab\x8c\x47\xa9\xcf\x11\x8e\xe4\x00\xc0\x0c\x20\x53\x65",
                        b"\x11" * 16 + struct.pack("<QQQQQQIIII", 0, filetime, 1, 0, 0, 0, 2,
                                                    3200, 3200, 128000))
    testa = oggetto(b"\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c",
                    struct.pack("<I", 2) + b"\x01\x02" + oggetto(b"\x5a" * 16, b"x" * 30) + proprieta)
    return testa + oggetto(b"\x36\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c",
                           b"\x22" * 16 + b"d" * 200)


def avchd(pacchetto_188=False):
    """PAT, PMT and an H.264 PES whose SEI holds the recording time
    2012-03-04 15:16:17, split across two packets, with an escaped value."""
    mdpm = (b"\x17\xee\x8c\x60\xf8\x4d\x11\xd9\x8c\xd6\x08\x00\x20\x0c\x9a\x66MDPM\x03" +
            b"\x13\x00\x00\x03\x01\x00" + b"\x18\x42\x20\x12\x03" + b"\x19\x04\x15\x16\x17")
    sei = b"\0\0\0\x01\x06\x05" + bytes([len(mdpm) - 1]) + mdpm + b"\x80"
    es = b"\0\0\0\x01\x09\xf0" + b"\0\0\0\x01\x0c" + b"\xff" * 140 + sei + b"\0\0\0\x01\x65" + b"\x88" * 300
    pes = b"\0\0\x01\xe0\0\0\x80\x80\x05\x21\0\x01\0\x01" + es
    pat = b"\0" + b"\x00\xb0\x0d\x00\x01\xc1\x00\x00\x00\x01\xe1\x00" + b"\0" * 4
    pmt = b"\0" + b"\x02\xb0\x12\x00\x01\xc1\x00\x00\xf0\x11\xf0\x00\x1b\xf0\x11\xf0\x00" + b"\0" * 4
    pacchetti = []
    for pid, dati in ((0, pat), (0x100, pmt), (0x1011, pes)):
        for i, p in enumerate(range(0, len(dati), 184)):
            parte = dati[p:p + 184]
            t = bytes([0x47, (0x40 if i == 0 else 0) | pid >> 8, pid & 0xff])
            if len(parte) == 184:
                t += bytes([0x10 | (i & 15)])
            else:
                af = 183 - len(parte)
                t += bytes([0x30 | (i & 15), af]) + (b"\0" + b"\xff" * (af - 1) if af else b"")
            pacchetti.append(t + parte)
    if pacchetto_188:
        return b"".join(pacchetti)
    return b"".join(be32(1000 * (i + 1)) + p for i, p in enumerate(pacchetti))


def semi_contenitori():
    ns = (1565000000 - 978307200) * 1000000000
    scrivi("fuzz_matroska", "mkv", matroska(ns))
    scrivi("fuzz_matroska", "webm-info-after-cluster", matroska(ns, b"webm", True))
    scrivi("fuzz_matroska", "mkv-unknown-segment", matroska(ns, b"matroska", True, True))
    scrivi("fuzz_avi", "idit-ctime", avi(b"Wed Aug 17 11:42:43 2005\n\0"))
    scrivi("fuzz_avi", "idit-colons-top-level", avi(b"2006:09:18 12:43:44", False))
    scrivi("fuzz_asf", "wmv", wmv((1565000000 + 11644473600) * 10000000))
    scrivi("fuzz_flusso_mpeg", "mts", avchd())
    scrivi("fuzz_flusso_mpeg", "m2ts-188", avchd(True))


def segmento(marcatore, dati):
    return bytes([0xff, marcatore]) + be16(len(dati) + 2) + dati


# The short way's target takes the bytes as a JPEG, no kind byte.
def semi_exif_rapido():
    jfif = segmento(0xe0, b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0")
    icc = segmento(0xe2, b"ICC_PROFILE\0\x01\x01" + be32(200) + b"p" * 196)
    scrivi("fuzz_exif_rapido", "jpg", jpeg(tiff(b"II", IFD0, EXIF, GPS)))
    scrivi("fuzz_exif_rapido", "jpg-motorola-jfif-icc",
           jpeg(tiff(b"MM", IFD0, EXIF, GPS_SUD_OVEST), jfif + icc))
    doppi = [(0x0001, ASCII, b"N\0"), (0x0002, DOUBLE, (43.467447222, 0.0, 0.0)),
             (0x0004, DOUBLE, (11.0, 53.0, 6.456))]
    nota = [(0x9003, ASCII, b"\0\02021:07:04 10:20:30\0"), (0x927C, UNDEFINED, b"Maker\0" + b"m" * 40),
            (0xA005, LONG, (8,))]
    scrivi("fuzz_exif_rapido", "jpg-doubles-makernote", jpeg(tiff(b"II", IFD0, nota, doppi), jfif))


def semi_heif():
    ii = tiff(b"II", IFD0, EXIF, GPS)
    scrivi("fuzz_heif", "heic", heif(ii))
    scrivi("fuzz_heif", "heif-motorola", heif(tiff(b"MM", IFD0, EXIF, GPS_SUD_OVEST)))
    # Another block where the library's raw scan looks first.
    scrivi("fuzz_heif", "heic-decoy-first", heif(ii, b"Exif\0\0" + tiff(b"II", IFD0, [], [])))
    scrivi("fuzz_heif", "avif", heif(ii).replace(b"heic\0\0\0\0mif1heic", b"avif\0\0\0\0mif1avif", 1))


# ---- cities lists ---------------------------------------------------------------

CSV = ("lat,lon,name,admin1,population,country\r\n"
       "45.46427,9.18951,Milan,09,1236837,IT\r\n"
       "45.07049,7.68682,Turin,12,870456,IT\r\n"
       "\"-33.86785\",\"151.20732\",\"Sydney, CBD\",02,4627345,AU\r\n"
       "-8.5069,115.2625,Ubud,04,74800,ID\r\n"
       "48.85341,2.3488,\"Paris \"\"centre\"\"\",11,2138551,FR\n"
       "35.6895,139.69171,東京,40,8336599,JP\n"
       "0.000001,0,Null Island,,0,XX\n")

# GeoNames layout: id, name, ascii name, alternate names, lat, lon, feature
# class and code, country code, then columns the list does not use.
TAB = "".join("\t".join(r) + "\n" for r in [
    ("3173435", "Milano", "Milano", "MIL,Milan,Milano", "45.46427", "9.18951", "P", "PPLA", "IT",
     "", "09", "MI", "015146", "", "1236837", "", "122", "Europe/Rome", "2023-01-01"),
    ("2147714", "Sydney", "Sydney", "SYD", "-33.86785", "151.20732", "P", "PPLA", "AU",
     "", "02", "", "", "", "4627345", "", "58", "Australia/Sydney", "2023-01-01"),
    ("1650535", "Ubud", "Ubud", "", "-8.5069", "115.2625", "P", "PPL", "ID",
     "", "04", "", "", "", "74800", "", "200", "Asia/Makassar", "2023-01-01"),
    ("6620339", "Edge", "Edge", "", "-90", "180", "P", "PPL", "AQ",
     "", "", "", "", "", "0", "", "0", "Antarctica/McMurdo", "2023-01-01"),
])


def zip_di(membri, metodo=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", metodo) as z:
        for nome, dati in membri:
            info = zipfile.ZipInfo(nome, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = metodo
            info.external_attr = 0o644 << 16
            z.writestr(info, dati)
    return b.getvalue()


def semi_luoghi():
    scrivi("fuzz_luoghi", "csv", CSV)
    scrivi("fuzz_luoghi", "tab", TAB)
    scrivi("fuzz_luoghi", "zip-csv", zip_di([("cities.csv", CSV)]))
    scrivi("fuzz_luoghi", "zip-tab-stored", zip_di([("cities500.txt", TAB)], zipfile.ZIP_STORED))
    png = b"\x89PNG\r\n\x1a\n" + atomo("IHDR", b"\0" * 13)
    scrivi("fuzz_luoghi", "zip-image-then-txt",
           zip_di([("readme.png", png), ("notes.md", "x"), ("CITIES.TXT", TAB)]))


# ---- sidecars --------------------------------------------------------------------

def semi_json():
    # The same seeds serve the sidecar reader on disk and the two readers
    # compared in memory.
    def scrivi_json(nome, dati):
        scrivi("fuzz_json", nome, dati)
        scrivi("fuzz_json_rapido", nome, dati)

    scrivi_json("photo", """{
  "title": "IMG_1.jpg",
  "description": "",
  "imageViews": "12",
  "creationTime": {"timestamp": "1625386830", "formatted": "4 lug 2021, 08:20:30 UTC"},
  "photoTakenTime": {"timestamp": "1625380000", "formatted": "4 lug 2021, 06:26:40 UTC"},
  "geoData": {"latitude": 41.9028, "longitude": 12.4964, "altitude": 50.0,
              "latitudeSpan": 0.0, "longitudeSpan": 0.0},
  "geoDataExif": {"latitude": 41.9, "longitude": 12.5, "altitude": 0.0,
                  "latitudeSpan": 0.0, "longitudeSpan": 0.0},
  "url": "https://photos.example/x",
  "googlePhotosOrigin": {"mobileUpload": {"deviceType": "ANDROID_PHONE"}}
}
""")
    scrivi_json("no-place-exif-only",
                '{"title":"VID_2.mp4","photoTakenTime":{"timestamp":1500000000},'
                '"geoData":{"latitude":0.0,"longitude":0.0},'
                '"geoDataExif":{"latitude":-33.8688,"longitude":151.2093}}')
    scrivi_json("creation-only",
                '{"creationTime":{"timestamp":"  1262304000 "},"geoData":{"latitude":"45.4","longitude":9.1},'
                '"people":[{"name":"A"},{"name":"\\u00c8 \\"q\\""}]}')
    scrivi_json("numbers",
                '{"photoTakenTime":{"timestamp":1.6e9},"geoData":{"latitude":-9e1,"longitude":180}}')
    scrivi_json("lone-surrogates-huge-numbers",
                '{"description":"\\ud83d","t":["\\udc00x","\\ud83d\\u0041"],"n":[1e400,-0.5E+999,1e-400],'
                '"photoTakenTime":{"timestamp":1e400},"creationTime":{"timestamp":1600000000},'
                '"geoData":{"latitude":1e400,"longitude":9},"geoDataExif":{"latitude":1,"longitude":2}}')
    scrivi_json("repeated-escaped-nul",
                '{"photoTakenTime":{"timestamp":"1"},"photo\\u0054akenTime":{"time\\u0073tamp":1600000000},'
                '"geoData":{"latitude":1,"longitude":2,"latitude":3},"geoData":null} \0[[\u00e9')


# ---- move logs -------------------------------------------------------------------

def semi_registro():
    testa = "when,action,from,to,identical_to\r\n"
    scrivi("fuzz_registro", "moves", testa +
           "2024-07-15 10:31:05,MOVED,/p/a.jpg,/p/Out/2024/07 - July/Italy - Rome/a.jpg,\r\n"
           "2024-07-15 10:31:06,DUPLICATE,/p/b.jpg,/p/Out/_Duplicates/p/b.jpg,/p/Out/2024/07 - July/a.jpg\r\n"
           "2024-07-15 10:31:07,COPIED,\"/p/c,d.jpg\",\"/p/Out/x \"\"q\"\".jpg\",\r\n")
    scrivi("fuzz_registro", "copies-only", testa +
           "2024-07-15 10:31:05,COPIED,/p/a.jpg,/p/Out/Unknown date/a.jpg,\r\n"
           "2024-07-15 10:31:06,COPIED,/p/b.jpg,/p/Out/Unknown date/b.jpg,\r\n")
    scrivi("fuzz_registro", "line-breaks-in-paths", testa.replace("\r\n", "\n") +
           "2024-07-15 10:31:05,COPIED,\"/p/two\nlines.jpg\",\"/p/Out/two\r\nlines.jpg\",\n"
           "2024-07-15 10:31:06,MOVED,/p/é.jpg,/p/Out/é.jpg,\n")
    scrivi("fuzz_registro", "moved-last-no-newline", testa + "t,COPIED,a,b,\r\nt,MOVED,c,d,")


# ---- settings --------------------------------------------------------------------

def semi_settings():
    scrivi("fuzz_settings", "language", '{"language": "de"}')
    scrivi("fuzz_settings", "escapes",
           '{"language": "fr", "note": "\\u00e9\\ud83d\\ude00\\n\\t\\"", "n": -1.5e3, "b": true,'
           ' "z": null, "a": [1, [2, {"x": []}]]}')
    scrivi("fuzz_settings", "duplicate-members", '{"language": "es", "language": "pt"}\n')
    scrivi("fuzz_settings", "values-kept-as-written",
           '{\n  "n": 123456789012345678901234567890, "s": "\\ud800",\n  "\\udbff": [1e400, -0, 1.50],'
           ' "lang\\u0075age" : "it", "t": "caf\u00e9"\n}\n')


# ---- file names ------------------------------------------------------------------

def semi_data_nome():
    for nome in ["IMG_20210704_102030.jpg", "PXL_20230101_000000123.MP.jpg",
                 "VID-20190228-WA0001.mp4", "2021-07-04 10.20.30.heic",
                 "Photo 2000.12.31.png", "scan_1989_2001-02-03.tif", "20240229.jpg",
                 ".20200101", "DSC_0001.JPG"]:
        scrivi("fuzz_data_nome", nome.replace(" ", "_").lower(), nome)


# ---- archives --------------------------------------------------------------------
# The first byte picks the kind the target opens the rest as: 0 zip, 1 tar, 2 tgz.

def tar_di(membri, gz=False):
    dati = io.BytesIO()
    with tarfile.open(fileobj=dati, mode="w", format=tarfile.PAX_FORMAT) as t:
        for nome, contenuto, tipo in membri:
            info = tarfile.TarInfo(nome)
            info.mtime = 1600000000
            info.type = tipo
            if tipo == tarfile.SYMTYPE or tipo == tarfile.LNKTYPE:
                info.linkname = contenuto
                t.addfile(info)
            elif tipo == tarfile.DIRTYPE:
                t.addfile(info)
            else:
                info.size = len(contenuto)
                t.addfile(info, io.BytesIO(contenuto))
    grezzo = dati.getvalue()
    return gzip.compress(grezzo, mtime=0) if gz else grezzo


def semi_archivio():
    jpg = b"\xff\xd8\xff\xe0" + bytes(range(200)) + b"\xff\xd9"
    json = b'{"photoTakenTime": {"timestamp": "1600000000"}}'
    takeout = [("Takeout/Google Photos/Album/", b"", tarfile.DIRTYPE),
               ("Takeout/Google Photos/Album/IMG_1.jpg", jpg, tarfile.REGTYPE),
               ("Takeout/Google Photos/Album/IMG_1.jpg.supplemental-metadata.json", json,
                tarfile.REGTYPE),
               ("Takeout/Google Photos/Album/Élan.mp4", b"\0\0\0\x18ftypmp42", tarfile.REGTYPE)]
    ostili = [("../climb.jpg", jpg, tarfile.REGTYPE), ("/abs.jpg", jpg, tarfile.REGTYPE),
              ("link.jpg", "/etc/passwd", tarfile.SYMTYPE),
              ("hard.jpg", "link.jpg", tarfile.LNKTYPE)]
    scrivi("fuzz_archivio", "zip-takeout", b"\0" + zip_di([(n, c) for n, c, t in takeout
                                                           if t == tarfile.REGTYPE]))
    scrivi("fuzz_archivio", "zip-stored", b"\0" + zip_di([("a/IMG_2.jpg", jpg)],
                                                          zipfile.ZIP_STORED))
    scrivi("fuzz_archivio", "tar-takeout", b"\1" + tar_di(takeout))
    scrivi("fuzz_archivio", "tar-hostile", b"\1" + tar_di(ostili))
    scrivi("fuzz_archivio", "tgz-takeout", b"\2" + tar_di(takeout, gz=True))
    scrivi("fuzz_archivio", "tgz-hostile", b"\2" + tar_di(ostili, gz=True))


if __name__ == "__main__":
    semi_video()
    semi_contenitori()
    semi_exif()
    semi_exif_rapido()
    semi_heif()
    semi_luoghi()
    semi_json()
    semi_registro()
    semi_settings()
    semi_data_nome()
    semi_archivio()
