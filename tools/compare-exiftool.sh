#!/usr/bin/env bash
# Compares the dates and positions that KIVORA's own metadata readers take
# from photos and videos with what ExifTool reads from the same tags.
#
#   tools/compare-exiftool.sh [FOLDER]     (default: ../shared/samples/exif-samples)
#
# For photos, camera RAW files among them, the tags are the Exif sub-IFD's
# DateTimeOriginal and DateTimeDigitized (ExifTool's CreateDate), IFD0's
# DateTime (ModifyDate; a Panasonic RAW's IFD0 is ExifTool's PanasonicRaw
# group; a CRW's time is its CanonRaw DateTimeOriginal), and the GPS sub-IFD's
# latitude and longitude with their references;
# for QuickTime-family videos Apple's creation date and location (QuickTime
# Keys), the movie header's creation time in local time, and the user-data
# location; for other videos Matroska's DateUTC and ASF's creation date in
# local time, AVI's IDIT and an AVCHD clip's recording time as written. ExifTool's values go
# through the same choice as the readers' (first date that parses, "N"/"E" when
# a reference is missing, invalid positions dropped), so what is left are
# disagreements about what the files hold.
#
# Photos read by the EXIF reader's short way (plain JPEGs) and by its library
# are counted apart, and every photo is also read by the library alone
# (kivora-readmeta --library): the two ways must give the same answer.
#
# The readers run through the small program kivora-readmeta: $KIVORA_READMETA
# if set, else a built one under build*/bin/, else one compiled here with g++.
# Exit status: 0 when everything agrees, 1 on a disagreement, 2 on a problem.
set -euo pipefail

radice="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cartella="${1:-$radice/../shared/samples/exif-samples}"
[[ -d "$cartella" ]] || { echo "no folder: $cartella" >&2; exit 2; }
command -v exiftool >/dev/null || { echo "exiftool is not installed (libimage-exiftool-perl)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 2; }

lettore="${KIVORA_READMETA:-}"
if [[ -z "$lettore" ]]; then
  for candidato in "$radice"/build*/bin/kivora-readmeta; do
    [[ -x "$candidato" ]] && { lettore="$candidato"; break; }
  done
fi
if [[ -z "$lettore" ]]; then
  lettore="${TMPDIR:-/tmp}/kivora-readmeta-$(id -u)"
  sorgenti=("$radice/tools/kivora-readmeta.cpp" "$radice"/engine/src/lettori/{contenitori,exif,exif_rapido,propri,video}.cpp
            "$radice"/engine/src/base/*.cpp)
  aggiornato=1
  for s in "${sorgenti[@]}" "$radice"/engine/include/kivora/*.hpp; do
    [[ -x "$lettore" && "$lettore" -nt "$s" ]] || aggiornato=0
  done
  if [[ $aggiornato == 0 ]]; then
    echo "compiling kivora-readmeta into $lettore ..." >&2
    # shellcheck disable=SC2046
    g++ -std=c++20 -O2 -I"$radice/engine/include" -I"$radice/engine/src/lettori" "${sorgenti[@]}" \
      $(pkg-config --cflags --libs exiv2) -o "$lettore"
  fi
fi

exec python3 - "$cartella" "$lettore" <<'PYTHON'
import calendar, json, math, os, subprocess, sys, tempfile, time

cartella, lettore = sys.argv[1], sys.argv[2]
GREZZE = {".arw", ".cr2", ".cr3", ".crw", ".dng", ".mrw", ".nef", ".nrw", ".orf", ".pef", ".raf",
          ".raw", ".rw2", ".sr2", ".srw"}
EXIF = GREZZE | {".jpg", ".png", ".tif", ".avif", ".heic", ".heif", ".jpeg", ".jxl", ".tiff",
                 ".webp"}
QUICKTIME = {".3g2", ".3gp", ".m4v", ".mov", ".mp4"}
CONTENITORI = {".avi", ".m2ts", ".mkv", ".mpeg", ".mpg", ".mts", ".webm", ".wmv"}

def estensione(nome):
    punto = nome.rfind(".")
    return "" if punto < 0 else nome[punto:].lower()

def e_ftyp(percorso):
    try:
        with open(percorso, "rb") as f:
            return f.read(8)[4:8] == b"ftyp"
    except OSError:
        return False

file = []
for base, cartelle, nomi in os.walk(cartella):
    cartelle.sort()
    for nome in sorted(nomi):
        p = os.path.join(base, nome)
        est = estensione(nome)
        if est in EXIF or est in QUICKTIME or est in CONTENITORI or (est == "" and e_ftyp(p)):
            file.append(p)
if not file:
    print(f"no photos or videos under {cartella}")
    sys.exit(0)

# What the readers say, and which way each photo took; then the library alone.
def leggi(*opzioni):
    risultato, vie = {}, {}
    for i in range(0, len(file), 500):
        uscita = subprocess.run([lettore, *opzioni, *file[i:i + 500]], capture_output=True,
                                text=True, check=True).stdout
        for riga in uscita.splitlines():
            p, data, lat, lon, via = riga.split("\t")
            risultato[p] = (data or None, (float(lat), float(lon)) if lat else None)
            vie[p] = via
    return risultato, vie

nostri, via = leggi()
sola_libreria, _ = leggi("--library")

# What ExifTool says, tag by tag and group by group.
TAG = ["-ExifIFD:DateTimeOriginal", "-ExifIFD:CreateDate", "-IFD0:ModifyDate",
       "-PanasonicRaw:ModifyDate", "-CanonRaw:DateTimeOriginal", "-Matroska:DateTimeOriginal",
       "-ASF:CreationDate", "-RIFF:DateTimeOriginal", "-H264:DateTimeOriginal",
       "-GPS:GPSLatitude", "-GPS:GPSLatitudeRef", "-GPS:GPSLongitude", "-GPS:GPSLongitudeRef",
       "-Keys:CreationDate", "-QuickTime:CreateDate", "-Keys:GPSCoordinates",
       "-UserData:GPSCoordinates"]
with tempfile.NamedTemporaryFile("w", suffix=".args", delete=False) as elenco:
    elenco.write("\n".join(file) + "\n")
try:
    # -ee: an AVCHD clip's recording time sits in its video stream.
    risposta = subprocess.run(["exiftool", "-j", "-G1", "-n", "-ee", "-api", "QuickTimeUTC=1", "-charset",
                               "filename=utf8", *TAG, "-@", elenco.name],
                              capture_output=True, text=True)
finally:
    os.unlink(elenco.name)
loro = {r["SourceFile"]: r for r in json.loads(risposta.stdout or "[]")}

def data(testo, separatori=":"):
    """A date text as "YYYY:MM:DD HH:MM:SS", or None."""
    if testo is None:
        return None
    testo = str(testo).strip().strip("\0")[:19]
    for formato in ("%Y:%m:%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"):
        try:
            return time.strftime("%Y:%m:%d %H:%M:%S", time.strptime(testo, formato))
        except ValueError:
            pass
    return None

def valida(lat, lon):
    return (not math.isnan(lat) and not math.isnan(lon)
            and not (abs(lat) < 1e-6 and abs(lon) < 1e-6)
            and -90 <= lat <= 90 and -180 <= lon <= 180)

def numero(v):
    try:
        x = float(v)
        return x if math.isfinite(x) else None
    except (TypeError, ValueError):
        return None

def foto(r):
    d = None
    for tag in ("ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate", "IFD0:ModifyDate",
                "PanasonicRaw:ModifyDate", "CanonRaw:DateTimeOriginal"):
        d = data(r.get(tag))
        if d:
            break
    lat, lon = numero(r.get("GPS:GPSLatitude")), numero(r.get("GPS:GPSLongitude"))
    posizioni = []
    if lat is not None and lon is not None:
        if str(r.get("GPS:GPSLatitudeRef", "N")).strip().upper() in ("S", "W"):
            lat = -lat
        if str(r.get("GPS:GPSLongitudeRef", "E")).strip().upper() in ("S", "W"):
            lon = -lon
        if valida(lat, lon):
            posizioni.append((lat, lon))
    return d, posizioni

def video(r):
    d = data(r.get("Keys:CreationDate"))
    if d is None:
        film = data(r.get("QuickTime:CreateDate"))
        # The movie time must be later than 1990-01-01 00:00:00 UTC.
        if film and time.mktime(time.strptime(film, "%Y:%m:%d %H:%M:%S")) > 631152000:
            d = film
    posizioni = []
    for tag in ("Keys:GPSCoordinates", "UserData:GPSCoordinates"):
        parti = str(r.get(tag, "")).split()
        if len(parti) >= 2 and numero(parti[0]) is not None and numero(parti[1]) is not None:
            lat, lon = float(parti[0]), float(parti[1])
            if valida(lat, lon):
                posizioni.append((lat, lon))
    return d, posizioni

def istante(testo):
    """An instant ExifTool writes in UTC, as local "YYYY:MM:DD HH:MM:SS", taken
    only after 1990-01-01 like the readers do."""
    d = data(str(testo)[:19]) if testo is not None else None
    if d is None:
        return None
    secondi = calendar.timegm(time.strptime(d, "%Y:%m:%d %H:%M:%S"))
    return time.strftime("%Y:%m:%d %H:%M:%S", time.localtime(secondi)) if secondi > 631152000 else None

def contenitore(r):
    for tag in ("Matroska:DateTimeOriginal", "ASF:CreationDate"):
        if r.get(tag) is not None:
            return istante(r.get(tag)), []
    for tag in ("RIFF:DateTimeOriginal", "H264:DateTimeOriginal"):
        if r.get(tag) is not None:
            return data(r.get(tag)), []
    return None, []

vicine = lambda a, b: abs(a[0] - b[0]) < 1e-6 and abs(a[1] - b[1]) < 1e-6
accordi = disaccordi = date = posizioni_viste = 0
per_via = {}
for p in file:
    d_nostra, pos_nostra = nostri.get(p, (None, None))
    r = loro.get(p, {})
    est = estensione(p)
    d_loro, posizioni = (contenitore(r) if est in CONTENITORI else
                         foto(r) if est in EXIF else video(r))
    date += bool(d_loro)
    posizioni_viste += bool(posizioni)
    problemi = []
    if d_nostra != d_loro:
        problemi.append(f"date: readers {d_nostra} / exiftool {d_loro}")
    # Of a video's two locations the readers keep the first in atom order,
    # which ExifTool does not show: either one counts as agreement.
    if pos_nostra is None and posizioni:
        problemi.append(f"position: readers none / exiftool {posizioni[0]}")
    elif pos_nostra is not None and not any(vicine(pos_nostra, q) for q in posizioni):
        problemi.append(f"position: readers {pos_nostra} / exiftool "
                        f"{posizioni[0] if posizioni else None}")
    if nostri.get(p) != sola_libreria.get(p):
        problemi.append(f"short way {nostri.get(p)} / library alone {sola_libreria.get(p)}")
    conti = per_via.setdefault(via.get(p, "?"), [0, 0])
    conti[1 if problemi else 0] += 1
    if problemi:
        disaccordi += 1
        print(f"DISAGREE {os.path.relpath(p, cartella)}: " + "; ".join(problemi))
    else:
        accordi += 1
print(f"{len(file)} files ({date} with a date and {posizioni_viste} with a position by "
      f"exiftool): {accordi} agree, {disaccordi} disagree")
for nome, (si, no) in sorted(per_via.items()):
    print(f"  by {nome}: {si} agree, {no} disagree")
sys.exit(1 if disaccordi else 0)
PYTHON
