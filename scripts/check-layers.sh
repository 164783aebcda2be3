#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own. The build's
# include roots already stop this for code a layer compiles; this also
# catches headers that only higher layers include.
set -euo pipefail
cd "$(dirname "$0")/.."
# folder: the folders its files may include from
declare -A allowed=(
  [core]="core"
  [wire]="core wire"
  [engine]="core wire engine vnet"
  [vnet]="core wire engine vnet"
  [controller]="core wire engine vnet controller"
  [host]="core wire engine vnet controller host"
  [netcon]="core wire engine vnet controller host netcon"
  [cli]="core wire engine vnet controller host netcon cli"
)
status=0
for folder in "${!allowed[@]}"; do
  [[ -d $folder ]] || continue
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$text")
    [[ $target == "$text" ]] && continue
    [[ " ${allowed[$folder]} " == *" $target "* ]] && continue
    [[ -d $target ]] || continue  # not one of our folders
    echo "layer violation: $file:$line includes $target/ (a $folder file may use: ${allowed[$folder]})" >&2
    status=1
  done < <(grep -rn --include='*.cpp' --include='*.hpp' --include='*.h' '#include "' "$folder" || true)
done
exit $status
