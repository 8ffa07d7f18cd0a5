#!/usr/bin/env bash
# Starts the client when this version has one; otherwise says so and starts what exists.
set -euo pipefail
cd "$(dirname "$0")/.."
client=build/default/cmd/quadrel/quadrel
server=build/default/cmd/quadrel-server/quadrel-server
if [ -x "$client" ]; then
  exec "$client" "$@"
fi
echo "This version of quadrel has no terminal client yet."
if [ -x "$server" ]; then
  echo "Starting the dedicated server instead, on TCP port 1984 (Ctrl-C stops it):"
  echo "  $server --listen-tcp :1984"
  exec "$server" --listen-tcp :1984
fi
echo "Nothing to start: the build produced neither program." >&2
exit 1
