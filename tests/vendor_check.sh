#!/usr/bin/env bash
# The charting library kept in web/vendor/uplot is the one the npm lock
# pins: the same version and integrity, files unchanged since
# scripts/vendor-charts wrote them, and, where npm installed the package in
# web/node_modules, byte for byte the files of that package.
set -euo pipefail
src=$1
lock=$src/web/package-lock.json
vendor=$src/web/vendor/uplot
entry=$(sed -n '/"node_modules\/uplot": {/,/}/p' "$lock")
version=$(printf '%s\n' "$entry" | sed -n 's/.*"version": "\([^"]*\)".*/\1/p')
integrity=$(printf '%s\n' "$entry" | sed -n 's/.*"integrity": "\([^"]*\)".*/\1/p')
[ -n "$version" ] || { echo "no uplot version in $lock"; exit 1; }
read -r name vendored_version vendored_integrity < "$vendor/VERSION"
[ "$name" = uplot ] || { echo "$vendor/VERSION names $name"; exit 1; }
if [ "$vendored_version" != "$version" ] || [ "$vendored_integrity" != "$integrity" ]; then
  echo "web/vendor/uplot holds $vendored_version ($vendored_integrity);"
  echo "web/package-lock.json pins $version ($integrity): run scripts/vendor-charts"
  exit 1
fi
(cd "$vendor" && sha256sum --quiet -c SHA256SUMS) ||
  { echo "web/vendor/uplot was changed by hand: run scripts/vendor-charts"; exit 1; }
[ "$(wc -l < "$vendor/SHA256SUMS")" -eq 3 ] || { echo "SHA256SUMS lists $(wc -l < "$vendor/SHA256SUMS") files, not 3"; exit 1; }
installed=$src/web/node_modules/uplot
if [ -f "$installed/package.json" ] && grep -q "\"version\": \"$version\"" "$installed/package.json"; then
  for f in dist/uPlot.iife.min.js dist/uPlot.min.css LICENSE; do
    cmp -s "$installed/$f" "$vendor/$(basename "$f")" ||
      { echo "web/vendor/uplot/$(basename "$f") differs from npm's $f"; exit 1; }
  done
fi
echo "vendor check passed: uplot $version"
