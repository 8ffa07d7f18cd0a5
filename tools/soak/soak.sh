#!/bin/bash
# A soak of quadrel-server with its SSH front end: SESSIONS players over OpenSSH's ssh
# (ssh_players.py: churning, chatting, pasting, resizing, a tenth of them stopping reading)
# and BOTS TCP bots of the load tool (churning games, chatting) against one server for
# DURATION seconds. Best run on the ASan build of the server; the clients it starts may be
# another build's (SOAK_CLIENT).
#
# Every minute it writes the server's resident memory, descriptors and threads, the clients
# running and the session directories to OUT/samples.tsv; at the end it checks the live
# server for leaks (ASan builds: the load tool's probe, SIGUSR2), lets the load tool stop it,
# and writes what was left behind to OUT/left.txt. It stops everything early when the
# machine has less than SOAK_MIN_FREE_GB gigabytes available.
#
# Usage: tools/soak/soak.sh SERVER_BUILD_DIR CLIENT OUT [DURATION [SESSIONS [BOTS]]]
#   e.g. tools/soak/soak.sh build/asan build/play/cmd/quadrel/quadrel /tmp/soak 1800 200 1000
# Not part of make test.
set -u
build=$(readlink -f "$1")
client=$(readlink -f "$2")
out=$3
duration=${4:-1800}
sessions=${5:-200}
bots=${6:-1000}
min_free=${SOAK_MIN_FREE_GB:-4}
here=$(dirname "$(readlink -f "$0")")
server="$build/cmd/quadrel-server/quadrel-server"
load="$build/tools/load/quadrel-load"
probe="$build/tools/load/libquadrel_lsan_probe.so"

mkdir -p "$out"
out=$(readlink -f "$out")
rm -rf "$out/state" "$out/tmp" "$out/keys"
mkdir -p "$out/state" "$out/tmp" "$out/keys"
: > "$out/server.log"
for i in $(seq 0 49); do ssh-keygen -q -t ed25519 -N '' -C soak -f "$out/keys/key$i"; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The load tool starts the server with its own --listen-tcp; this adds the SSH front end.
cat > "$out/server.sh" <<EOF
#!/bin/sh
echo \$\$ > "$out/server.pid"
export XDG_STATE_HOME="$out/state" TMPDIR="$out/tmp"
$( [ -f "$probe" ] && echo "export LD_PRELOAD=\"\$(gcc -print-file-name=libasan.so):$probe\"" )
exec "$server" "\$@" --listen-ssh 127.0.0.1:$port --quadrel "$client" --max-players 100
EOF
chmod +x "$out/server.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
rm -f "$out/server.pid"
# The load tool measures DURATION once its bots have joined (over 60 s), then lets the
# server settle for 150 s before it stops it: the leak check runs in that time.
"$load" --players "$bots" --tcp --ramp 60 --duration "$duration" --churn --life 60 --chat 5 \
  --settle 150 --server "$out/server.sh" --server-log "$out/server.log" > "$out/load.txt" 2>&1 &
load_pid=$!
for _ in $(seq 600); do
  grep -q "SSH: listening on" "$out/server.log" 2>/dev/null && [ -s "$out/server.pid" ] && break
  sleep 0.1
done
pid=$(cat "$out/server.pid")
echo "server pid $pid, SSH port $port" | tee "$out/info.txt"

sample() {  # label
  local rss fds threads clients dirs avail
  rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status 2>/dev/null)
  fds=$(ls /proc/"$pid"/fd 2>/dev/null | wc -l)
  threads=$(awk '/^Threads/ {print $2}' /proc/"$pid"/status 2>/dev/null)
  clients=$(pgrep -c -P "$pid" 2>/dev/null)
  dirs=$(find "$out/tmp" -mindepth 1 -maxdepth 1 -name 'quadrel-ssh-*' 2>/dev/null | wc -l)
  avail=$(free -m | awk '/^Mem/ {print $7}')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%H:%M:%S)" "$1" "${rss:-gone}" \
    "$fds" "${threads:-gone}" "$clients" "$dirs" "$avail" | tee -a "$out/samples.tsv"
}
printf 'time\twhen\trss_kib\tfds\tthreads\tclients\tsession_dirs\tavail_mib\n' > "$out/samples.tsv"
sample start

python3 "$here/ssh_players.py" --port "$port" --sessions "$sessions" --duration "$duration" \
  --keys "$out/keys" --summary "$out/players.json" > "$out/players.txt" 2>&1 &
players_pid=$!

started=$(date +%s)
aborted=""
while kill -0 "$players_pid" 2>/dev/null; do
  sleep 60
  elapsed=$(( $(date +%s) - started ))
  label="t+${elapsed}s"
  [ "$elapsed" -ge 150 ] && [ "$elapsed" -lt 210 ] && label="$label warm"
  sample "$label"
  avail=$(free -g | awk '/^Mem/ {print $7}')
  if [ "$avail" -lt "$min_free" ]; then
    aborted="only ${avail} GB available at ${elapsed} s"
    echo "stopping: $aborted" | tee -a "$out/info.txt"
    kill "$players_pid" "$load_pid"
    break
  fi
done
wait "$players_pid"
sample "players gone"

# The bots leave at the end of the load tool's DURATION; the leak check follows.
if [ -z "$aborted" ]; then
  # The players started a few seconds after the bots' ramp began: the bots leave about a
  # minute after them. Their sockets gone, the rest is the server's own (about 20).
  for _ in $(seq 300); do
    [ "$(ls /proc/"$pid"/fd 2>/dev/null | wc -l)" -lt 100 ] && break
    sleep 1
  done
  sleep 10
  sample "bots gone"
  if [ -f "$probe" ] && kill -0 "$pid" 2>/dev/null; then
    kill -USR2 "$pid"
    for _ in $(seq 120); do grep -q "lsan-probe:" "$out/server.log" && break; sleep 1; done
    grep "lsan-probe:" "$out/server.log" | tee -a "$out/info.txt"
  fi
fi
wait "$load_pid"
echo "load tool status $?" | tee -a "$out/info.txt"

{
  echo "server process: $(kill -0 "$pid" 2>/dev/null && echo "still running" || echo gone)"
  echo "client processes of this server: $(pgrep -f -c -- "--config=$out/" || true)"
  echo "ssh processes to port $port: $(pgrep -f -c -- "-p $port " || true)"
  echo "session directories: $(find "$out/tmp" -mindepth 1 -maxdepth 1 -name 'quadrel-ssh-*' | wc -l)"
  echo "sockets on port $port: $(ss -Htan "( sport = :$port or dport = :$port )" | wc -l)"
  echo "player files: $(ls "$out/state/quadrel/players" 2>/dev/null | wc -l)"
  echo "sanitizer lines in the server log: $(grep -c -E 'Sanitizer|SUMMARY' "$out/server.log")"
} | tee "$out/left.txt"
