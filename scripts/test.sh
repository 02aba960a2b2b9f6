#!/bin/sh
# Builds everything twice (plain and with address/undefined sanitizers) and
# runs every test of both builds. Installs what a fresh Debian 12 machine lacks.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
jobs=$(nproc)
for variant in build build-asan; do
  if [ "$variant" = build-asan ]; then san=ON; else san=OFF; fi
  cmake -S . -B "$variant" -G Ninja -DTOLV_SANITIZE=$san >/dev/null
  cmake --build "$variant" -j "$jobs"
done
# Leak reports at process exit are not failures here; every other sanitizer
# finding aborts the test that hit it.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for variant in build build-asan; do
  echo "== tests of $variant =="
  (cd "$variant" && ctest -j "$jobs" --output-on-failure) || status=1
done
exit $status
