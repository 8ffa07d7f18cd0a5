#!/usr/bin/env bash
# Starts the terminal client (what `make play` runs); arguments go to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
client=build/default/cmd/quadrel/quadrel
if [ ! -x "$client" ]; then
  echo "The client is not built: run 'make build' first." >&2
  exit 1
fi
exec "$client" "$@"
