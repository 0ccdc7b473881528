#!/usr/bin/env bash
# The layers' arrows run one way:
#   entry -> roles (host, gui -> gui/shell, sharing) -> services
#         -> the protocol and app-context libraries -> platform -> common;
#   the updater, an entry of its own, -> services.
# The services stand on each other in one order: desktop at the bottom, the
# connector and the local server on it, LAN sharing on the local server, the
# install/update layer on the connector. The app-context's test fixtures and
# build tools sit above the program: nothing of it reaches them.
# Reads every #include of the program's sources, whatever the file's extension,
# and names each one that runs back up or from one role into another, each one
# that is relative to the including file or names a project header in angle
# brackets, and each function a .cpp declares by hand instead of including the
# header that declares it. Reads each function declared or defined at namespace
# scope too: a file declares none in the namespace of a layer it may not reach,
# and a header none whose body lies in such a layer. Reads the CMake files as
# well: each library or program holds the files of one layer, links only what
# that layer may reach, and sees the include folders of its own layer only.
# Given the build folder, it judges the build's own graph as well: what CMake
# resolved (each target's files, what it links, each file of a layer's target
# it hands the linker, the include folders it compiles with) and the headers
# the compiler read for each file, a precompiled header's for every file of its
# target (layer_graph.py), whatever form the CMake files or the includes take;
# a reply older than a file its configure read, or left by a configure that
# did not finish, is refused.
# Usage: include_direction.sh <source root> [<build folder>]
set -euo pipefail
graph=/dev/null
if [ $# -ge 2 ]; then
  graph="$(mktemp)"
  trap 'rm -f "$graph"' EXIT
  python3 "$(dirname "$0")/layer_graph.py" "$1" "$2" >"$graph"
fi
cd "$1"

roots=()
for d in src protocol app-context; do
  [ -d "$d" ] && roots+=("$d")
done

# Every source by its name, every other text file with an #include in it, and
# the CMake files.
{
  find "${roots[@]}" -type f -regex '.*\.\(h\|hh\|hpp\|hxx\|h\.in\|inc\|ipp\|tpp\|inl\|ixx\|c\|cc\|cpp\|cxx\|cpp\.in\|m\|mm\)'
  grep -rlIE '^[[:space:]]*#[[:space:]]*include' "${roots[@]}" || true
  find "${roots[@]}" -type f \( -name CMakeLists.txt -o -name '*.cmake' \)
} | sort -u | awk -v graph="$graph" '
  BEGIN {
    # The services each name the services they stand on; the order is what
    # these reach, directly or through another.
    split("connector>desktop local_server>desktop lan_sharing>local_server update>connector", arrows, " ")
    for (a in arrows) { split(arrows[a], ends, ">"); below[ends[1] ">" ends[2]] = 1; services[ends[1]]; services[ends[2]] }
    for (k in services) for (i in services) for (j in services)
      if (((i ">" k) in below) && ((k ">" j) in below)) below[i ">" j] = 1
    for (k in services) if ((k ">" k) in below) { print "the services'"'"' order runs in a circle through " k; failures++ }
    # The folder whose layer owns each namespace of the program.
    owner["vdesk::platform"] = "platform"
    owner["vdesk::desktop"] = "desktop"
    owner["vdesk::connector"] = "connector"
    owner["vdesk::local_server"] = "local_server"
    owner["vdesk::lan"] = "lan_sharing"
    owner["vdesk::update"] = "update"
    owner["vdesk::host"] = "host"
    owner["vdesk::gui"] = "gui"
    owner["vdesk::shell"] = "gui/shell"
    owner["vdesk::sharing"] = "sharing"
    owner["varnimoth::protocol"] = "protocol"
    owner["varnimoth::app_context"] = "app-context"
    owner["varnimoth::app_context::testing"] = "app-context/testing"
    # Words of the CMake commands read here that name no file or target.
    split("STATIC SHARED MODULE OBJECT INTERFACE UNKNOWN IMPORTED GLOBAL ALIAS EXCLUDE_FROM_ALL WIN32 " \
          "MACOSX_BUNDLE PUBLIC PRIVATE LINK_PUBLIC LINK_PRIVATE LINK_INTERFACE_LIBRARIES SYSTEM BEFORE AFTER " \
          "CONFIGURE_DEPENDS LIST_DIRECTORIES FOLLOW_SYMLINKS RELATIVE debug optimized general", words, " ")
    for (w in words) keyword[words[w]] = 1
  }
  # Layer of a path from src/ (or from a library folder): "<rank> <family> <name>".
  # A role and the layers inside it share a family; "-" is no role. Each
  # service is named by its folder. Empty for a folder of no known layer.
  function layer(p,   folder) {
    if (p ~ /^common\//) return "0 - common"
    if (p ~ /^platform\//) return "1 - platform"
    if (p ~ /^app-context\/testing\//) return "7 support testing"
    if (p ~ /^app-context\/tools\//) return "7 support tools"
    if (p ~ /^(protocol|app-context)\//) return "2 - library"
    if (p ~ /^(connector|local_server|lan_sharing|update|desktop)\//) { folder = p; sub(/\/.*$/, "", folder); return "3 - " folder }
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
  # Why a file or target of layer `from` must not reach one of layer `to`
  # (`verb`: how it reaches it); empty when it may.
  function why(from, to, verb) {
    if (rank(to) > rank(from)) return name(from) " must not " verb " " name(to)
    if (family(from) != "-" && family(to) != "-" && family(from) != family(to))
      return "the " family(from) " role must not " verb " the " family(to) " role"
    if (rank(to) == rank(from) && family(from) != family(to)) return name(from) " must not " verb " " name(to)
    if (rank(from) == 3 && rank(to) == 3 && name(from) != name(to) && !((name(from) ">" name(to)) in below))
      return name(from) " must not " verb " " name(to) " (the services stand on each other in one order)"
    return ""
  }
  function same_layer(a, b) { return rank(a) == rank(b) && family(a) == family(b) }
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
  function is_code(p) { return is_source(p) || p ~ /\.(h|hh|hpp|hxx|h\.in|inc|ipp|tpp|inl|ixx)$/ }
  function is_cmake(p) { return p ~ /(^|\/)CMakeLists\.txt$/ || p ~ /\.cmake$/ }

  # A line that starts a preprocessor directive: "#" or its digraph "%:",
  # after any comments.
  function directive(line) {
    gsub(/\/\*([^*]|\*+[^*\/])*\*+\//, " ", line)
    return line ~ /^[ \t]*(#|%:)/
  }
  # The text of a file without comments, string and character literals (each
  # left as an empty pair of quotes) and preprocessor lines.
  function code_of(file,   text, line, part, i, c, n, state, next2, start) {
    text = ""; state = ""
    while ((getline line < file) > 0) {
      if (state == "pp") { if (line !~ /\\$/) state = ""; continue }
      if (state == "" && directive(line)) { if (line ~ /\\$/) state = "pp"; continue }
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
  # The function a namespace-scope statement declares or defines, as it is
  # written (with any qualification: "vdesk::gui::run"), or empty.
  function function_head(s,   head) {
    gsub(/[ \t\n]+/, " ", s); sub(/^ /, "", s); sub(/ $/, "", s)
    while (sub(/^(public|protected|private) ?: ?/, "", s)) {}
    if (s ~ /^(using|typedef|namespace|static_assert|friend|return|class|struct|union|enum|concept|extern template|template class|template struct) /) return ""
    if (s !~ /\)( ?(const|noexcept|override|final|&|&&))*( ?-> ?[^()=]+)?$/) return ""
    head = s; sub(/\(.*$/, "", head)
    # A variable built from values ("T name(1, x)"): an argument that starts with a literal.
    if (s ~ /\( ?(""|'\''|[-0-9]|true[,)]|false[,)]|nullptr[,)]|&)/ || s ~ /, ?(""|'\''|[-0-9]|&)/) return ""
    if (head ~ /=/ || head ~ /(^| )operator/) return ""
    if (head !~ /[A-Za-z0-9_>*&] ?[*&]* ?~?[A-Za-z_][A-Za-z0-9_:]*$/) return ""
    if (head !~ / /) return ""  # a call or a macro: no return type
    sub(/^.*[ *&]/, "", head)
    return head
  }
  # The identifier of a function head.
  function function_name(s,   head) { head = function_head(s); sub(/^.*:/, "", head); return head }
  function static_decl(s) { gsub(/[ \t\n]+/, " ", s); return s ~ /(^| )(static|constexpr|inline) / }
  # The folder of the layer that owns a namespace (the longest known prefix), or empty.
  function namespace_owner(ns,   best, k) {
    best = ""
    for (k in owner)
      if ((ns == k || index(ns, k "::") == 1) && length(k) > length(best)) best = k
    return best == "" ? "" : owner[best]
  }
  # The namespace (and class) a statement at `depth` is in.
  function scope_of(depth, kind, nsname,   ns, d) {
    ns = ""
    for (d = 1; d <= depth; d++)
      if ((kind[d] == "namespace" || kind[d] == "class") && nsname[d] != "") ns = ns (ns == "" ? "" : "::") nsname[d]
    return ns
  }
  # A qualified name as the file means it, from the namespace `ns` it is
  # written in: through the namespace aliases the file made, from the top when
  # it starts with the program'"'"'s own outer namespace.
  function qualified(qname, ns,   first, top, k) {
    first = qname; sub(/::.*$/, "", first)
    if (first in ns_alias) return ns_alias[first] substr(qname, length(first) + 1)
    if (first != "vdesk" && first != "varnimoth" && ns != "") {
      top = ns; sub(/::.*$/, "", top)
      qname = top "::" qname
    }
    for (k in ns_alias)
      if (k ~ /::/ && (qname == k || index(qname, k "::") == 1)) return ns_alias[k] substr(qname, length(k) + 1)
    return qname
  }
  # A function declared or defined at namespace or class scope: its namespace
  # is of a layer the file may reach; a header'"'"'s declarations are kept to be
  # matched with the bodies, which are kept as well.
  function note_function(file, from, stmt, depth, kind, nsname, defines,   head, ns, qual, own, text, first) {
    head = function_head(stmt)
    if (head == "") return
    ns = scope_of(depth, kind, nsname)
    qual = head; sub(/^::/, "", qual)
    if (qual ~ /::/) {
      sub(/::[^:]*$/, "", qual)
      first = qual; sub(/::.*$/, "", first)
      if ((first in ns_alias) || first == "vdesk" || first == "varnimoth") ns = qualified(qual, ns)
      else ns = ns (ns == "" ? "" : "::") qual
    }
    sub(/^.*:/, "", head)
    qual = (ns == "" ? "" : ns "::") head
    own = namespace_owner(ns)
    if (own != "") {
      text = why(from, layer(layer_path(own) "/x.h"), "reach")
      if (text != "") report(file ": " (defines ? "defines" : "declares") " " qual " in the namespace of " own ": " text)
    }
    if (defines) { body[qual] = body[qual] SUBSEP file }
    else if (!is_source(file)) { header_declares[file SUBSEP qual] = 1 }
  }
  # Names each function a .cpp declares by hand at namespace scope (outside an
  # anonymous namespace, not static) and does not define itself, and notes
  # each function of any file, at namespace scope or a member of a class
  # (note_function).
  function check_declarations(file, from,   code, n, i, c, depth, kind, nsname, stmt, hidden, fn, declared, defined, d, inner, member, alias_to) {
    code = code_of(file)
    n = length(code); depth = 0; stmt = ""; hidden = 0
    for (d in declared) delete declared[d]
    for (d in defined) delete defined[d]
    for (d in ns_alias) delete ns_alias[d]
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
        nsname[depth] = ""
        if (inner ~ /(^| )namespace$/) { kind[depth] = "anon"; hidden++ }
        else if (inner ~ /(^| )namespace [A-Za-z_][A-Za-z0-9_:]*$/ || inner ~ /(^| )extern ""$/) {
          kind[depth] = "namespace"
          if (inner ~ /namespace /) { nsname[depth] = inner; sub(/^.*namespace /, "", nsname[depth]) }
        } else if (function_name(stmt) == "" && inner !~ /(^| )enum( |$)/ && \
                   match(inner, /(^| )(class|struct|union) ([A-Za-z_][A-Za-z0-9_:]*|\[\[[^[]*\]\] )+( final)?( ?:.*)?$/)) {
          kind[depth] = "class"
          nsname[depth] = substr(inner, RSTART); sub(/^ /, "", nsname[depth])
          sub(/^(class|struct|union) /, "", nsname[depth]); gsub(/\[\[[^[]*\]\] /, "", nsname[depth])
          sub(/[^A-Za-z0-9_:].*$/, "", nsname[depth]); sub(/:+$/, "", nsname[depth])
        } else {
          member = kind[depth - 1] == "class"
          kind[depth] = "block"
          fn = function_name(stmt)
          if (fn != "") {
            defined[fn] = 1
            if (!hidden && (member || !static_decl(stmt))) note_function(file, from, stmt, depth - 1, kind, nsname, 1)
          }
        }
        stmt = ""
      } else if (c == "}") {
        if (depth > 0) { if (kind[depth] == "anon") hidden--; depth-- }
        stmt = ""
      } else if (c == ";") {
        inner = stmt; gsub(/[ \t\n]+/, " ", inner); sub(/^ /, "", inner); sub(/ $/, "", inner)
        if (match(inner, /^namespace [A-Za-z_][A-Za-z0-9_]* ?= ?(::)?[A-Za-z_][A-Za-z0-9_:]*$/)) {
          alias_to = inner; sub(/^.*= ?(::)?/, "", alias_to)
          sub(/^namespace /, "", inner); sub(/ ?=.*$/, "", inner)
          alias_to = qualified(alias_to, scope_of(depth, kind, nsname))
          ns_alias[inner] = alias_to
          if (scope_of(depth, kind, nsname) != "") ns_alias[scope_of(depth, kind, nsname) "::" inner] = alias_to
          stmt = ""
          continue
        }
        member = depth > 0 && kind[depth] == "class"
        fn = function_name(stmt)
        if (fn != "" && !hidden && (member || !static_decl(stmt))) {
          if (!member && !(fn in declared)) declared[fn] = 1
          note_function(file, from, stmt, depth, kind, nsname, 0)
        }
        stmt = ""
      } else stmt = stmt c
    }
    if (is_source(file))
      for (d in declared)
        if (!(d in defined)) report(file ": declares \"" d "\" by hand (include the header that declares it)")
  }

  # A path with its "." and ".." steps taken.
  function normal(p,   parts, n, i, out, k) {
    n = split(p, parts, "/"); k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "." || parts[i] == "") continue
      if (parts[i] == ".." && k > 0 && out[k] != "..") { k--; continue }
      out[++k] = parts[i]
    }
    p = ""
    for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
    return p == "" ? "." : p
  }
  # The values a CMake argument stands for, as paths from the source root when
  # `as_path` (a relative path is from the file'"'"'s folder), into `values`
  # from `count` on; returns the new count. A value that starts with a variable
  # this file does not set, or a generator expression, is left out.
  function expand(arg, dir, as_path, values, count, depth,   parts, n, i) {
    if (depth > 8) return count
    if (arg ~ /^\$\{[A-Za-z0-9_]+\}$/ && substr(arg, 3, length(arg) - 3) in vars) {
      n = split(vars[substr(arg, 3, length(arg) - 3)], parts, SUBSEP)
      for (i = 2; i <= n; i++) count = expand(parts[i], dir, as_path, values, count, depth + 1)
      return count
    }
    if (!as_path) { if (arg !~ /^\$/) values[++count] = arg; return count }
    gsub(/\$\{CMAKE_CURRENT_SOURCE_DIR\}|\$\{CMAKE_CURRENT_LIST_DIR\}/, "\001/" dir, arg)
    gsub(/\$\{CMAKE_SOURCE_DIR\}|\$\{PROJECT_SOURCE_DIR\}/, "\001", arg)
    if (arg ~ /^\001/) arg = substr(arg, 2)
    else if (arg ~ /^[$\/]/ || arg ~ /\001/) return count
    else arg = dir "/" arg
    values[++count] = normal(arg)
    return count
  }
  # Reads one CMake file'"'"'s commands: the files of each target, what it links
  # and the include folders it is given.
  function read_cmake(file,   dir, text, line, n, i, k, v, c, cmd, args, nargs, tok, depth, in_tok, gap, close_mark) {
    dir = file; sub(/\/[^\/]*$/, "", dir)
    for (v in vars) delete vars[v]
    text = ""
    while ((getline line < file) > 0) text = text line "\n"
    close(file)
    n = length(text); cmd = ""; nargs = 0; depth = 0
    for (i = 1; i <= n; i++) {
      c = substr(text, i, 1)
      if (depth == 0) {
        if (match(substr(text, i, 40), /^#\[=*\[/)) {  # a bracket comment
          close_mark = substr(text, i + 2, RLENGTH - 3); gsub(/\[/, "", close_mark)
          close_mark = "]" close_mark "]"
          k = index(substr(text, i + RLENGTH), close_mark)
          i = k ? i + RLENGTH + k + length(close_mark) - 2 : n
          continue
        }
        if (c == "#") { while (i <= n && substr(text, i, 1) != "\n") i++; continue }
        if (c == " " || c == "\t") { gap = cmd != ""; continue }
        if (c ~ /[A-Za-z0-9_]/) { if (gap) cmd = ""; gap = 0; cmd = cmd c; continue }
        if (c == "(" && cmd != "") { depth = 1; split("", args); nargs = 0; tok = ""; in_tok = 0; gap = 0; continue }
        cmd = ""; gap = 0
        continue
      }
      if (c == "\"") {
        tok = ""; in_tok = 1; i++
        while (i <= n && (c = substr(text, i, 1)) != "\"") { if (c == "\\") { i++; c = substr(text, i, 1) } tok = tok c; i++ }
        continue
      }
      if (c == "#" && !in_tok) { while (i <= n && substr(text, i, 1) != "\n") i++; continue }
      if (c ~ /[ \t\n]/ || (c == ")" && depth == 1)) {
        if (in_tok) { args[++nargs] = tok; tok = ""; in_tok = 0 }
        if (c == ")") { cmake_command(file, dir, tolower(cmd), args, nargs); depth = 0; cmd = "" }
        continue
      }
      if (c == "(") depth++
      if (c == ")") depth--
      tok = tok c; in_tok = 1
    }
  }
  function add_source(target, path, file) { sources[++nsources] = target SUBSEP path SUBSEP file }
  function cmake_command(file, dir, cmd, args, nargs,   target, i, k, m, values, start) {
    if (cmd == "set" || cmd == "list" || cmd == "file") {
      start = 2
      if (cmd == "list") { if (args[1] != "APPEND") return; target = args[2]; start = 3 }
      else if (cmd == "file") { if (args[1] !~ /^GLOB/) return; target = args[2]; start = 3 }
      else target = args[1]
      for (i = start; i <= nargs; i++) if (!(args[i] in keyword)) vars[target] = vars[target] SUBSEP args[i]
      return
    }
    if (cmd == "vdesk_fuzz_targets") {
      m = expand(args[1], dir, 1, values, 0, 0)
      if (m == 0) return
      target = "the fuzz targets of " values[1]
      add_source(target, values[1] "/fuzz_*.cpp", file)
      for (i = 2; i <= nargs; i++) links[++nlinks] = target SUBSEP args[i] SUBSEP file
      return
    }
    if (cmd == "include_directories") {
      # Every target of the folder and those below would see these headers.
      for (i = 1; i <= nargs; i++) {
        if (args[i] in keyword) continue
        m = expand(args[i], dir, 1, values, 0, 0)
        for (k = 1; k <= m; k++)
          if (values[k] ~ /^(src|protocol|app-context)(\/|$)/)
            report(file ": gives every target of " dir " the headers of " values[k] " (give a folder to its own layer'"'"'s target)")
      }
      return
    }
    target = args[1]
    if (target ~ /^\$/) return
    if ((cmd == "add_library" || cmd == "add_executable") && nargs == 3 && args[2] == "ALIAS") { alias[target] = args[3]; return }
    if (cmd == "add_library" || cmd == "add_executable" || cmd == "target_sources") {
      for (i = 2; i <= nargs; i++) {
        if (args[i] in keyword) continue
        m = expand(args[i], dir, 1, values, 0, 0)
        for (k = 1; k <= m; k++) if (values[k] ~ /(\.[A-Za-z]+|\*)$/) add_source(target, values[k], file)
      }
    } else if (cmd == "target_link_libraries") {
      for (i = 2; i <= nargs; i++) {
        if (args[i] in keyword) continue
        m = expand(args[i], dir, 0, values, 0, 0)
        for (k = 1; k <= m; k++) links[++nlinks] = target SUBSEP values[k] SUBSEP file
      }
    } else if (cmd == "target_include_directories") {
      for (i = 2; i <= nargs; i++) {
        if (args[i] in keyword) continue
        m = expand(args[i], dir, 1, values, 0, 0)
        for (k = 1; k <= m; k++) folders[++nfolders] = target SUBSEP values[k] SUBSEP file
      }
    } else if (cmd == "vdesk_layer_includes") {
      for (i = 2; i <= nargs; i++) folders[++nfolders] = target SUBSEP normal("src/" args[i]) SUBSEP file
    }
  }
  # The layer of each target is that of its first file; every other file of
  # it is of the same layer, each target it links is one its layer may reach,
  # and each include folder it is given is of its own layer (the layers below
  # come with what it links), as is each folder it compiles with in the build.
  # A tool above the program may compile in files of the layers below it:
  # a cross build makes it a project of its own, for the build machine.
  function check_targets(   i, e, l, t) {
    for (i = 1; i <= nsources; i++) {
      split(sources[i], e, SUBSEP)
      l = layer(layer_path(e[2]))
      if (l == "") continue  # the folder itself is named above
      if (!(e[1] in target_layer)) { target_layer[e[1]] = l; continue }
      t = target_layer[e[1]]
      if (!same_layer(t, l) && !(rank(t) == 7 && why(t, l, "hold") == ""))
        report(e[3] ": " e[1] " holds " e[2] " of " name(l) " beside the files of " name(t))
      else if (name(t) != name(l)) target_layer[e[1]] = field(t, 1) " " field(t, 2) " " (rank(t) == 3 ? "services" : field(t, 2))
    }
    for (i = 1; i <= nlinks; i++) {
      split(links[i], e, SUBSEP)
      if (e[2] in alias) e[2] = alias[e[2]]
      if (!(e[1] in target_layer) || !(e[2] in target_layer)) continue
      t = why(target_layer[e[1]], target_layer[e[2]], "link")
      if (t != "") report(e[3] ": " e[1] " links " e[2] ": " t)
    }
    for (i = 1; i <= nhanded; i++) {
      split(handed[i], e, SUBSEP)
      if (!(e[1] in target_layer) || !(e[2] in target_layer)) continue
      t = why(target_layer[e[1]], target_layer[e[2]], "link")
      if (t != "") report(e[3] ": " e[1] " hands the linker " e[4] ", the file of " e[2] ": " t)
    }
    for (i = 1; i <= nfolders; i++) {
      split(folders[i], e, SUBSEP)
      if (!(e[1] in target_layer)) continue
      l = layer(layer_path(e[2] "/x.h"))
      if (l == "") report(e[3] ": gives " e[1] " the headers of " e[2] ", a folder of no known layer")
      else if (!same_layer(target_layer[e[1]], l))
        report(e[3] ": gives " e[1] " the headers of " e[2] " (" name(l) "): a target sees its own layer'"'"'s folders only")
    }
    for (i = 1; i <= nsees; i++) {
      split(sees[i], e, SUBSEP)
      if (!(e[1] in target_layer)) continue
      l = layer(layer_path(e[2] "/x.h"))
      if (l == "") report(e[3] ": " e[1] " compiles with the headers of " e[2] ", a folder of no known layer")
      else if (!same_layer(target_layer[e[1]], l) && (t = why(target_layer[e[1]], l, "see")) != "")
        report(e[3] ": " e[1] " compiles with the headers of " e[2] ": " t)
    }
  }
  # The build'"'"'s own graph (layer_graph.py): its facts join those read from
  # the CMake files, and each header the compiler read for a file is one the
  # file'"'"'s layer may include.
  function read_graph(   line, f, l, to, t) {
    while ((getline line < graph) > 0) {
      split(line, f, "\t")
      if (f[1] == "source") add_source(f[2], f[3], f[4])
      else if (f[1] == "link") links[++nlinks] = f[2] SUBSEP f[3] SUBSEP f[4]
      else if (f[1] == "linker") handed[++nhanded] = f[2] SUBSEP f[3] SUBSEP f[4] SUBSEP f[5]
      else if (f[1] == "sees") sees[++nsees] = f[2] SUBSEP f[3] SUBSEP f[4]
      else if (f[1] == "unbuilt") report(f[2] ": no record of its compile in the build (build " f[4] " before the check)")
      else if (f[1] == "compiles") {
        l = layer(layer_path(f[2])); to = layer(layer_path(f[3]))
        if (l != "" && to != "" && (t = why(l, to, "include")) != "")
          report(f[2] ": compiled with " f[3] " (" (f[4] == "-" ? "" : f[4] ", ") "the compiler'"'"'s record): " t)
      }
    }
    close(graph)
  }
  # Each function a header declares has its body in a layer the header may reach.
  function check_bodies(   k, e, n, files, i, from, l, t) {
    for (k in header_declares) {
      split(k, e, SUBSEP)
      if (!(e[2] in body)) continue
      from = layer(layer_path(e[1]))
      n = split(body[e[2]], files, SUBSEP)
      for (i = 2; i <= n; i++) {
        l = layer(layer_path(files[i]))
        if (l == "") continue
        t = why(from, l, "reach")
        if (t != "") report(e[1] ": declares " e[2] ", whose body is in " files[i] ": " t)
      }
    }
  }

  { files[++n] = $0; present[$0] = 1 }
  END {
    for (i = 1; i <= n; i++) {
      file = files[i]
      if (is_cmake(file)) { read_cmake(file); continue }
      from = layer(layer_path(file))
      if (from == "") { report(file ": folder of no known layer (add it to the include-direction check)"); continue }
      dir = file; sub(/\/[^\/]*$/, "", dir)
      # Each include in any spelling the preprocessor takes: after comments,
      # over joined lines, with the digraph "%:", and #include_next.
      comment = 0
      while ((getline line < file) > 0) {
        while (line ~ /\\$/ && (getline more < file) > 0) line = substr(line, 1, length(line) - 1) more
        if (comment) { if (!sub(/^([^*]|\*+[^*\/])*\*+\//, " ", line)) continue; comment = 0 }
        gsub(/\/\*([^*]|\*+[^*\/])*\*+\//, " ", line)
        rest = line; gsub(/"([^"\\]|\\.)*"/, "\"\"", rest); sub(/\/\/.*$/, "", rest)
        if (rest ~ /\/\*/) { comment = 1; sub(/\/\*.*$/, "", line) }
        sub(/^[ \t]*%:/, "#", line)
        if (line !~ /^[ \t]*#[ \t]*include(_next)?([ \t<"]|$)/) continue
        inc = line; sub(/^[ \t]*#[ \t]*include(_next)?[ \t]*/, "", inc)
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
        else if ((text = why(from, to, "include")) != "") report(file ": includes \"" inc "\": " text)
      }
      close(file)
      if (is_code(file)) check_declarations(file, from)
    }
    read_graph()
    check_targets()
    check_bodies()
    if (failures) { print failures " include(s), declaration(s) or link(s) against the layers'"'"' direction"; exit 1 }
    print "every include and link runs downward"
  }'
