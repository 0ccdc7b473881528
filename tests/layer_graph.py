#!/usr/bin/env python3
"""The build's own graph, as include_direction.sh judges it.

Reads what CMake resolved (its file-API reply: each target's sources, the
targets it depends on and the include folders it compiles with) and what the
compiler resolved (ninja's record of the headers each object was compiled
from), and prints one fact a line, tab-separated:

  source    <target> <file>   <where>   the target compiles the file
  link      <target> <target> <where>   it links the other (directly or through
                                         targets of no layer, interface ones too)
  linker    <target> <target> <where> <file>
                                        it hands the linker the other's file
                                        (however named: a path, an imported
                                        target, a link option, -l)
  sees      <target> <folder> <where>   a folder of headers it compiles with
  compiles  <file>   <header> <how>     the compiler read the header for the file
                                         (how: "-", or the precompiled header of
                                         the file's target that read it)
  unbuilt   <file>   -        <target>  no record of the file's compile: not built

Files and folders are paths from the source root, only those under its
layered folders; <where> is the CMake file and line that made the fact.
A static library has no link of its own: what it hands the linker is read
from the link of its probe, a program that links only it
(cmake/layer_includes.cmake), less what the layers it links hand on.
A reply older than a CMake file its configure read (those the build runs it
again for), or one an unfinished configure left behind, is refused.
Usage: layer_graph.py <source root> <build dir>
"""
import functools
import json
import os
import re
import shlex
import subprocess
import sys

ROOTS = ("src", "protocol", "app-context")


def fail(text):
    print(f"layer_graph.py: {text}", file=sys.stderr)
    sys.exit(2)


PROBE = "link_probe."


def check_fresh(root, build, index_path):
    """No reply that a configure which stopped, or a CMake file changed since, left behind."""
    made = os.stat(index_path).st_mtime_ns
    # CMake empties this folder at the start of each run (CMAKE_FIND_PACKAGE_REDIRECTS_DIR).
    started = os.path.join(build, "CMakeFiles", "pkgRedirects")
    if os.path.isdir(started) and os.stat(started).st_mtime_ns > made:
        fail(f"the file-API reply in {build} is older than its last configure, which did not finish: "
             f"fix what stopped it and configure again (cmake {build})")
    # The files the configure read: those the build runs it again for.
    run = subprocess.run(["ninja", "-C", build, "-t", "query", "build.ninja"], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"ninja -t query build.ninja in {build} failed: {run.stderr.strip()}")
    for line in run.stdout.splitlines():
        path = line.strip().lstrip("|").strip()
        if not line.startswith("    ") or not os.path.isabs(path) or path.startswith(build + os.sep):
            continue
        if os.path.exists(path) and os.stat(path).st_mtime_ns > made:
            shown = os.path.relpath(path, root) if path.startswith(root + os.sep) else path
            fail(f"the file-API reply in {build} is older than {shown}: configure it again (cmake {build})")


def words_of(fragments):
    """The words of command-line fragments, each with the fragment's backtrace."""
    for fragment in fragments:
        try:
            words = shlex.split(fragment["fragment"])
        except ValueError:
            words = fragment["fragment"].split()
        for word in words:
            yield word, fragment.get("backtrace")


def link_files(target, build):
    """Each file a target's link names, as an absolute path, with its backtrace:
    a path, a file inside a -Wl, option, or one that -l finds in a -L folder."""
    words = []
    for word, backtrace in words_of(target["link"].get("commandFragments", [])):
        parts = word[4:].split(",") if word.startswith("-Wl,") else [word]
        words.extend((part, backtrace) for part in parts)
    folders, names = [], []
    i = 0
    while i < len(words):
        word, backtrace = words[i]
        value = word[2:]
        if word in ("-L", "-l") and i + 1 < len(words):
            i += 1
            value = words[i][0]
        if word.startswith("-L"):
            folders.append(value)
        elif word.startswith("-l"):
            names.append((value, backtrace))
        elif not word.startswith("-"):
            yield os.path.join(build, word), backtrace
        i += 1
    for name, backtrace in names:
        files = [name[1:]] if name.startswith(":") else \
            [f"lib{name}.a", f"lib{name}.so", f"lib{name}.dll.a", f"{name}.lib", f"lib{name}.dll", f"{name}.dll"]
        for folder in folders:
            for file in files:
                yield os.path.join(build, folder, file), backtrace


def forced_includes(group, build):
    """The headers a compile group is told to read before each file (-include,
    as a precompiled header is given), as absolute paths."""
    words = [w for w, _ in words_of(group.get("compileCommandFragments", []))]
    for i, word in enumerate(words):
        if word in ("-include", "--include", "-imacros", "--imacros") and i + 1 < len(words):
            yield os.path.normpath(os.path.join(build, words[i + 1]))
        elif word.startswith(("--include=", "--imacros=")):
            yield os.path.normpath(os.path.join(build, word.split("=", 1)[1]))


def main():
    if len(sys.argv) != 3:
        fail("usage: layer_graph.py <source root> <build dir>")
    root = os.path.realpath(sys.argv[1])
    build = os.path.realpath(sys.argv[2])

    @functools.lru_cache(maxsize=None)
    def real_folder(folder):
        return os.path.realpath(folder)

    @functools.lru_cache(maxsize=None)
    def layered(path):
        """The path from the source root when it lies in a layered folder, else None."""
        path = os.path.normpath(path)
        real = os.path.join(real_folder(os.path.dirname(path)), os.path.basename(path))
        if os.path.islink(real):
            real = os.path.realpath(real)
        if real == build or real.startswith(build + os.sep) or not real.startswith(root + os.sep):
            return None
        rel = real[len(root) + 1:]
        return rel if rel.split(os.sep, 1)[0] in ROOTS else None

    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    indexes = sorted(f for f in os.listdir(reply) if f.startswith("index-")) if os.path.isdir(reply) else []
    if not indexes:
        fail(f"no CMake file-API reply in {build}: configure it again (cmake {build}); "
             "the configure writes the query the next one answers")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        fail(f"{build} is not a Ninja build: its compiler's include records cannot be read")
    index_path = os.path.join(reply, indexes[-1])
    check_fresh(root, build, index_path)
    with open(index_path) as f:
        index = json.load(f)
    if "codemodel-v2" not in index.get("reply", {}):
        fail(f"the file-API reply in {build} has no codemodel: configure it again (cmake {build})")
    with open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])) as f:
        model = json.load(f)
    source_dir = model["paths"]["source"]

    targets = {}
    probes = {}
    for entry in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            target = json.load(f)
        if target["name"].startswith(PROBE):
            probes[target["name"][len(PROBE):]] = target
        else:
            targets[entry["id"]] = target
    by_name = {t["name"]: t for t in targets.values()}

    def where(target, backtrace):
        graph = target.get("backtraceGraph", {})
        if backtrace is None or not graph:
            return "(" + target["name"] + ")"
        node = graph["nodes"][backtrace]
        return f"{graph['files'][node['file']]}:{node.get('line', 0)}"

    def abs_path(path):
        return path if os.path.isabs(path) else os.path.join(source_dir, path)

    # The files each target compiles or takes in as another target's objects
    # ($<TARGET_OBJECTS:...>: an object of CMakeFiles/<target>.dir/).
    def own_files(target):
        return [(layered(abs_path(s["path"])), s) for s in target.get("sources", [])]

    def files_of(target, seen=()):
        out = []
        for rel, s in own_files(target):
            if rel:
                out.append((rel, s))
                continue
            m = re.search(r"CMakeFiles/([^/]+)\.dir/", s["path"])
            if m and s["path"].endswith((".o", ".obj")) and m.group(1) in by_name and m.group(1) not in seen:
                for inner, _ in files_of(by_name[m.group(1)], seen + (target["name"],)):
                    out.append((inner, s))
        return out

    facts = []
    has_layer = {}
    for target in targets.values():
        files = files_of(target)
        has_layer[target["id"]] = bool(files)
        for rel, s in files:
            facts.append(("source", target["name"], rel, where(target, s.get("backtrace"))))

    # What each target links: the libraries among its dependencies (a tool it
    # runs while building is an executable, and no link), followed through the
    # targets of no layer of their own.
    linkable = {"STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY", "UNKNOWN_LIBRARY"}
    links_to = {}
    for target in targets.values():
        if not has_layer[target["id"]]:
            continue
        links_to[target["id"]] = set()
        stack = [(d["id"], where(target, d.get("backtrace"))) for d in target.get("dependencies", [])]
        seen = set()
        while stack:
            dep, at = stack.pop()
            if dep in seen or dep not in targets:
                continue
            seen.add(dep)
            other = targets[dep]
            if other["type"] not in linkable:
                continue
            if has_layer[dep]:
                facts.append(("link", target["name"], other["name"], at))
                links_to[target["id"]].add(dep)
            else:
                stack.extend((d["id"], at) for d in other.get("dependencies", []))

    # What each target hands the linker: each file of its link that a target
    # of a layer builds, whatever form named it. A program's or a shared
    # library's own link; a static library's is its probe's. What the layers
    # it links hand on is theirs, and judged with them.
    built_by = {}
    for target in targets.values():
        if has_layer[target["id"]]:
            for artifact in target.get("artifacts", []):
                path = os.path.normpath(os.path.join(build, artifact["path"]))
                built_by[path] = built_by[os.path.realpath(path)] = target["name"]

    def linker_input(target):
        if target["type"] in ("STATIC_LIBRARY", "OBJECT_LIBRARY"):
            if target["name"] not in probes:
                fail(f"no link probe of {target['name']} in the file-API reply of {build} "
                     "(cmake/layer_includes.cmake makes one for each library): configure it again")
            return probes[target["name"]]
        return target if "link" in target else None

    @functools.lru_cache(maxsize=None)
    def handed(target_id):
        """{target name: (file as the link names it, where)} for the files of
        targets of a layer in the target's link."""
        target = targets[target_id]
        linker = linker_input(target)
        out = {}
        if linker is None:
            return out
        # An item that shows only where the probe links the library (a link
        # option is given to the linking target's command): at the library's own
        # definition.
        probe_lines = {where(linker, d.get("backtrace")) for d in linker.get("dependencies", [])} \
            if linker is not target else set()
        for word, backtrace in link_files(linker, build):
            name = built_by.get(os.path.normpath(word)) or built_by.get(os.path.realpath(word))
            # An object a target of a layer compiled: of CMakeFiles/<target>.dir/.
            m = re.search(r"CMakeFiles/([^/]+)\.dir/.*\.(o|obj)$", word)
            if not name and m and m.group(1) in by_name and has_layer[by_name[m.group(1)]["id"]]:
                name = m.group(1)
            if name and name not in out:
                at = where(linker, backtrace)
                out[name] = (os.path.relpath(word, build) if word.startswith(build + os.sep) else word,
                             where(target, target.get("backtrace")) if at in probe_lines else at)
        return out

    for target in targets.values():
        if not has_layer[target["id"]]:
            continue
        below = set()
        for dep in links_to[target["id"]]:
            below.add(targets[dep]["name"])
            below.update(handed(dep))
        for name, (word, at) in handed(target["id"]).items():
            if name != target["name"] and name not in below:
                facts.append(("linker", target["name"], name, at, word))

    # The folders of headers: a folder of the source tree, or one of the
    # build's that holds links to such folders (the layers' include folders).
    linked_cache = {}

    def folders_behind(path):
        rel = layered(path)
        if rel:
            return [rel]
        real = os.path.realpath(path)
        if not (real == build or real.startswith(build + os.sep)) or not os.path.isdir(real):
            return []
        if real not in linked_cache:
            found = []
            base = real.count(os.sep)
            for here, dirs, files in os.walk(real):
                for name in dirs + files:
                    full = os.path.join(here, name)
                    if os.path.islink(full):
                        target = layered(full)
                        if target:
                            found.append(target)
                if here.count(os.sep) - base >= 3:
                    dirs[:] = []
            linked_cache[real] = found
        return linked_cache[real]

    for target in targets.values():
        if not has_layer[target["id"]]:
            continue
        for group in target.get("compileGroups", []):
            for inc in group.get("includes", []):
                for folder in folders_behind(abs_path(inc["path"])):
                    facts.append(("sees", target["name"], folder, where(target, inc.get("backtrace"))))

    # The headers the compiler read for each file (its -MD list: the file
    # first, then each header), from ninja's record of them.
    run = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"ninja -t deps in {build} failed: {run.stderr.strip()}")
    records = []  # (what the compile made, [the file compiled, then each header])
    for line in run.stdout.splitlines():
        if line.startswith(" ") and line.strip() and records:
            records[-1][1].append(os.path.normpath(os.path.join(build, line.strip())))
        elif ": #deps " in line:
            records.append((os.path.normpath(os.path.join(build, line.split(": #deps ")[0])), []))
    compiled = set()
    for _, inputs in records:
        current = layered(inputs[0]) if inputs else None
        if current:
            compiled.add(current)
            facts.extend(("compiles", current, header, "-") for header in filter(None, map(layered, inputs[1:])))

    # A precompiled header is compiled once, on its own, and read (in its
    # compiled form, which the compiler looks for beside the header a compile
    # is told to read first) by every file of its target.
    precompiled = {made: [h for h in map(layered, inputs) if h] for made, inputs in records}
    for target in targets.values():
        if not has_layer[target["id"]]:
            continue
        for index, group in enumerate(target.get("compileGroups", [])):
            headers = set()
            for first in forced_includes(group, build):
                for made in (first + ".gch", first + ".pch"):
                    headers.update(precompiled.get(made, ()))
            how = f"the precompiled header of {target['name']}"
            for rel, s in own_files(target):
                if rel and s.get("compileGroupIndex") == index:
                    facts.extend(("compiles", rel, header, how) for header in sorted(headers))

    # Each file a target of a layer compiles has the compiler's record.
    for target in targets.values():
        for rel, s in own_files(target):
            if rel and "compileGroupIndex" in s and rel not in compiled:
                facts.append(("unbuilt", rel, "-", target["name"]))

    for fact in dict.fromkeys(facts):
        print("\t".join(fact))


if __name__ == "__main__":
    main()
