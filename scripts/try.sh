#!/bin/sh
# Builds the system and runs it once inside a private sandbox: the daemon with
# the sample configuration on three simulated lines, the tools sending
# transactions through it, totals, logs, archives and the shutdown.
# Nothing is left behind.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/tolv-sandbox --user tolvane:tolvane --service 4712 \
  --copy examples/tolvane.conf=/etc/tolvane.conf -- sh "$PWD/scripts/try-inside.sh"
