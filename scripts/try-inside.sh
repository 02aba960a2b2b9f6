#!/bin/sh
# Runs inside the sandbox of scripts/try.sh, as root, with the real fixed paths.
set -e
mkdir -p /var/tolvane /usr/spool/uucp
chown tolvane:tolvane /var/tolvane /usr/spool/uucp

echo "== starting tolvane"
tolvane
sleep 1
echo "== /var/run/tolvane.pid"
ls -l /var/run/tolvane.pid
cat /var/run/tolvane.pid

echo "== stopping tolvane with SIGTERM"
kill -TERM "$(cat /var/run/tolvane.pid)"
for i in 1 2 3 4 5 6 7 8 9 10; do
  [ -e /var/run/tolvane.pid ] || break
  sleep 0.5
done
[ -e /var/run/tolvane.pid ] && echo "pid file still there" || echo "pid file removed"
