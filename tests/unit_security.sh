#!/usr/bin/env bash
# Every service unit in packaging/ rated by systemd-analyze security from the
# unit file alone: each at an exposure of 2.0 or less.  Each companion's
# unit (nimbulog-NAME.service) runs as its own user, named as the unit, never
# as the logger's nimbulog.  Skipped (77) where the systemd at hand cannot
# rate a unit offline.
set -euo pipefail
packaging=$1
limit=2.0
companions=0
for source in "$packaging"/nimbulog-*.service.in "$packaging"/nimbulog-*.service; do
  [ -e "$source" ] || continue
  unit=$(basename "$source" .in)
  users=$(sed -n 's/^User=//p' "$source")
  if [ "$users" != "${unit%.service}" ]; then
    echo "$unit: runs as '${users//$'\n'/ }', not its own user ${unit%.service}"
    exit 1
  fi
  companions=$((companions + 1))
done
[ "$companions" -ge 4 ] || { echo "only $companions companion units"; exit 1; }
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is missing"; exit 77; }
systemd-analyze security --help 2>&1 | grep -q -e '--offline' ||
  { echo "systemd-analyze cannot rate units offline"; exit 77; }
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
failed=0
rated=0
for source in "$packaging"/*.service "$packaging"/*.service.in; do
  [ -e "$source" ] || continue
  name=$(basename "$source" .in)
  # A template is rated as one of its instances.
  case $name in *@.service) name=${name%@.service}@example.service ;; esac
  sed 's|@CMAKE_INSTALL_FULL_BINDIR@|/usr/bin|g' "$source" > "$units/$name"
  rating=$(cd "$units" && systemd-analyze security --offline=yes "$name" 2>&1 || true)
  score=$(printf '%s\n' "$rating" | sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p")
  if [ -z "$score" ]; then
    printf '%s\n' "$rating"
    echo "$name: no exposure rating"
    failed=1
    continue
  fi
  rated=$((rated + 1))
  if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }'; then
    echo "$name: $score"
  else
    printf '%s\n' "$rating" | grep '✗' || true
    echo "$name: $score, more than $limit"
    failed=1
  fi
done
[ "$rated" -ge 5 ] || { echo "only $rated units rated"; failed=1; }
exit $failed
