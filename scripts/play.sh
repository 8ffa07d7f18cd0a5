#!/usr/bin/env bash
# Starts the terminal client of the player's build (what `make play` runs); arguments go to
# the client.
set -euo pipefail
cd "$(dirname "$0")/.."
client=build/play/cmd/quadrel/quadrel
if [ ! -x "$client" ]; then
  echo "The client is not built: run 'make play-build' first." >&2
  exit 1
fi
exec "$client" "$@"
