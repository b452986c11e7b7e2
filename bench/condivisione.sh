#!/usr/bin/env bash
# A real run onto an sshfs share served on loopback, beside a copy that
# flushes each file (on sshfs syncfs does not reach the server, so per-file
# flushes are the fair peer). Needs root, FUSE, openssh-server and sshfs.
#   bench/condivisione.sh build/kivora-engine [rounds]
set -euo pipefail
motore=$(realpath "$1")
giri=${2:-5}
t=$(mktemp -d /tmp/kivora-bench-share-XXXXXX)
sshd_pid=
sshfs_pid=
finisci() {
  if mountpoint -q "$t/m"; then fusermount3 -u "$t/m" || umount -l "$t/m"; fi
  [[ -n $sshfs_pid ]] && kill "$sshfs_pid" 2>/dev/null || true
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$t"
}
trap finisci EXIT
mkdir -p "$t/srv" "$t/m" /run/sshd
ssh-keygen -q -t ed25519 -N "" -f "$t/host"
ssh-keygen -q -t ed25519 -N "" -f "$t/client"
cp "$t/client.pub" "$t/ak"
porta=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$t/cfg" <<CFG
Port $porta
ListenAddress 127.0.0.1
HostKey $t/host
AuthorizedKeysFile $t/ak
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
CFG
/usr/sbin/sshd -f "$t/cfg" -D -e 2>"$t/sshd.log" &
sshd_pid=$!
sleep 0.5
sshfs -f -o "IdentityFile=$t/client,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR,port=$porta" \
  "root@127.0.0.1:$t/srv" "$t/m" &
sshfs_pid=$!
for _ in $(seq 100); do mountpoint -q "$t/m" && break; sleep 0.05; done
mountpoint -q "$t/m"

# The peer: each file copied and flushed on its own, in one process.
cat > "$t/peer.py" <<'PY'
import os, shutil, sys
src, dst = sys.argv[1], sys.argv[2]
os.makedirs(dst, exist_ok=True)
for n in sorted(os.listdir(src)):
    d = os.path.join(dst, n)
    shutil.copy2(os.path.join(src, n), d)
    fd = os.open(d, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
PY

corpus() {  # folder count size
  mkdir -p "$1"
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(d, "IMG_20230415_%06d.jpg" % i), "wb") as f:
        f.write(os.urandom(size))
PY
}

misura() {  # label count size
  local etichetta=$1
  rm -rf "$t/src"
  corpus "$t/src" "$2" "$3"
  local k=() p=()
  for i in $(seq "$giri"); do
    rm -rf "$t/m/k" "$t/m/p"
    local a=$(date +%s.%N)
    "$motore" --source "$t/src" --dest "$t/m/k" --no-place >/dev/null
    local b=$(date +%s.%N)
    python3 "$t/peer.py" "$t/src" "$t/m/p"
    local c=$(date +%s.%N)
    k+=("$(echo "$b - $a" | bc)")
    p+=("$(echo "$c - $b" | bc)")
  done
  local mk=$(printf '%s\n' "${k[@]}" | sort -g | sed -n "$(( (giri + 1) / 2 ))p")
  local mp=$(printf '%s\n' "${p[@]}" | sort -g | sed -n "$(( (giri + 1) / 2 ))p")
  printf '%-28s engine %6.2f s   copy+fsync %6.2f s   speed %.2fx\n' "$etichetta" "$mk" "$mp" \
    "$(echo "$mp / $mk" | bc -l)"
}

misura "400 x 100 KB" 400 100000
misura "20 x 16 MB" 20 16000000
