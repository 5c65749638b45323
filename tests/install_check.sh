#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, checks that every file a user
# needs is there, and verifies the service units where systemd-analyze exists.
set -euo pipefail
build=$1
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" >/dev/null

root=$dest$prefix
expected=(
  bin/nimbulog bin/nimbulog-ctl bin/nimbulog-emulator
  lib/librw2300.a lib/liblinux2300.a lib/pkgconfig/nimbulog.pc
  include/rw2300/rw2300.h include/linux2300/linux2300.h
  share/doc/nimbulog/nimbulog.conf.example
  share/man/man1/nimbulog.1 share/man/man1/nimbulog-ctl.1 share/man/man1/nimbulog-emulator.1
  lib/systemd/system/nimbulog.service lib/systemd/system/nimbulog-upload@.service
  lib/systemd/system/nimbulog-upload-wu.timer lib/systemd/system/nimbulog-upload-cwop.timer
  lib/sysusers.d/nimbulog.conf
)
missing=0
for f in "${expected[@]}"; do
  if [ ! -e "$root/$f" ]; then echo "missing: $prefix/$f"; missing=1; fi
done
[ $missing -eq 0 ] || exit 1

# nimbulog-web: the program (its page built in), its service and manual page,
# and the licence of the charting library it carries.
for f in bin/nimbulog-web lib/systemd/system/nimbulog-web.service share/man/man1/nimbulog-web.1 \
         share/doc/nimbulog/uPlot.LICENSE; do
  [ -e "$root/$f" ] || { echo "missing: $prefix/$f"; exit 1; }
done

# The example configuration names every key the reader knows.
for key in SERIAL_DEVICE CITIZEN_WEATHER_ID CITIZEN_WEATHER_LATITUDE CITIZEN_WEATHER_LONGITUDE \
           APRS_SERVER WEATHER_UNDERGROUND_ID WEATHER_UNDERGROUND_PASSWORD TIMEZONE WIND_SPEED \
           TEMPERATURE RAIN PRESSURE MYSQL_HOST MYSQL_USERNAME MYSQL_PASSWORD MYSQL_DATABASE \
           MYSQL_PORT PGSQL_CONNECT PGSQL_TABLE PGSQL_STATION; do
  grep -q "$key" "$root/share/doc/nimbulog/nimbulog.conf.example" || { echo "example lacks $key"; exit 1; }
done

# The installed headers and archives build a program through pkg-config.
if command -v pkg-config >/dev/null 2>&1; then
  cat > "$dest/use.cpp" <<'CPP'
#include <linux2300/linux2300.h>
int main() { config_record c; return get_configuration(&c, "/nonexistent") == -1 ? 0 : 1; }
CPP
  flags=$(PKG_CONFIG_SYSROOT_DIR=$dest PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config --cflags --libs nimbulog)
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  extra=
  grep -q '^NIMBULOG_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && extra=-fsanitize=address,undefined
  "${cxx:-c++}" -std=c++20 $extra "$dest/use.cpp" $flags -o "$dest/use"
  (cd "$dest" && ./use) || { echo "program against the installed library failed"; exit 1; }
fi

if command -v systemd-analyze >/dev/null 2>&1; then
  units=$dest/units
  mkdir -p "$units"
  # Point the commands at the programs just installed, so verify finds them.
  for u in "$root"/lib/systemd/system/*; do
    sed "s|$prefix/bin/|$root/bin/|g" "$u" > "$units/$(basename "$u")"
  done
  cp "$units/nimbulog-upload@.service" "$units/nimbulog-upload@wu.service"
  cp "$units/nimbulog-upload@.service" "$units/nimbulog-upload@cwop.service"
  out=$(systemd-analyze verify --man=no "$units"/nimbulog.service "$units"/nimbulog-upload@wu.service \
        "$units"/nimbulog-upload@cwop.service "$units"/*.timer 2>&1 || true)
  # A container without a running systemd cannot resolve the boot targets;
  # everything else the tool says is a fault of the units.
  faults=$(printf '%s\n' "$out" | grep -v -e 'sysinit.target not found' -e '^$' || true)
  if [ -n "$faults" ]; then printf '%s\n' "$faults"; exit 1; fi
fi
# nimbulog-web's service, verified on its own.
if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(systemd-analyze verify --man=no "$dest/units/nimbulog-web.service" 2>&1 || true)
  faults=$(printf '%s\n' "$out" | grep -v -e 'sysinit.target not found' -e '^$' || true)
  if [ -n "$faults" ]; then printf '%s\n' "$faults"; exit 1; fi
fi
echo "install check passed"
