#!/usr/bin/env bash
# Checks that the example systemd unit's hardening leaves the server working, on a machine
# where systemd cannot start the unit itself: the server runs as an unprivileged user with
# no capabilities, the unit's umask, other processes hidden in /proc, and the unit's system
# call rules (scripts/unit_sandbox.py); two example bots play a match against it, one of
# them as another user over the socket; SIGTERM ends it with status 0.
# Needs root, util-linux (unshare, setpriv), systemd-analyze and python3-seccomp.
# Usage: check_unit.sh UNIT_FILE SERVER_BINARY BOT_SCRIPT
set -euo pipefail
unit=$1 server=$2 bot=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (to change users)"
/usr/bin/python3 -c 'import seccomp' 2>/dev/null || fail "needs python3-seccomp"

dir=$(mktemp -d -p /tmp quadrel-unit-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 0755 "$dir"
# What the unit's user can read: copies of the programs; /run/quadrel as systemd makes it.
install -m 0755 "$server" "$dir/quadrel-server"
install -m 0755 "$bot" "$dir/bot.py"
install -m 0755 "$here/unit_sandbox.py" "$dir/unit_sandbox.py"
install -m 0644 "$unit" "$dir/unit.service"
install -d -m 0755 -o nobody -g nogroup "$dir/run"
umask_value=$(sed -n 's/^UMask=//p' "$unit")
[ -n "$umask_value" ] || fail "the unit sets no UMask"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

unshare --mount --pid --fork sh -c '
  mount -t proc -o hidepid=invisible proc /proc || exit 97
  umask "$1"; shift
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups --bounding-set=-all \
    --inh-caps=-all --no-new-privs /usr/bin/python3 "$@"' sh "$umask_value" \
  "$dir/unit_sandbox.py" "$dir/unit.service" "$dir/quadrel-server" \
  --listen-socket "$dir/run/quadrel.sock" --listen-tcp "127.0.0.1:$port" 2>"$dir/server.log" &
server_pid=$!
for _ in $(seq 200); do
  [ -S "$dir/run/quadrel.sock" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$dir/server.log" >&2; fail "the server ended at start"; }
  sleep 0.05
done
[ -S "$dir/run/quadrel.sock" ] || fail "no socket after 10 s"
mode=$(stat -c %A "$dir/run/quadrel.sock")
echo "socket $mode (UMask=$umask_value)"
[ "${mode:8:1}" = w ] || fail "other users cannot connect to the socket ($mode)"

pid=$(pgrep -f "^$dir/quadrel-server" | head -1)
grep -E '^(Uid|CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr '\t' ' '

timeout 120 setpriv --reuid=daemon --regid=daemon --clear-groups /usr/bin/python3 "$dir/bot.py" \
  --connect "$dir/run/quadrel.sock" --name alpha --give-up-after 4 >"$dir/alpha.out" 2>&1 &
alpha=$!
timeout 120 /usr/bin/python3 "$dir/bot.py" --connect "127.0.0.1:$port" --name beta \
  >"$dir/beta.out" 2>&1 || fail "beta exited $?: $(cat "$dir/beta.out")"
wait "$alpha" || fail "alpha exited $?: $(cat "$dir/alpha.out")"
grep -q "^match over, winner: beta" "$dir/alpha.out" || fail "alpha did not see beta win"
echo "alpha (user daemon, over the socket) and beta (over TCP) played: $(grep '^match over' "$dir/beta.out")"

kill -TERM "$pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || { cat "$dir/server.log" >&2; fail "the server exited $status after SIGTERM"; }
[ -e "$dir/run/quadrel.sock" ] && fail "socket left behind"
echo "SIGTERM: status 0, socket removed"
