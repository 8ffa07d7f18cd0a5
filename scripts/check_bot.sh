#!/usr/bin/env bash
# Two example bots against the real server on a Unix socket: both join the same game, one
# gives up early and tops out, the other wins; the server relays their chat and playfields.
# Usage: check_bot.sh SERVER_BINARY BOT_SCRIPT PYTHON
set -euo pipefail
server=$1 bot=$2 python=$3
# The server's socket goes in it: below /tmp when $TMPDIR is too long for the socket's path.
root=${TMPDIR:-/tmp}
[ ${#root} -le 60 ] || root=/tmp
dir=$(mktemp -d -p "$root")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/*.out "$dir"/server.log; do echo "== $f" >&2; cat "$f" >&2; done
  exit 1
}

"$server" --listen-socket "$dir/s.sock" 2>"$dir/server.log" &
server_pid=$!
for _ in $(seq 400); do
  [ -S "$dir/s.sock" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "server ended before listening"
  sleep 0.05
done
[ -S "$dir/s.sock" ] || fail "no socket after 20 s"

timeout 120 "$python" "$bot" --connect "$dir/s.sock" --name alpha --give-up-after 4 --trace \
  >"$dir/alpha.out" 2>"$dir/alpha.trace" &
alpha=$!
timeout 120 "$python" "$bot" --connect "$dir/s.sock" --name beta --say "good luck" \
  >"$dir/beta.out" 2>&1 &
beta=$!
wait "$alpha" || fail "alpha exited $?"
wait "$beta" || fail "beta exited $?"

for who in alpha beta; do
  # The answer to a join with "g" 0 names the game it placed the bot in.
  grep -qx "joined game 1 (No speed limit) as player [12]" "$dir/$who.out" ||
    fail "$who was not told which game it joined"
  grep -qx "match over, winner: beta.*" "$dir/$who.out" || fail "$who did not see beta win"
  grep -qx "<alpha> hello from a bot" "$dir/$who.out" || fail "$who missed alpha's chat"
  grep -qx "<beta> good luck" "$dir/$who.out" || fail "$who missed beta's chat"
done
grep -q "^topped out after" "$dir/alpha.out" || fail "alpha did not top out"
# Beta's reported playfield came back to alpha through the server with cells filled in.
"$python" - "$dir/alpha.trace" <<'PY' || fail "alpha never received beta's playfield with cells"
import json, sys
for line in open(sys.argv[1]):
    if not line.startswith("< "):
        continue
    msg = json.loads(line[2:])
    if msg["cmd"] != 12:
        continue
    for m in msg["Data"]["m"].values():
        if m.get("pn") == "beta" and any(m["M"]) and m.get("P"):
            sys.exit(0)
sys.exit(1)
PY

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "server exited $status after SIGTERM"
grep -q "Game 1: alpha was knocked out" "$dir/server.log" || fail "no knock-out in the server log"
grep -q "Winner: beta" "$dir/server.log" || fail "no winner in the server log"
[ -e "$dir/s.sock" ] && fail "socket file left behind"
echo "bots played a match: $(cat "$dir/beta.out" | grep '^match over')"
