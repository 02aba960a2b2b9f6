#!/bin/sh
# Installs the Debian 12 packages that building and testing need, when missing.
# Package scripts must not start a MariaDB service on the host: the tests start
# a private server of their own inside their sandbox.
set -e
PKGS="cmake ninja-build g++ libgtest-dev libgmock-dev libsqlite3-dev sqlite3 \
libmariadb-dev mariadb-server faketime iproute2 util-linux"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  made_policy=1
fi
# The script's status is the install's, whatever the clean-up finds: keep it.
cleanup() {
  status=$?
  if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi
  exit $status
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends $missing
