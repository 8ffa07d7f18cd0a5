#!/bin/sh
# What the client costs when left alone: starts it in tmux at 100x30 under a pty recorder
# (script), opens a practice game, then over SECONDS (default 60) measures the client's CPU
# time (all threads) and the bytes it writes to the terminal, and reports the time from start
# to the first frame. Usage: client_cost.sh path/to/quadrel [seconds]
set -eu
client=$(readlink -f "$1")
seconds=${2:-60}
dir=$(mktemp -d /tmp/client_cost.XXXXXX)
sock="client_cost_$$"
printf 'name: costprobe\n' > "$dir/config.yaml"
out="$dir/typescript"
cleanup() { tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

now_ns() { date +%s%N; }
start=$(now_ns)
tmux -L "$sock" new-session -d -x 100 -y 30 \
  "TERM=tmux-256color COLORTERM=truecolor script -q -f -O '$out' -c '$client --config $dir/config.yaml'"
# The first frame: the recorder has the screen clear of the first full frame.
first=""
for _ in $(seq 2000); do
  if [ -s "$out" ] && grep -q "$(printf '\033\\[2J')" "$out" 2>/dev/null; then first=$(now_ns); break; fi
  sleep 0.005
done
# The client: the recorder's child.
script_pid=$(tmux -L "$sock" list-panes -F '#{pane_pid}')
pid=""
for _ in $(seq 200); do
  for p in $(cat /proc/"$script_pid"/task/*/children 2>/dev/null); do
    sh_or_client=$(readlink -f /proc/"$p"/exe 2>/dev/null || true)
    if [ "$sh_or_client" = "$client" ]; then pid=$p; fi
    for q in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      [ "$(readlink -f /proc/"$q"/exe 2>/dev/null)" = "$client" ] && pid=$q
    done
  done
  [ -n "$pid" ] && break
  sleep 0.05
done
[ -n "$pid" ] || { echo "client did not start"; exit 1; }
# Practice: the second item of the title menu.
sleep 0.5
tmux -L "$sock" send-keys j Enter
for _ in $(seq 200); do
  tmux -L "$sock" capture-pane -p | grep -q Combo && break
  sleep 0.05
done
tmux -L "$sock" capture-pane -p | grep -q Combo || { echo "no game screen"; exit 1; }
sleep 2  # let the start settle
# CPU time in ns of every thread (schedstat), and in clock ticks of the whole process.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
cpu_ticks() { awk '{print $14 + $15}' /proc/"$pid"/stat; }
t0=$(now_ns); c0=$(cpu_ticks); n0=$(cpu_ns); b0=$(stat -c %s "$out")
sleep "$seconds"
t1=$(now_ns); c1=$(cpu_ticks); n1=$(cpu_ns); b1=$(stat -c %s "$out")
hz=$(getconf CLK_TCK)
tmux -L "$sock" capture-pane -p -e > "$dir/last_screen.txt"
awk -v c0="$c0" -v c1="$c1" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v b0="$b0" -v b1="$b1" \
    -v start="$start" -v first="$first" -v n0="$n0" -v n1="$n1" 'BEGIN {
  wall = (t1 - t0) / 1e9
  printf "measured %.1f s of an untouched practice game at 100x30\n", wall
  printf "cpu: %.3f %% of one core (%.1f ms on CPU; %d ticks of 1/%d s)\n", 100 * (n1 - n0) / 1e9 / wall, (n1 - n0) / 1e6, c1 - c0, hz
  printf "output: %.1f bytes per second (%d bytes)\n", (b1 - b0) / wall, b1 - b0
  if (first != "") printf "first frame: %.1f ms after start (recorder and tmux included)\n", (first - start) / 1e6
  else print "first frame: not seen"
}'
cp "$dir/last_screen.txt" "${COST_CAPTURE:-/dev/null}" 2>/dev/null || true
