#!/usr/bin/env bash
# The allowed arrows between the source folders, written down once. Every quoted include in src/
# and sim/ is checked against them; an include that goes the wrong way is printed with its file
# and its arrow, and the check fails. Usage: check_layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# layer: the layers it may include (besides itself). Bottom first.
declare -A allowed=(
  [protocol]=""
  [platform]="protocol"
  [platform/widgets]="platform protocol"
  [config]="protocol"
  [client]="protocol platform"
  [window]="protocol platform platform/widgets config"
  [monitor]="protocol platform platform/widgets"
  [procedures]="protocol platform config client"
  [certify]="protocol platform platform/widgets config client procedures production"
  [production]="protocol platform config client procedures"
  [server]="protocol platform config client procedures production"
  [cli]="protocol platform config client procedures production server"
  [sim]="protocol"
)
# Files that compose a program from several layers.
declare -A composes=(
  [src/window/app/main.cpp]="monitor certify"
)

# Sets `layer` to the layer of a file, or of an include path as written ("window/app/x.h" ->
# window); empty for a bare file name. No subshells: this runs once an include.
layer_of() {
  local p=${1#src/}
  case $p in
    sim/*) layer=sim ;;
    platform/widgets/*) layer=platform/widgets ;;
    */*) layer=${p%%/*} ;;
    *) layer="" ;;
  esac
}

failures=0
while IFS=: read -r file inc; do
  layer_of "$file"
  from=$layer
  [ -n "$from" ] || continue
  if [ -z "${allowed[$from]+set}" ]; then
    echo "$file: the folder '$from' has no row in the allowed arrows"
    failures=$((failures + 1))
    continue
  fi
  layer_of "$inc"
  to=$layer
  # Same-folder includes ("receiver.h") and the layer itself are always fine; only our own
  # folders are checked.
  [ -n "$to" ] && [ "$to" != "$from" ] && [ -n "${allowed[$to]+set}" ] || continue
  case " ${allowed[$from]} ${composes[$file]:-} " in
    *" $to "*) ;;
    *)
      echo "$file: $from -> $to (include \"$inc\") goes against the layers"
      failures=$((failures + 1))
      ;;
  esac
done < <(grep -rHo --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' src sim |
  sed 's/:[^"]*"\([^"]*\)"$/:\1/' | sort)

if [ "$failures" -gt 0 ]; then
  echo "$failures include(s) against the layers"
  exit 1
fi
echo "layers hold"
