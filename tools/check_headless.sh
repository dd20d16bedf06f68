#!/usr/bin/env bash
# Headless programs must not need Qt Gui or Qt Widgets: they run on servers and in scripts where
# no display libraries are installed. Usage: check_headless.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if bad=$(grep -E '^libQt6(Gui|Widgets|OpenGL)' <<<"$needed"); then
    echo "$program needs $(tr '\n' ' ' <<<"$bad")"
    status=1
  else
    echo "$program: no Qt Gui or Widgets"
  fi
done
exit $status
