#!/usr/bin/env bash
# The layers' arrows run one way: entry -> roles -> services -> platform -> common.
# Reads every #include "..." of the program's sources and names each one that
# runs back up, or from one role into another. Usage: include_direction.sh <source root>
set -euo pipefail
cd "$1"

roots=()
for d in src protocol app-context/src app-context/include; do
  [ -d "$d" ] && roots+=("$d")
done

find "${roots[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) | sort | awk '
  # Layer of a path from src/ (or from its library folder): "<rank> <name>";
  # the name tells the roles apart. Empty for a folder of no known layer.
  function layer(p) {
    if (p ~ /^common\//) return "0 common"
    if (p ~ /^platform\//) return "1 platform"
    if (p ~ /^sharing\//) return "3 sharing"
    if (p ~ /^(connector|local_server|lan_sharing|update|desktop)\//) return "2 service"
    if (p ~ /^(varnimoth\/protocol|varnimoth\/app_context|protocol|app-context)\//) return "2 service"
    if (p ~ /^host\//) return "3 host"
    if (p ~ /^gui\//) return "3 gui"
    if (p !~ /\//) return "4 entry"
    return ""
  }
  function rank(l) { return substr(l, 1, 1) + 0 }
  function name(l) { return substr(l, 3) }
  function report(text) { print text; failures++ }
  { files[++n] = $0; present[$0] = 1 }
  END {
    for (i = 1; i <= n; i++) {
      file = files[i]
      here = file; sub(/^src\//, "", here)
      from = layer(here)
      if (from == "") { report(file ": folder of no known layer (add it to the include-direction check)"); continue }
      dir = file; sub(/\/[^\/]*$/, "", dir)
      while ((getline line < file) > 0) {
        if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        inc = line; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
        if (("src/" inc) in present || inc ~ /^varnimoth\//) target = inc
        else if ((dir "/" inc) in present) { target = dir "/" inc; sub(/^src\//, "", target) }
        else continue  # a system or third-party header
        to = layer(target)
        if (to == "") report(file ": includes \"" inc "\" from a folder of no known layer")
        else if (rank(to) > rank(from)) report(file ": includes \"" inc "\": " name(from) " must not include " name(to))
        else if (rank(from) == 3 && rank(to) == 3 && name(from) != name(to))
          report(file ": includes \"" inc "\": the " name(from) " role must not include the " name(to) " role")
      }
      close(file)
    }
    if (failures) { print failures " include(s) against the layers'"'"' direction"; exit 1 }
    print "every include runs downward"
  }'
