#!/bin/sh
# Follows the README's set-up block ("On a real system:") as written, inside the
# test sandbox, with the build's daemon and a simulated line for each device
# section, and checks that every merchant of examples/tolvane.conf is served.
# Usage: readme_setup_test.sh <source dir>
set -u
src=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The sandbox's /var is the host's: the block's /var/tolvane goes to an
# overlay whose upper layer lies on the sandbox's private /tmp.
mkdir -p /tmp/var/upper /tmp/var/work
mount -t overlay overlay -o lowerdir=/var,upperdir=/tmp/var/upper,workdir=/tmp/var/work /var ||
  { echo "FAIL: no overlay on /var"; exit 1; }

# The indented lines after "On a real system:" (wrapped anywhere), up to the
# next paragraph.
awk '!on && (text " " $0) ~ /On a real system:$/ { on = 1; next }
     !on { text = $0; next }
     /^    / { print substr($0, 5); seen = 1; next }
     seen && !/^$/ { exit }' "$src/README.md" > /tmp/setup.sh
grep -q useradd /tmp/setup.sh || { echo "FAIL: no set-up block in the README"; cat /tmp/setup.sh; exit 1; }
# A fresh machine has no such user yet.
if id tolvane > /dev/null 2>&1; then userdel tolvane; fi
(cd "$src" && sh -e -x /tmp/setup.sh) > /tmp/setup.out 2>&1 || { cat /tmp/setup.out; fail "the set-up block"; }

# One simulated line per device section, playing its protocol's house.
sims=""
devices=$(awk '/^<device / { name = substr($2, 1, length($2) - 1) }
               /^protocol = / && name != "" { print name ":" $3 }
               /^<\/device>/ { name = "" }' /etc/tolvane.conf)
[ -n "$devices" ] || fail "no device section in /etc/tolvane.conf"
for line in $devices; do
  dev=${line%%:*} host=${line#*:}
  tolvsim --link /dev/$dev --host $host --owner tolvane > /tmp/$dev.ready &
  sims="$sims $!"
done
for line in $devices; do
  dev=${line%%:*}
  for i in $(seq 600); do grep -q ready /tmp/$dev.ready 2> /dev/null && break; sleep 0.1; done
  grep -q ready /tmp/$dev.ready || fail "line $dev not ready"
done

tolvane
for i in $(seq 600); do [ -S /dev/tolvane ] && break; sleep 0.1; done
[ -S /dev/tolvane ] || fail "the daemon made no /dev/tolvane"

merchants=$(sed -n 's/^<merchant \([A-Za-z0-9]*\)>$/\1/p' /etc/tolvane.conf)
[ -n "$merchants" ] || fail "no merchant section in /etc/tolvane.conf"
for m in $merchants; do
  out=$(tolvsend $m sale card=4111111111111111 expiry=1230 amount=1.00 2>&1)
  case "$out" in
  *"Result code:S(83)"*) echo "merchant $m served" ;;
  *) fail "merchant $m not served: $out" ;;
  esac
done

if [ -f /var/run/tolvane.pid ]; then
  kill -TERM "$(cat /var/run/tolvane.pid)"
  for i in $(seq 1200); do [ -e /var/run/tolvane.pid ] || break; sleep 0.1; done
fi
kill -TERM $sims 2> /dev/null
wait

[ $failures = 0 ] && echo "readme set-up: every merchant served"
exit $failures
