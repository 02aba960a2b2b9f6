#!/bin/sh
# The install script on a machine that lacks every package, with and without a
# policy-rc.d already there: it must succeed, leave that file as it found it,
# and keep the package scripts from starting services while it installs.
# Runs inside the test sandbox (tolv-sandbox), whose /usr and /tmp are private.
# Usage: deps_test.sh <path of scripts/deps.sh>
set -u
deps=$1
policy=/usr/sbin/policy-rc.d
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stand-ins: dpkg-query knows no package; apt-get records whether services
# were blocked when it installed, and fails the install when asked to.
cat > "$stubs/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$stubs/apt-get" <<'STUB'
#!/bin/sh
case " $* " in
*" install "*)
  if [ -x /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d; echo "policy $?" > "$STUBS/seen"
  else echo "policy none" > "$STUBS/seen"; fi
  [ -e "$STUBS/fail-install" ] && exit 100
  exit 0 ;;
esac
exit 0
STUB
chmod 755 "$stubs/dpkg-query" "$stubs/apt-get"

run() { STUBS=$stubs PATH="$stubs:$PATH" sh "$deps" > "$stubs/out" 2>&1; }

# Case 1: a policy-rc.d of the machine's own is there and must stay as it was.
mkdir -p /usr/sbin
printf '#!/bin/sh\n# the machine'"'"'s own\nexit 101\n' > "$policy"
chmod 755 "$policy"
before=$(cat "$policy")
run; status=$?
[ "$status" = 0 ] || { fail "with a policy-rc.d: exit status $status"; cat "$stubs/out"; }
[ "$(cat "$policy" 2>/dev/null)" = "$before" ] || fail "with a policy-rc.d: the file changed"
grep -q "policy 101" "$stubs/seen" 2>/dev/null || fail "with a policy-rc.d: services were not blocked"

# Case 2: none there; one blocks services during the install and is gone after.
rm -f "$policy" "$stubs/seen"
run; status=$?
[ "$status" = 0 ] || { fail "without a policy-rc.d: exit status $status"; cat "$stubs/out"; }
[ -e "$policy" ] && fail "without a policy-rc.d: the script left one behind"
grep -q "policy 101" "$stubs/seen" 2>/dev/null || fail "without a policy-rc.d: services were not blocked"

# Case 3: a failed install is reported as a failure, and cleaned up all the same.
touch "$stubs/fail-install"
run; status=$?
[ "$status" != 0 ] || fail "a failed install exited 0"
[ -e "$policy" ] && fail "a failed install left a policy-rc.d behind"

[ "$failures" = 0 ] && echo "deps.sh: all cases passed"
exit "$failures"
