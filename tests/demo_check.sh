#!/usr/bin/env bash
# Runs the demo's own script for one cycle of the logger against the
# emulator and checks that it showed the five files from a directory of its
# own (under its TMPDIR, which it leaves empty), that its archive is its own
# and the web page served.  Takes one 60-second wind window.  Nothing
# outside its own directory is looked at, so another logger on the host
# cannot make it fail.
set -euo pipefail
build=$1
source_dir=$2
names=(indoor.dat outdoor.dat rain.dat wind.dat upload.dat)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
TMPDIR=$scratch NIMBULOG_DEMO_CYCLES=1 timeout 180 "$source_dir/scripts/demo-run" "$build" \
  >"$scratch/demo.out" 2>&1 || status=$?
cat "$scratch/demo.out"

fail=0
[ "$status" -eq 0 ] || { echo "FAIL: the demo ended with status $status"; fail=1; }
out=$(sed -n 's/.*its five files are written to \(.*\)$/\1/p' "$scratch/demo.out")
case "$out" in
  "$scratch"/nimbulog-demo-*/out) ;;
  *) echo "FAIL: the demo did not say where its files are, or they are not its own: '$out'"; fail=1 ;;
esac
for name in "${names[@]}"; do
  grep -qx -- "--- $out/$name" "$scratch/demo.out" || { echo "FAIL: $name not shown"; fail=1; }
done
grep -q '^Belso_homerseklet=' "$scratch/demo.out" || { echo "FAIL: no readings shown"; fail=1; }
grep -q '^&inhom=' "$scratch/demo.out" || { echo "FAIL: no upload fragment shown"; fail=1; }
# The archive in the demo's own directory, with its rows (the station's
# history ring and the cycle), and the web page on it.
grep -q "^--- archive $scratch/nimbulog-demo-.*/archive.sdb\$" "$scratch/demo.out" ||
  { echo "FAIL: the archive is not the demo's own"; fail=1; }
grep -Eq '^rows +[1-9][0-9]*$' "$scratch/demo.out" || { echo "FAIL: no archive rows shown"; fail=1; }
grep -q '^web page: http://127\.0\.0\.1:[0-9]*/ ' "$scratch/demo.out" ||
  { echo "FAIL: no web page address shown"; fail=1; }
[ -z "$(ls -A "$scratch" | grep -v '^demo.out$')" ] || { echo "FAIL: the demo left files"; fail=1; }
exit $fail
