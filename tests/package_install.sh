#!/usr/bin/env bash
# Installs the packages built by scripts/package into a throwaway Debian
# root made with mmdebstrap (from Debian's packages, as a station owner's
# apt would), and checks there what a new user meets: nimbulog --version,
# nimbulog-ctl config saying what to set next, nimbulog-ctl archive info,
# the configuration readable by the nimbulog group only, the logger's
# service enabled and the companions disabled.  Each companion's own user,
# in the nimbulog group, reads the archive that the logger writes as
# nimbulog (the logger against the emulator, both run as nimbulog), and
# nimbulog-upload's delivery database is read by another companion; the
# upgrade of an installation whose delivery database and password file
# belonged to nimbulog gives them to the companions' users.  Then it purges
# them, which removes the configuration and keeps the archive.
# Skipped, with a message, where the root cannot be made (no mmdebstrap, not
# root, no network to Debian's mirror).
# Usage: tests/package_install.sh DIR_WITH_DEBS [LOG]
set -euo pipefail
debs=$(cd "$1" && pwd)
log=${2:-$debs/install.log}

skip() { echo "package install test skipped: $*" | tee "$log"; exit 0; }
command -v mmdebstrap >/dev/null 2>&1 || skip "mmdebstrap is not installed (apt install mmdebstrap)"
[ "$(id -u)" -eq 0 ] || skip "making the root needs root"
arch=$(dpkg --print-architecture)
packages=()
for p in nimbulog nimbulog-web nimbulog-sync nimbulog-mqtt nimbulog-upload libnimbulog-dev; do
  deb=$(ls "$debs"/"${p}"_*_"$arch".deb 2>/dev/null | head -1)
  [ -n "$deb" ] || { echo "no ${p}_*_$arch.deb in $debs (scripts/package builds them)"; exit 1; }
  packages+=("$deb")
done
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debs"
cp "${packages[@]}" "$work/debs/"

# What runs inside the root; every command is echoed into the log.  Every
# path in it (/var/lib/nimbulog, /etc/nimbulog.conf, /tmp) is the throwaway
# root's own, which is what the packages install into: the host's are never
# touched.
cat > "$work/inside.sh" <<'INSIDE'
set -eu
fail() { echo "FAILED: $*"; exit 1; }
export DEBIAN_FRONTEND=noninteractive
echo '$ apt-get install ./nimbulog_*.deb ./nimbulog-web_*.deb ./nimbulog-sync_*.deb ./nimbulog-mqtt_*.deb ./nimbulog-upload_*.deb ./libnimbulog-dev_*.deb'
cd /tmp/debs && apt-get install -y -q --no-install-recommends ./*.deb > /tmp/install.out 2>&1 || { cat /tmp/install.out; fail "install"; }
grep -v -e '^Get' -e '^Selecting' -e '^Preparing' -e '^Unpacking' -e 'Reading database' /tmp/install.out
echo '$ nimbulog --version'
nimbulog --version || fail "nimbulog --version"
echo '$ nimbulog-ctl config'
status=0
out=$(nimbulog-ctl config 2>&1) || status=$?
echo "$out"; echo "(status $status)"
echo "$out" | grep -q "^file: /etc/nimbulog.conf" || fail "config did not read /etc/nimbulog.conf"
echo "$out" | grep -q "SERIAL_DEVICE is not set in /etc/nimbulog.conf: set it" || fail "config does not say what to set"
echo '$ nimbulog-ctl config device   # the logger service'"'"'s condition'
status=0; nimbulog-ctl config device || status=$?
[ "$status" -eq 1 ] || fail "the condition holds without a configured device"
echo '$ nimbulog-ctl archive info'
status=0; nimbulog-ctl archive info 2>&1 || status=$?
echo "(status $status: the logger has not run yet)"
echo '$ stat -c "%U:%G %a" /etc/nimbulog.conf'
perm=$(stat -c "%U:%G %a" /etc/nimbulog.conf); echo "$perm"
[ "$perm" = "root:nimbulog 640" ] || fail "the configuration is not root:nimbulog 640"
echo '$ id nimbulog'
ids=$(id nimbulog); echo "$ids"
echo "$ids" | grep -q dialout || fail "nimbulog is not in dialout"
for unit in nimbulog.service nimbulog.path nimbulog-web.service nimbulog-sync.service \
            nimbulog-mqtt.service nimbulog-upload.service; do
  state=$(systemctl is-enabled "$unit" 2>/dev/null || true)
  echo "$unit: $state"
  case "$unit" in
    nimbulog.service | nimbulog.path) want=enabled ;;
    *) want=disabled ;;
  esac
  [ "$state" = "$want" ] || fail "$unit is $state, not $want"
done
echo '$ pkg-config --cflags --libs nimbulog'
pkg-config --cflags --libs nimbulog 2>/dev/null || ls /usr/lib/*/pkgconfig/nimbulog.pc

# Each companion's own user: the nimbulog group is its own, dialout is not.
for user in nimbulog-web nimbulog-sync nimbulog-mqtt nimbulog-upload; do
  echo "\$ id $user"
  ids=$(id "$user") || fail "no user $user"; echo "$ids"
  [ "$(id -gn "$user")" = nimbulog ] || fail "$user is not in the nimbulog group"
  ! echo "$ids" | grep -q dialout || fail "$user is in dialout"
done
echo '$ stat -c "%n %U:%G %a" /var/lib/nimbulog-upload /var/lib/nimbulog-sync'
dirs=$(stat -c "%n %U:%G %a" /var/lib/nimbulog-upload /var/lib/nimbulog-sync); echo "$dirs"
[ "$dirs" = "/var/lib/nimbulog-upload nimbulog-upload:nimbulog 750
/var/lib/nimbulog-sync nimbulog-sync:nimbulog 700" ] || fail "the companions' directories"
[ "$(getent passwd nimbulog-sync | cut -d: -f6)" = /var/lib/nimbulog-sync ] ||
  fail "nimbulog-sync's home (its ~/.pgpass) is not its directory"
grep -q '^UPLOAD_DATABASE /var/lib/nimbulog-upload/upload.sdb$' /etc/nimbulog.conf ||
  fail "the configuration does not put the delivery database in nimbulog-upload's directory"

# The logger writes the archive as nimbulog in its directory, open to the
# group alone (the service's StateDirectoryMode), from an emulated station
# on a line of the dialout group, as a serial port is; its files go to this
# root's /tmp.
install -d -o nimbulog -g nimbulog -m 0750 /var/lib/nimbulog
nimbulog-emulator > /tmp/emulator.out 2>&1 &
emulator=$!
line=
for _ in $(seq 50); do line=$(head -n 1 /tmp/emulator.out); [ -n "$line" ] && break; sleep 0.1; done
[ -n "$line" ] || { cat /tmp/emulator.out; fail "the emulator printed no line"; }
chgrp dialout "$line" && chmod 0660 "$line"
web_port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
sed -i -e "s|^#SERIAL_DEVICE .*|SERIAL_DEVICE $line|" -e "s|^WEB_PORT .*|WEB_PORT $web_port|" \
  -e 's|^#WEATHER_UNDERGROUND_ID .*|WEATHER_UNDERGROUND_ID ITEST1|' \
  -e 's|^#WEATHER_UNDERGROUND_PASSWORD .*|WEATHER_UNDERGROUND_PASSWORD station-key|' /etc/nimbulog.conf
(cd /var/lib/nimbulog && exec runuser -u nimbulog -- nimbulog) > /tmp/logger.out 2>&1 &
logger=$!
rows_as() { runuser -u "$1" -- nimbulog-ctl archive info 2>&1 | sed -n 's/^rows  *//p'; }
rows=
for _ in $(seq 100); do
  rows=$(rows_as nimbulog-web)
  [ -n "$rows" ] && [ "$rows" -gt 0 ] && break
  kill -0 "$logger" 2>/dev/null || { cat /tmp/logger.out; fail "the logger ended"; }
  sleep 0.1
done
echo '$ ls -ld /var/lib/nimbulog; ls -l /var/lib/nimbulog   # the logger running'
ls -ld /var/lib/nimbulog; ls -l /var/lib/nimbulog
for user in nimbulog-web nimbulog-sync nimbulog-mqtt nimbulog-upload; do
  echo "\$ runuser -u $user -- nimbulog-ctl archive info"
  got=$(rows_as "$user"); echo "rows $got"
  [ -n "$got" ] && [ "$got" -gt 0 ] || { runuser -u "$user" -- nimbulog-ctl archive info || true; fail "$user cannot read the archive"; }
  ! runuser -u "$user" -- sh -c ': > /var/lib/nimbulog/x' 2>/dev/null || fail "$user can write the archive's directory"
done
echo '$ runuser -u nobody -- nimbulog-ctl archive info   # not in the group'
! runuser -u nobody -- nimbulog-ctl archive info 2>/dev/null | grep -q '^rows  *[1-9]' ||
  fail "a user outside the nimbulog group reads the archive"

# nimbulog-upload as its own user: the archive's rows to Weather Underground
# (a dry run: nothing is sent), its delivery database made in its own
# directory; then that database read, after it ended, by another companion.
echo '$ runuser -u nimbulog-upload -- nimbulog-upload --once --dry-run'
out=$(runuser -u nimbulog-upload -- nimbulog-upload --once --dry-run 2>&1) || { echo "$out"; fail "nimbulog-upload --once --dry-run"; }
echo "$out" | tail -n 2
echo "$out" | grep -q '^wu: .*ID=ITEST1' || fail "nimbulog-upload sent no row"
echo '$ ls -l /var/lib/nimbulog-upload'
ls -l /var/lib/nimbulog-upload
[ "$(stat -c %U:%G /var/lib/nimbulog-upload/upload.sdb)" = nimbulog-upload:nimbulog ] ||
  fail "the delivery database is not nimbulog-upload's"
echo '$ runuser -u nimbulog-web -- nimbulog-ctl upload status'
out=$(runuser -u nimbulog-web -- nimbulog-ctl upload status 2>&1) || { echo "$out"; fail "upload status as nimbulog-web"; }
echo "$out"
echo "$out" | grep -q '^wu (Weather Underground)' || fail "nimbulog-web cannot read the delivery database"

# nimbulog-web as its own user: the newest row on its API.
echo "\$ runuser -u nimbulog-web -- nimbulog-web   # GET /api/current on port $web_port"
runuser -u nimbulog-web -- nimbulog-web > /tmp/web.out 2>&1 &
web=$!
answer=
for _ in $(seq 50); do
  answer=$(bash -c "exec 3<>/dev/tcp/127.0.0.1/$web_port && printf 'GET /api/current HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 && cat <&3" 2>/dev/null) && break
  kill -0 "$web" 2>/dev/null || { cat /tmp/web.out; fail "nimbulog-web ended"; }
  sleep 0.1
done
kill "$web"; wait "$web" || true
echo "$answer" | head -n 1
echo "$answer" | head -n 1 | grep -q ' 200' || { echo "$answer"; cat /tmp/web.out; fail "nimbulog-web did not answer"; }
echo "$answer" | grep -q '"outTemp"' || { echo "$answer"; fail "nimbulog-web shows no row"; }
echo "$answer" | grep -q '"upload":{"wu"' || { echo "$answer"; fail "nimbulog-web shows no upload figures"; }
kill "$logger" "$emulator"; wait "$logger" || true; wait "$emulator" || true

# An installation of an older release: nimbulog-upload's delivery database
# beside the archive and libpq's password file in nimbulog's home, both
# nimbulog's.  Configuring the packages again gives them to the companions'
# users; a configuration without UPLOAD_DATABASE still finds the database.
mv /var/lib/nimbulog-upload/upload.sdb /var/lib/nimbulog/upload.sdb
rm -f /var/lib/nimbulog-upload/upload.sdb-wal /var/lib/nimbulog-upload/upload.sdb-shm
chown nimbulog:nimbulog /var/lib/nimbulog/upload.sdb
printf 'db.example:5432:weather:station1:pg-secret\n' > /var/lib/nimbulog/.pgpass
chown nimbulog:nimbulog /var/lib/nimbulog/.pgpass; chmod 600 /var/lib/nimbulog/.pgpass
sed -i 's|^UPLOAD_DATABASE |#UPLOAD_DATABASE |' /etc/nimbulog.conf
echo '$ dpkg-reconfigure nimbulog-upload nimbulog-sync   # their postinst, as an upgrade runs it'
dpkg-reconfigure nimbulog-upload nimbulog-sync || fail "the companions' postinst"
[ "$(stat -c %U:%G /var/lib/nimbulog-upload/upload.sdb)" = nimbulog-upload:nimbulog ] ||
  fail "the old delivery database was not given to nimbulog-upload"
[ -L /var/lib/nimbulog/upload.sdb ] || fail "no link in the delivery database's old place"
[ "$(stat -c '%U %a' /var/lib/nimbulog-sync/.pgpass)" = "nimbulog-sync 600" ] ||
  fail "the password file was not given to nimbulog-sync"
runuser -u nimbulog-sync -- cat /var/lib/nimbulog-sync/.pgpass | grep -q pg-secret ||
  fail "nimbulog-sync cannot read its password file"
! runuser -u nimbulog-web -- cat /var/lib/nimbulog-sync/.pgpass 2>/dev/null || fail "nimbulog-web reads sync's password file"
echo '$ runuser -u nimbulog-upload -- nimbulog-upload --once --dry-run   # no UPLOAD_DATABASE'
out=$(runuser -u nimbulog-upload -- nimbulog-upload --once --dry-run 2>&1) || { echo "$out"; fail "nimbulog-upload after the upgrade"; }
echo "$out" | grep -q '^wu: ' || fail "nimbulog-upload sent no row after the upgrade"
echo "upgrade: the delivery database and the password file are the companions' own"
echo '$ apt-get purge nimbulog nimbulog-web nimbulog-sync nimbulog-mqtt nimbulog-upload libnimbulog-dev'
out=$(apt-get purge -y -q nimbulog nimbulog-web nimbulog-sync nimbulog-mqtt nimbulog-upload libnimbulog-dev 2>&1) || fail "purge"
echo "$out" | grep -v '^\(Reading\|(Reading\)'
echo "$out" | grep -q "the archive in /var/lib/nimbulog is kept" || fail "the purge does not say the archive is kept"
[ ! -e /etc/nimbulog.conf ] || fail "/etc/nimbulog.conf is left after the purge"
[ -f /var/lib/nimbulog/archive.sdb ] || fail "the purge removed the archive"
! dpkg-statoverride --list /etc/nimbulog.conf >/dev/null || fail "the permission override is left"
echo "package install test passed"
INSIDE

echo "== making a throwaway $suite root with mmdebstrap"
status=0
mmdebstrap --variant=apt --include=ca-certificates,pkg-config --quiet \
  --customize-hook="copy-in $work/debs $work/inside.sh /tmp" \
  --customize-hook='chroot "$1" sh /tmp/inside.sh' \
  "$suite" "$work/root" > "$log" 2>&1 || status=$?
cat "$log"
if [ $status -ne 0 ]; then
  if grep -q "FAILED:" "$log"; then exit 1; fi
  # Could not make the root at all (no mirror reachable, no room).
  if ! grep -q "package install test passed" "$log"; then
    grep -q '^\$ apt-get install' "$log" && exit 1
    skip "mmdebstrap could not make the root (status $status; its output is above)"
  fi
fi
grep -q "package install test passed" "$log"
