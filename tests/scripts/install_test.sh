#!/bin/sh
# Installs the build into a staging prefix and builds a merchant program
# against the installed header and client library alone, shared and static.
# Runs inside the test sandbox (tolv-sandbox), whose /tmp is private.
# Usage: install_test.sh <build dir> <source dir> <c++ compiler> [link flags...]
set -u
build=$1 src=$2 cxx=$3
shift 3
stage=/tmp/stage
prefix=/opt/elsewhere
root=$stage$prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DESTDIR=$stage cmake --install "$build" --prefix $prefix > /tmp/install.out 2>&1 ||
  { cat /tmp/install.out; fail "cmake --install"; }

# The shared library answers to its soname; the header needs nothing else.
readelf -d $root/lib/libtolvane.so 2>/dev/null | grep -q 'SONAME.*\[libtolvane\.so\.1\]' || fail "no soname libtolvane.so.1"
for kind in shared static; do
  if [ $kind = shared ]; then lib="-L$root/lib -ltolvane -Wl,-rpath,$root/lib"; else lib=$root/lib/libtolvane.a; fi
  $cxx -o /tmp/pay-$kind "$src/examples/pay.cpp" -I$root/include $lib "$@" || { fail "$kind: build"; continue; }
  out=$(/tmp/pay-$kind); status=$?
  [ $status = 2 ] && [ "$out" = "usage: pay <merchant> <card number> <expiry> <amount>" ] ||
    fail "$kind: usage gave $status: $out"
  # No server in the sandbox: the library's own reason comes back.
  out=$(/tmp/pay-$kind shop 4111111111111111 1229 1.00); status=$?
  case "$status $out" in
  "1 refused: "?*) ;;
  *) fail "$kind: a sale gave $status: $out" ;;
  esac
done
readelf -d /tmp/pay-shared | grep -q 'NEEDED.*\[libtolvane\.so\.1\]' || fail "pay does not load libtolvane.so.1"

# The daemon finds its plug-ins beside it in any prefix.
readelf -d $root/sbin/tolvane | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib/tolvane\]' || fail "daemon RUNPATH"
for p in kiv vesk calvora; do
  [ -f $root/lib/tolvane/lib$p.so.1 ] || fail "lib$p.so.1 not installed"
done

[ $failures = 0 ] && echo "install: all cases passed"
exit $failures
