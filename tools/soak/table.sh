#!/bin/bash
# The attacks of attack.py and a few start-up checks against one build of quadrel-server,
# in a network namespace of its own (its loopback, an IPv6 /64 routed to it, its own
# iptables rules), so that nothing here touches the machine's network. Needs root (unshare,
# iptables) and OpenSSH's ssh.
#
# Usage: tools/soak/table.sh SERVER CLIENT OUT [ROW...]
#   SERVER, CLIENT: the quadrel-server and quadrel programs (e.g. build/play/cmd/...)
#   ROW: attack.py rows, or start (rows 8, 9, 11, 17); all when none are given.
# Results: OUT/table.jsonl (one JSON object a row) and OUT/server*.log.
set -u
if [ "${TABLE_IN_NS:-}" != 1 ]; then
  TABLE_IN_NS=1 exec unshare -n "$0" "$@"
fi
server=$(readlink -f "$1")
client=$(readlink -f "$2")
mkdir -p "$3"
out=$(readlink -f "$3")
shift 3
rows=("$@")
[ ${#rows[@]} -eq 0 ] && rows=(start flood paste huge silent idle ipv6 cut keys stopread name chat join empty log bidi)
here=$(dirname "$(readlink -f "$0")")
results="$out/table.jsonl"

ip link set lo up
ip -6 addr add 2001:db8:1:2::1/64 dev lo
ip -6 route add local 2001:db8:1:2::/64 dev lo 2>/dev/null
ip -6 addr add 2001:db8:1:3::1/64 dev lo

idle=90
pid=""
start_server() {  # log-name, extra options...
  local log="$out/$1"
  shift
  : > "$log"
  XDG_STATE_HOME="$out/state" TMPDIR="$out/tmp" "$server" --listen-tcp "[::]:1984" \
    --listen-ssh "[::]:2222" --quadrel "$client" "$@" 2> "$log" &
  pid=$!
  for _ in $(seq 300); do grep -q "SSH: listening" "$log" && return 0; sleep 0.1; done
  echo "server did not start: $(cat "$log")" >&2
  return 1
}
stop_server() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  echo "{\"row\": \"server stop\", \"status\": $?}" >> "$results"
}
json() { python3 -c 'import json,sys; print(json.dumps(dict(zip(sys.argv[1::2], sys.argv[2::2])), ensure_ascii=False))' "$@" >> "$results"; }

mkdir -p "$out/state" "$out/tmp"
for row in "${rows[@]}"; do
  case $row in
    start)
      # 8: a host key planted by another user, readable by all, in a world-writable directory.
      d=$(mktemp -d /tmp/table-key.XXXXXX)
      chmod 1777 "$d"
      ssh-keygen -q -t ed25519 -N '' -f "$d/key"
      chmod 0644 "$d/key"
      chown nobody "$d/key"
      msg=$(XDG_STATE_HOME="$out/state" "$server" --listen-ssh 127.0.0.1:0 --listen-tcp 127.0.0.1:1985 \
        --quadrel "$client" --ssh-host-key "$d/key" 2>&1 | tail -1); st=$?
      chown root "$d/key"
      msg2=$(XDG_STATE_HOME="$out/state" timeout 5 "$server" --listen-ssh 127.0.0.1:0 --listen-tcp 127.0.0.1:1985 \
        --quadrel "$client" --ssh-host-key "$d/key" 2>&1 | tail -1)
      chmod 0600 "$d/key"
      msg3=$(XDG_STATE_HOME="$out/state" timeout 5 "$server" --listen-ssh 127.0.0.1:0 --listen-tcp 127.0.0.1:1985 \
        --quadrel "$client" --ssh-host-key "$d/key" 2>&1 | tail -1)
      rm -rf "$d"
      json row "8 host key" other_user_0644 "$msg" own_0644 "$msg2" own_0600_in_1777_dir "$msg3"
      # 9: a relative --quadrel, from the client's own parent directory.
      cdir=$(dirname "$(dirname "$client")")
      rel="$(basename "$(dirname "$client")")/$(basename "$client")"
      (cd "$cdir" && XDG_STATE_HOME="$out/state" TMPDIR="$out/tmp" exec "$server" --listen-tcp "[::]:1984" \
        --listen-ssh "[::]:2222" --quadrel "$rel" 2> "$out/server-relative.log") &
      pid=$!
      sleep 2
      python3 "$here/attack.py" --pid "$pid" --ssh 127.0.0.1:2222 \
        --tcp 127.0.0.1:1984 --log "$out/server-relative.log" --idle 600 probe >> "$results"
      stop_server
      json row "9 relative" quadrel "$rel" log "$(grep -E 'SSH: (listening|probe)' "$out/server-relative.log" | cut -c21- | tr '\n' '|')"
      # 11: sessions alive at a crash, then a new start.
      start_server server-crash.log
      python3 "$here/attack.py" --pid "$pid" --ssh 127.0.0.1:2222 --tcp 127.0.0.1:1984 \
        --log "$out/server-crash.log" crash >> "$results" &
      attack=$!
      for _ in $(seq 200); do [ "$(ls "$out/tmp" | wc -l)" -ge 5 ] && break; sleep 0.1; done
      left_before=$(ls "$out/tmp" | wc -l)
      kill -KILL "$pid"; wait "$pid" 2>/dev/null
      sleep 2
      left=$(ls "$out/tmp" | wc -l)
      kill "$attack" 2>/dev/null; wait "$attack" 2>/dev/null
      start_server server-crash2.log
      json row "11 crash" session_dirs_at_kill "$left_before" left_after_kill "$left" \
        next_start "$(grep 'SSH: removed' "$out/server-crash2.log" | cut -c21-)" \
        left_after_start "$(ls "$out/tmp" | wc -l)"
      stop_server
      # 17: the help, each line within 80 columns and each option apart from its help.
      help=$("$server" -h 2>&1)
      json row "17 help" lines "$(echo "$help" | wc -l)" widest "$(echo "$help" | awk '{ if (length($0) > m) m = length($0) } END { print m }')" \
        run_together "$(echo "$help" | python3 -c '
import re, sys
bad = [l for l in sys.stdin.read().splitlines() if l.startswith("  -") and not re.match(r"^  -\S+( \S+)?(  +\S| *$)", l)]
print(len(bad), bad[:3])')" sample "$(echo "$help" | grep -A1 -- '-ssh-sessions-per-address' | tr '\n' '|')"
      ;;
    *)
      extra=()
      [ "$row" = keys ] && extra=(--ssh-max-player-files 100)
      [ "$row" = idle ] && extra=(--ssh-idle-timeout $idle)
      start_server "server-$row.log" "${extra[@]}"
      python3 "$here/attack.py" --pid "$pid" --ssh 127.0.0.1:2222 --tcp 127.0.0.1:1984 \
        --ssh6 "[2001:db8:1:2::1]:2222" --tcp6 "[2001:db8:1:2::1]:1984" --log "$out/server-$row.log" \
        --idle $idle --players "$out/state/quadrel/players" --keydir "$out/keys" "$row" | tee -a "$results"
      grep -cE 'Sanitizer|SUMMARY' "$out/server-$row.log" | xargs -I{} echo "{\"row\": \"$row sanitizer lines\", \"n\": {}}" >> "$results"
      stop_server
      ;;
  esac
done
