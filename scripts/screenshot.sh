#!/usr/bin/env bash
# Makes docs/screenshot.png: a server, two example bots and the client in tmux, the client
# joined through the game list and playing a few pieces; tmux's screen (with colours) goes
# through aha to HTML and headless Chromium renders that to PNG.
# Needs the default build and, beyond setup.sh (CI never runs this): apt-get install aha chromium
# Usage: scripts/screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/screenshot.png}")
build=build/default
dir=$(mktemp -d)
sock=tmux-quadrel-screenshot-$$
server_pid=
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  kill $(jobs -p) 2>/dev/null || true
  # The client saves its configuration into the directory as it ends.
  rm -rf "$dir" 2>/dev/null || { sleep 1; rm -rf "$dir"; }
}
trap cleanup EXIT

printf 'name: Ada\n' >"$dir/config.yaml"
"$build/cmd/quadrel-server/quadrel-server" --listen-socket "$dir/s.sock" 2>"$dir/server.log" &
server_pid=$!
for _ in $(seq 100); do [ -S "$dir/s.sock" ] && break; sleep 0.1; done

tmux -L "$sock" new-session -d -x 120 -y 36 \
  "env HOME=$dir COLORTERM=truecolor TERM=xterm-256color $build/cmd/quadrel/quadrel \
   --config $dir/config.yaml --server $dir/s.sock; sleep 60"
keys() { for k in "$@"; do tmux -L "$sock" send-keys -t 0 "$k"; sleep 0.4; done; }
wait_for() {  # text on the client's screen, 10 s at most
  for _ in $(seq 100); do
    tmux -L "$sock" capture-pane -p -t 0 | grep -q "$1" && return 0
    sleep 0.1
  done
  echo "no '$1' on the screen" >&2
  exit 1
}
wait_for Play
keys Enter                 # Play: the game list
wait_for "No speed limit"
keys Enter                 # join the first game
wait_for "Waiting for at least two players"
bot=contrib/quadrel_bot.py
python3 "$bot" --connect "$dir/s.sock" --name Grace --game 1 --step 0.25 \
  --say "good luck, Ada" >/dev/null 2>&1 &
python3 "$bot" --connect "$dir/s.sock" --name Linus --game 1 --step 0.4 --say "" \
  >/dev/null 2>&1 &
wait_for "Starting game"
sleep 2.5                  # the match starts 2 s after the second player
keys Left Left Left Up x Right Right Right Up z Up Left Left Up x Right Right Right Right Up \
  Left Left Left Left Up Right Up x Left Left Up
keys Enter
tmux -L "$sock" send-keys -t 0 -l "have fun!"
keys Enter Right Right Up z Left Up x Right Right Right Right Right Up Left

# -N keeps trailing cells, so a frame at the right edge keeps its background.
tmux -L "$sock" capture-pane -e -N -p -t 0 >"$dir/screen.ansi"
{
  echo '<!DOCTYPE html><html><head><meta charset="utf-8"><style>'
  echo 'body{margin:0;background:#000}'
  echo 'pre{margin:0;padding:8px 10px;color:#d0d0d0;background:#000;'
  echo 'font-family:"DejaVu Sans Mono",monospace;font-size:15px;line-height:18px}'
  echo '</style></head><body><pre>'
  aha --black --no-header <"$dir/screen.ansi"
  echo '</pre></body></html>'
} >"$dir/screen.html"
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=830,668 \
  --screenshot="$out" "file://$dir/screen.html" >/dev/null 2>&1
echo "wrote $out"
