#!/usr/bin/env bash
# Starts the client when it has been built; says plainly what exists otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
client=build/default/cmd/quadrel/quadrel
server=build/default/cmd/quadrel-server/quadrel-server
if [ -x "$client" ]; then
  exec "$client" "$@"
fi
echo "The terminal client is not built yet in this version of quadrel."
if [ -x "$server" ]; then
  echo "The dedicated server is: start it with"
  echo "  $server --listen-tcp :1984"
fi
exit 1
