#!/usr/bin/env bash
# The main job on the simulated platform.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
bin=build/default/bin
if [ ! -x "$bin/tarnix_splitd" ]; then
  echo "The helper daemon is not built yet; built so far:"
  ls "$bin"
  exit 0
fi
exec scripts/demo-run.sh "$bin"
