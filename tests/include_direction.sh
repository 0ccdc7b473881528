#!/usr/bin/env bash
# The layers' arrows run one way:
#   entry -> roles (host, gui -> gui/shell, sharing) -> services
#         -> the protocol and app-context libraries -> platform -> common.
# Reads every #include of the program's sources, whatever the file's extension,
# and names each one that runs back up or from one role into another, each one
# that is relative to the including file or names a project header in angle
# brackets, and each function a .cpp declares by hand instead of including the
# header that declares it. Usage: include_direction.sh <source root>
set -euo pipefail
cd "$1"

roots=()
for d in src protocol app-context; do
  [ -d "$d" ] && roots+=("$d")
done

# Every source by its name, and every other text file with an #include in it.
{
  find "${roots[@]}" -type f -regex '.*\.\(h\|hh\|hpp\|hxx\|h\.in\|inc\|ipp\|tpp\|inl\|ixx\|c\|cc\|cpp\|cxx\|cpp\.in\|m\|mm\)'
  grep -rlIE '^[[:space:]]*#[[:space:]]*include' "${roots[@]}" || true
} | sort -u | awk '
  # Layer of a path from src/ (or from a library folder): "<rank> <family> <name>".
  # A role and the layers inside it share a family; "-" is no role. Empty for
  # a folder of no known layer.
  function layer(p) {
    if (p ~ /^common\//) return "0 - common"
    if (p ~ /^platform\//) return "1 - platform"
    if (p ~ /^(protocol|app-context)\//) return "2 - library"
    if (p ~ /^(connector|local_server|lan_sharing|update|desktop)\//) return "3 - service"
    if (p ~ /^gui\/shell\//) return "4 gui shell"
    if (p ~ /^host\//) return "5 host host"
    if (p ~ /^gui\//) return "5 gui gui"
    if (p ~ /^sharing\//) return "5 sharing sharing"
    if (p ~ /^updater\//) return "6 updater updater"
    if (p !~ /\//) return "6 - entry"
    return ""
  }
  function field(l, i,   parts) { split(l, parts, " "); return parts[i] }
  function rank(l) { return field(l, 1) + 0 }
  function family(l) { return field(l, 2) }
  function name(l) { return field(l, 3) }
  function report(text) { print text; failures++ }
  # The project file an include names, as a path from the source root; empty
  # for a system or third-party header.
  # Sets `beside` when only the folder of the including file holds it.
  function resolve(inc, dir) {
    beside = 0
    if (("src/" inc) in present) return "src/" inc
    if (("protocol/include/" inc) in present) return "protocol/include/" inc
    if (("app-context/include/" inc) in present) return "app-context/include/" inc
    if (("app-context/testing/include/" inc) in present) return "app-context/testing/include/" inc
    if ((dir "/" inc) in present) { beside = 1; return dir "/" inc }
    return ""
  }
  # A path from the source root as the layers see it: from src/, or the
  # library folder itself.
  function layer_path(p) { sub(/^src\//, "", p); return p }
  function is_source(p) { return p ~ /\.(c|cc|cpp|cxx|cpp\.in|m|mm)$/ }

  # The text of a file without comments, string and character literals (each
  # left as an empty pair of quotes) and preprocessor lines.
  function code_of(file,   text, line, part, i, c, n, state, next2, start) {
    text = ""; state = ""
    while ((getline line < file) > 0) {
      if (state == "pp") { if (line !~ /\\$/) state = ""; continue }
      if (state == "" && line ~ /^[ \t]*#/) { if (line ~ /\\$/) state = "pp"; continue }
      part = ""; n = length(line)
      for (i = 1; i <= n; i++) {
        c = substr(line, i, 1)
        next2 = substr(line, i, 2)
        if (state == "block") { if (next2 == "*/") { state = ""; i++ } ; continue }
        if (state == "\"" || state == "'\''") {
          if (c == "\\") { i++; continue }
          if (c == state) { part = part c; state = "" }
          continue
        }
        if (next2 == "//") break
        if (next2 == "/*") { state = "block"; i++; continue }
        if (c == "\"" || c == "'\''") { state = c; part = part c; continue }
        part = part c
      }
      if (state == "\"" || state == "'\''") state = ""
      text = text part "\n"
    }
    close(file)
    return text
  }
  # The function name a namespace-scope statement declares or defines
  # (the identifier before its parameter list), or empty.
  function function_name(s,   head) {
    gsub(/[ \t\n]+/, " ", s); sub(/^ /, "", s); sub(/ $/, "", s)
    if (s ~ /^(using|typedef|namespace|static_assert|friend|return|class|struct|union|enum|concept|extern template|template class|template struct) /) return ""
    if (s !~ /\)( ?(const|noexcept|override|final|&|&&))*( ?-> ?[^()=]+)?$/) return ""
    head = s; sub(/\(.*$/, "", head)
    # A variable built from values ("T name(1, x)"): an argument that starts with a literal.
    if (s ~ /\( ?(""|'\''|[-0-9]|true[,)]|false[,)]|nullptr[,)]|&)/ || s ~ /, ?(""|'\''|[-0-9]|&)/) return ""
    if (head ~ /=/ || head ~ /(^| )operator/) return ""
    if (head !~ /[A-Za-z0-9_>*&] ?[*&]* ?~?[A-Za-z_][A-Za-z0-9_:]*$/) return ""
    if (head !~ / /) return ""  # a call or a macro: no return type
    sub(/^.*[ *&:]/, "", head)
    return head
  }
  function static_decl(s) { gsub(/[ \t\n]+/, " ", s); return s ~ /(^| )(static|constexpr|inline) / }
  # Names each function a .cpp declares by hand at namespace scope (outside an
  # anonymous namespace, not static) and does not define itself.
  function check_declarations(file,   code, n, i, c, depth, kind, stmt, hidden, fn, declared, defined, d, inner) {
    code = code_of(file)
    n = length(code); depth = 0; stmt = ""; hidden = 0
    for (d in declared) delete declared[d]
    for (d in defined) delete defined[d]
    for (i = 1; i <= n; i++) {
      c = substr(code, i, 1)
      if (depth > 0 && kind[depth] == "block") {
        if (c == "{") { depth++; kind[depth] = "block" }
        else if (c == "}") depth--
        continue
      }
      if (c == "{") {
        inner = stmt; gsub(/[ \t\n]+/, " ", inner); sub(/^ /, "", inner); sub(/ $/, "", inner)
        depth++
        if (inner ~ /(^| )namespace$/) { kind[depth] = "anon"; hidden++ }
        else if (inner ~ /(^| )namespace [A-Za-z_][A-Za-z0-9_:]*$/ || inner ~ /(^| )extern ""$/) kind[depth] = "namespace"
        else {
          kind[depth] = "block"
          fn = function_name(stmt)
          if (fn != "") defined[fn] = 1
        }
        stmt = ""
      } else if (c == "}") {
        if (depth > 0) { if (kind[depth] == "anon") hidden--; depth-- }
        stmt = ""
      } else if (c == ";") {
        fn = function_name(stmt)
        if (fn != "" && !hidden && !static_decl(stmt) && !(fn in declared)) declared[fn] = 1
        stmt = ""
      } else stmt = stmt c
    }
    for (d in declared)
      if (!(d in defined)) report(file ": declares \"" d "\" by hand (include the header that declares it)")
  }

  { files[++n] = $0; present[$0] = 1 }
  END {
    for (i = 1; i <= n; i++) {
      file = files[i]
      if (file ~ /(^|\/)CMakeLists\.txt$/ || file ~ /\.cmake$/) continue
      from = layer(layer_path(file))
      if (from == "") { report(file ": folder of no known layer (add it to the include-direction check)"); continue }
      dir = file; sub(/\/[^\/]*$/, "", dir)
      while ((getline line < file) > 0) {
        if (line !~ /^[ \t]*#[ \t]*include([ \t<"]|$)/) continue
        inc = line; sub(/^[ \t]*#[ \t]*include[ \t]*/, "", inc)
        angle = inc ~ /^</
        if (inc ~ /^"/) { sub(/^"/, "", inc); sub(/".*$/, "", inc) }
        else if (angle) { sub(/^</, "", inc); sub(/>.*$/, "", inc) }
        else { report(file ": includes " inc ": name the header in quotes"); continue }
        if (inc ~ /(^|\/)\.\.?\// || inc ~ /\\/) {
          report(file ": includes \"" inc "\": a relative include (name it from src/ or the library folder)")
          continue
        }
        target = resolve(inc, dir)
        if (target == "") continue  # a system or third-party header
        if (angle) { report(file ": includes <" inc ">: a project header (name it in quotes)"); continue }
        if (beside && inc ~ /\//) {
          report(file ": includes \"" inc "\": a relative include (name it from src/ or the library folder)")
          continue
        }
        to = layer(layer_path(target))
        if (to == "") report(file ": includes \"" inc "\" from a folder of no known layer")
        else if (rank(to) > rank(from)) report(file ": includes \"" inc "\": " name(from) " must not include " name(to))
        else if (family(from) != "-" && family(to) != "-" && family(from) != family(to))
          report(file ": includes \"" inc "\": the " family(from) " role must not include the " family(to) " role")
      }
      close(file)
      if (is_source(file)) check_declarations(file)
    }
    if (failures) { print failures " include(s) or declaration(s) against the layers'"'"' direction"; exit 1 }
    print "every include runs downward"
  }'
