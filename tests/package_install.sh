#!/usr/bin/env bash
# Installs the packages built by scripts/package into a throwaway Debian
# root made with mmdebstrap (from Debian's packages, as a station owner's
# apt would), and checks there what a new user meets: nimbulog --version,
# nimbulog-ctl config saying what to set next, nimbulog-ctl archive info,
# the configuration readable by the nimbulog group only, the logger's
# service enabled and the companions disabled; then purges them, which
# removes the configuration and keeps the archive.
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

# What runs inside the root; every command is echoed into the log.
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
# An archive the logger would have written, to be kept by the purge.
install -d -o nimbulog -g nimbulog /var/lib/nimbulog
echo rows > /var/lib/nimbulog/archive.sdb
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
