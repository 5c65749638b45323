#!/usr/bin/env bash
# The units' boundaries: product code includes, from another unit, only the
# headers that unit offers to others (below); the platform layer includes
# nothing of the station library, so their public headers form no cycle.
# Tests and benchmarks may reach a unit's private headers to test them.
set -euo pipefail
root=$1

# What each unit offers to the others.  A header not listed is private to
# its unit.
declare -A offered=(
  [nimbulog]="station_types.h version.h"
  [linux2300]="linux2300.h platform_time.h senders.h"
  [rw2300]="rw2300.h units.h output_files.h"
  [archive]="archive.h"
  [app]="logger.h"
  [emulator]="station.h pty_link.h weather.h"
  [ctl]="upload.h"
  [sync]="sync.h"
  [mqtt]="mqtt.h"
  [web]="web.h"
  [timekeeping]="timekeeping.h"
)

failed=0
cd "$root"
while IFS= read -r file; do
  unit=${file%%/*}
  while IFS= read -r header; do
    target=${header%%/*}
    name=${header#*/}
    [ "$target" = "$unit" ] && continue
    if [ "$unit" = linux2300 ] && [ "$target" = rw2300 ]; then
      echo "$file: the platform layer includes $header"; failed=1; continue
    fi
    [ -n "${offered[$target]+set}" ] || continue  # not a unit of the project
    case " ${offered[$target]} " in
      *" $name "*) ;;
      *) echo "$file: includes $header, private to $target"; failed=1 ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find app archive ctl emulator linux2300 nimbulog rw2300 sync mqtt web timekeeping \
           -path sync/tests -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
exit $failed
