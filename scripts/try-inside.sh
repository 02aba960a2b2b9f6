#!/bin/sh
# Runs inside the sandbox of scripts/try.sh, as root, with the real fixed paths:
# three simulated modem lines with a simulated clearing house each, the daemon
# with examples/tolvane.conf, and the tools sending real transactions.
set -u
# The sandbox's /var is the host's, while its /tmp is a private tmpfs: the
# sample configuration's working dir, /var/tolvane, moves to /tmp/tolvane, so
# nothing reaches the host.
WORK=/tmp/tolvane
sed -i "s|^working dir = /var/tolvane\$|working dir = $WORK|" /etc/tolvane.conf
grep -q "^working dir = $WORK\$" /etc/tolvane.conf || { echo "no working dir = /var/tolvane in /etc/tolvane.conf"; exit 1; }
mkdir -p $WORK /usr/spool/uucp
chown tolvane:tolvane $WORK /usr/spool/uucp

# The SQL tables of the kiv protocol (the daemon never creates them), and the
# sample's lines that log kiv transactions in them.
sed -i 's/^#\(kiv\.database.*\)$/\1/' /etc/tolvane.conf
grep -q '^kiv.database = true$' /etc/tolvane.conf || { echo "no #kiv.database = true in /etc/tolvane.conf"; exit 1; }
sqlite3 $WORK/kiv <<'SQL'
CREATE TABLE success (authorization CHAR(7), merchant CHAR(32), date CHAR(12),
  time CHAR(12), product_code int, keynum int, amount CHAR(12),
  transaction_code CHAR(3), transaction_number CHAR(5), description_code CHAR(5),
  card_number CHAR(17), expiry CHAR(5), ritid CHAR(16), ltd CHAR(7), rrn CHAR(13),
  raci CHAR(1), authsc CHAR(1), rcc CHAR(3), vcc CHAR(5), tsn CHAR(5));
CREATE INDEX success_keynum ON success (keynum);
CREATE TABLE fail (merchant CHAR(32), card_number CHAR(17), transaction_code CHAR(3),
  amount CHAR(9), expiry CHAR(5), response CHAR(128), date CHAR(7), time CHAR(7),
  description_code CHAR(5));
SQL
chown tolvane:tolvane $WORK/kiv
chmod 600 $WORK/kiv

run() { echo "\$ $*"; "$@"; echo "(exit status $?)"; }

echo "== simulated lines: modem1 kiv, modem2 vesk, modem3 calvora"
sims=""
for line in modem1:kiv modem2:vesk modem3:calvora; do
  dev=${line%%:*}; host=${line#*:}
  tolvsim --link /dev/$dev --host $host --owner tolvane > /tmp/$dev.ready &
  sims="$sims $!"
done
for dev in modem1 modem2 modem3; do
  for i in $(seq 50); do grep -q ready /tmp/$dev.ready 2>/dev/null && break; sleep 0.1; done
done

echo "== starting tolvane"
tolvane
for i in $(seq 50); do [ -S /dev/tolvane ] && break; sleep 0.1; done
echo "pid file /var/run/tolvane.pid: mode $(stat -c %a /var/run/tolvane.pid), content $(cat /var/run/tolvane.pid)"

VISA=4111111111111111
echo
echo "== kiv merchant shop1"
run vouch shop1 $VISA 1230 15.99
run reserve shop1 $VISA 1230 20.00 A1B2C3
run refund shop1 $VISA 1230 5.00
run rebate shop1 $VISA 1230 2.50 A1B2C3
run addrcheck shop1 $VISA 1230 1.00 12345
run batchsum shop1 5
echo "-- totals before the close"
run showsums $WORK/shop1.kiv.totals
echo "-- success log"
cat $WORK/shop1.kiv.success
echo "-- SQL rows of the kiv protocol"
sqlite3 -header $WORK/kiv "select keynum, merchant, transaction_code, amount, authorization, date, time from success"
sqlite3 -header $WORK/kiv "select merchant, transaction_code, amount, response from fail"
run settle shop1

echo
echo "== vesk merchant shop2 (sales and voids go through tolvsend, a test client:"
echo "   no tool sends them)"
run tolvsend shop2 sale card=$VISA expiry=1230 amount=42.00
run tolvsend shop2 sale card=$VISA expiry=1230 amount=10.00
run refund shop2 $VISA 1230 7.00
echo "-- void of line 1 of the success log (the 10.00 sale)"
run tolvsend shop2 void position=1
echo "-- vesk serves sales, refunds and voids only: a vouch is refused"
run vouch shop2 $VISA 1230 42.00
run showsums $WORK/shop2.vesk.totals
cat $WORK/shop2.vesk.success
run settle shop2

echo
echo "== calvora merchant shop3 (refunds and voids are approved without a call)"
run tolvsend shop3 sale card=$VISA expiry=1230 amount=15.99
run tolvsend shop3 sale card=378282246310005 expiry=1230 amount=120.00
run refund shop3 $VISA 1230 9.99
run tolvsend shop3 void position=0
run showsums $WORK/shop3.calvora.totals
cat $WORK/shop3.calvora.success
run settle shop3

echo
echo "== a merchant typed in capitals is not found"
run vouch SHOP1 $VISA 1230 1.00

echo
echo "== after the batch closes"
for m in shop1.kiv shop2.vesk shop3.calvora; do
  run showsums $WORK/$m.totals
done
echo "-- settlement archives"
find $WORK -mindepth 2 -type f | sort

echo
echo "== stopping tolvane with SIGTERM"
kill -TERM "$(cat /var/run/tolvane.pid)"
for i in $(seq 50); do [ -e /var/run/tolvane.pid ] || break; sleep 0.1; done
[ -e /var/run/tolvane.pid ] && echo "pid file still there" || echo "pid file removed"
echo "counter file: $(cat /etc/tolvane.num)"
kill -TERM $sims
wait
