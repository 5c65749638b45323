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
  lib/librw2300.a lib/liblinux2300.a lib/liblinux2300_clock.a lib/pkgconfig/nimbulog.pc
  include/rw2300/rw2300.h include/linux2300/linux2300.h include/nimbulog/station_types.h
  share/doc/nimbulog/nimbulog.conf.example
  share/man/man1/nimbulog.1 share/man/man1/nimbulog-ctl.1 share/man/man1/nimbulog-emulator.1
  lib/systemd/system/nimbulog.service lib/systemd/system/nimbulog.path
  lib/udev/rules.d/60-nimbulog.rules
  lib/sysusers.d/nimbulog.conf lib/sysusers.d/nimbulog-sync.conf
  bin/nimbulog-sync share/man/man1/nimbulog-sync.1 lib/systemd/system/nimbulog-sync.service
)
missing=0
for f in "${expected[@]}"; do
  if [ ! -e "$root/$f" ]; then echo "missing: $prefix/$f"; missing=1; fi
done
# nimbulog-mqtt and nimbulog-upload with their units.
for f in bin/nimbulog-mqtt share/man/man1/nimbulog-mqtt.1 lib/systemd/system/nimbulog-mqtt.service \
         bin/nimbulog-upload share/man/man1/nimbulog-upload.1 \
         lib/systemd/system/nimbulog-upload.service lib/sysusers.d/nimbulog-mqtt.conf \
         lib/sysusers.d/nimbulog-upload.conf; do
  if [ ! -e "$root/$f" ]; then echo "missing: $prefix/$f"; missing=1; fi
done
[ $missing -eq 0 ] || exit 1

# nimbulog-web: the program (its page built in), its service and manual page,
# and the licence of the charting library it carries.
for f in bin/nimbulog-web lib/systemd/system/nimbulog-web.service share/man/man1/nimbulog-web.1 \
         lib/sysusers.d/nimbulog-web.conf \
         share/doc/nimbulog/uPlot.LICENSE share/doc/nimbulog/LICENSE share/doc/nimbulog/THIRD-PARTY.md; do
  [ -e "$root/$f" ] || { echo "missing: $prefix/$f"; exit 1; }
done

# The installed headers and archives build a program, through pkg-config
# where it exists, in C++20 as the project builds and in C++17, the oldest
# standard the headers need (the pkg-config file says so and leaves -std to
# the program).
flags="-I$root/include -L$root/lib -lrw2300 -llinux2300 -llinux2300_clock -lm"
if command -v pkg-config >/dev/null 2>&1; then
  pc() { PKG_CONFIG_SYSROOT_DIR=$dest PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config "$@" nimbulog; }
  [ "$(pc --variable=cxx_standard)" = 17 ] || { echo "nimbulog.pc does not name C++17"; exit 1; }
  flags=$(pc --cflags --libs)
  case " $flags " in *" -std="*) echo "nimbulog.pc sets a language standard: $flags"; exit 1;; esac
fi
cat > "$dest/use.cpp" <<'CPP'
#include <linux2300/linux2300.h>
#include <rw2300/rw2300.h>

#include <cstdio>

// Prints every key of the configuration, one a line.
static void print_key(const config_setting_view &setting, void *) { std::puts(setting.key); }

int main() {
    config_record c;
    if (get_configuration_noting(&c, "/nonexistent", config_search::given_only, nullptr,
                                 nullptr) != -1)
        return 1;
    list_configuration(&c, print_key, nullptr);
    return 0;
}
CPP
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
extra=
grep -q '^NIMBULOG_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && extra=-fsanitize=address,undefined
for std in c++17 c++20; do
  "${cxx:-c++}" -std=$std -Wall -Wextra -Wpedantic -Werror $extra "$dest/use.cpp" $flags \
    -o "$dest/use-$std" || { echo "the installed headers do not build as $std"; exit 1; }
done
# Each installed header builds on its own.
for header in rw2300/rw2300.h linux2300/linux2300.h nimbulog/station_types.h; do
  echo "#include <$header>" >"$dest/alone.cpp"
  "${cxx:-c++}" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$root/include" \
    "$dest/alone.cpp" || { echo "$header does not build on its own"; exit 1; }
done
(cd "$dest" && ./use-c++17 >keys) || { echo "program against the installed library failed"; exit 1; }

# The example configuration names every key the reader knows, each on a
# line of its own, commented out or not.
while read -r key; do
  grep -q "^#\?$key " "$root/share/doc/nimbulog/nimbulog.conf.example" ||
    { echo "example lacks $key"; exit 1; }
done < "$dest/keys"
[ "$(sort -u "$dest/keys" | wc -l)" -ge 31 ] || { echo "too few keys listed"; exit 1; }

if command -v systemd-analyze >/dev/null 2>&1; then
  units=$dest/units
  mkdir -p "$units"
  # Point the commands at the programs just installed, so verify finds them.
  for u in "$root"/lib/systemd/system/*; do
    sed "s|$prefix/bin/|$root/bin/|g" "$u" > "$units/$(basename "$u")"
  done
  out=$(systemd-analyze verify --man=no "$units"/nimbulog.service "$units"/nimbulog.path \
        "$units"/nimbulog-upload.service "$units"/nimbulog-sync.service 2>&1 || true)
  out+=$'\n'$(systemd-analyze verify --man=no "$units"/nimbulog-mqtt.service 2>&1 || true)
  # A container without a running systemd cannot resolve the boot targets;
  # everything else the tool says is a fault of the units.
  faults=$(printf '%s\n' "$out" | grep -v -e 'sysinit.target not found' -e '^$' || true)
  if [ -n "$faults" ]; then printf '%s\n' "$faults"; exit 1; fi

  # The sandboxes, as rated by the systemd at hand from the unit file alone:
  # the logger's an exposure of 3.0 or less, nimbulog-upload's (which needs
  # the network) 2.0 or less.
  if systemd-analyze security --help 2>&1 | grep -q -e '--offline'; then
    check_exposure() {
      local unit=$1 most=$2 rating score
      rating=$(systemd-analyze security --offline=yes "$units/$unit" 2>&1 || true)
      score=$(printf '%s\n' "$rating" | sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
      if [ -z "$score" ]; then printf '%s\n' "$rating"; echo "no exposure rating for $unit"; exit 1; fi
      if ! awk -v s="$score" -v m="$most" 'BEGIN { exit !(s <= m) }'; then
        printf '%s\n' "$rating" | grep '✗'
        echo "$unit is exposed: $score, more than $most"
        exit 1
      fi
      echo "$unit exposure: $score"
    }
    check_exposure nimbulog.service 3.0
    check_exposure nimbulog-upload.service 2.0
  fi
fi
# nimbulog-web's service, verified on its own.
if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(systemd-analyze verify --man=no "$dest/units/nimbulog-web.service" 2>&1 || true)
  faults=$(printf '%s\n' "$out" | grep -v -e 'sysinit.target not found' -e '^$' || true)
  if [ -n "$faults" ]; then printf '%s\n' "$faults"; exit 1; fi
fi
echo "install check passed"
