#!/usr/bin/env bash
# Runs the demo's own script for one cycle of the logger against the
# emulator and checks that it showed the five files from a directory of its
# own (under its TMPDIR, which it leaves empty), that its archive is its own
# and the web page served, and that it removed its directory and said so.
# Takes one 60-second wind window.  Before that, a demo stopped by Ctrl-C
# must say where its files are and keep them, and the next demo remove
# them.  Nothing outside its own directory is looked at, so another logger
# on the host cannot make it fail.
set -euo pipefail
build=$1
source_dir=$2
names=(indoor.dat outdoor.dat rain.dat wind.dat upload.dat)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

# Starts the demo, waits until it shows its web page, then sends it SIGINT
# as Ctrl-C would; its output goes to $scratch/NAME.  Job control gives the
# demo a process group of its own, with SIGINT not ignored.
interrupted() {
  set -m
  TMPDIR=$scratch "$source_dir/scripts/demo-run" "$build" >"$scratch/$1" 2>&1 &
  local pid=$!
  set +m
  for _ in $(seq 150); do
    grep -q '^web page: \|did not start' "$scratch/$1" && break
    sleep 0.1
  done
  kill -INT "$pid"
  wait "$pid" || true
}
interrupted first.out
first=$(sed -n 's/^demo stopped; its files stay in \(.*\) until the next demo removes them:$/\1/p' \
  "$scratch/first.out")
[ -n "$first" ] && [ -f "$first/archive.sdb" ] ||
  { echo "FAIL: after Ctrl-C the demo did not say where it kept its files:"; cat "$scratch/first.out"; fail=1; }
interrupted second.out
grep -qx "removed the files of the previous demo: $first" "$scratch/second.out" && [ ! -e "$first" ] ||
  { echo "FAIL: the next demo did not remove the kept files:"; cat "$scratch/second.out"; fail=1; }
second=$(sed -n 's/^demo stopped; its files stay in \(.*\) until the next demo removes them:$/\1/p' \
  "$scratch/second.out")
[ -n "$second" ] && rm -rf "$second"
rm -f "$scratch/first.out" "$scratch/second.out"

status=0
TMPDIR=$scratch NIMBULOG_DEMO_CYCLES=1 timeout 180 "$source_dir/scripts/demo-run" "$build" \
  >"$scratch/demo.out" 2>&1 || status=$?
cat "$scratch/demo.out"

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
grep -q "^demo ended; its directory $scratch/nimbulog-demo-.* is removed\$" "$scratch/demo.out" ||
  { echo "FAIL: the demo did not say that it removed its directory"; fail=1; }
exit $fail
