#!/usr/bin/env python3
"""The build's own graph, as include_direction.sh judges it.

Reads what CMake resolved (its file-API reply: each target's sources, the
targets it depends on and the include folders it compiles with) and what the
compiler resolved (ninja's record of the headers each object was compiled
from), and prints one fact a line, tab-separated:

  source    <target> <file>   <where>   the target compiles the file
  link      <target> <target> <where>   it links the other (directly or through
                                         targets of no layer, interface ones too)
  sees      <target> <folder> <where>   a folder of headers it compiles with
  compiles  <file>   <header> -         the compiler read the header for the file
  unbuilt   <file>   -        <target>  no record of the file's compile: not built

Files and folders are paths from the source root, only those under its
layered folders; <where> is the CMake file and line that made the fact.
Usage: layer_graph.py <source root> <build dir>
"""
import functools
import json
import os
import re
import subprocess
import sys

ROOTS = ("src", "protocol", "app-context")


def fail(text):
    print(f"layer_graph.py: {text}", file=sys.stderr)
    sys.exit(2)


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
    with open(os.path.join(reply, indexes[-1])) as f:
        index = json.load(f)
    if "codemodel-v2" not in index.get("reply", {}):
        fail(f"the file-API reply in {build} has no codemodel: configure it again (cmake {build})")
    with open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])) as f:
        model = json.load(f)
    source_dir = model["paths"]["source"]

    targets = {}
    for entry in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            targets[entry["id"]] = json.load(f)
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
    for target in targets.values():
        if not has_layer[target["id"]]:
            continue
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
            else:
                stack.extend((d["id"], at) for d in other.get("dependencies", []))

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
    if not os.path.exists(os.path.join(build, "build.ninja")):
        fail(f"{build} is not a Ninja build: its compiler's include records cannot be read")
    run = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"ninja -t deps in {build} failed: {run.stderr.strip()}")
    compiled = set()
    current = None
    for line in run.stdout.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            current = ""
        elif current == "":
            current = layered(os.path.join(build, line.strip()))
            if current:
                compiled.add(current)
        elif current:
            header = layered(os.path.join(build, line.strip()))
            if header:
                facts.append(("compiles", current, header, "-"))

    # Each file a target of a layer compiles has the compiler's record.
    for target in targets.values():
        for rel, s in own_files(target):
            if rel and "compileGroupIndex" in s and rel not in compiled:
                facts.append(("unbuilt", rel, "-", target["name"]))

    for fact in dict.fromkeys(facts):
        print("\t".join(fact))


if __name__ == "__main__":
    main()
