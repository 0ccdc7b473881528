#!/usr/bin/env bash
# The built executable whose main window's web process keeps ending: each
# end is followed by a new load, the fourth within minutes gives the page up,
# and the user is told as on Windows (the harness's message file), with the
# program ending with 101. Runs under a virtual display.
set -u
exe="$1"
scratch="$2"
. "$(dirname "$0")/private_home.sh"
export VARNIMOTH_DESKTOP_HARNESS_MESSAGE_FILE="$scratch/boxes.jsonl"
out="$scratch/out.log"
failures=0
pid=""

cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=""; }
trap cleanup EXIT
check() { # description, command...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); return 1; fi
}
wait_for() { # seconds, command...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.2; done
}
web_processes() { pgrep -P "$pid" -x WebKitWebProces; }
# Killed while it starts (before it has told the engine its id), the web
# process takes the program down with it (the engine's own abort): each is
# killed once it runs threads of its own, its start done.
web_process_started() {
  local p
  for p in $(web_processes); do
    [ "$(awk '/^Threads:/ {print $2}' "/proc/$p/status" 2>/dev/null)" -gt 1 ] 2>/dev/null && return 0
  done
  return 1
}
loads_again() { [ "$(grep -c "^Varnimoth desktop: loading the page of the window main again: " "$out")" -ge "$1" ]; }

"$exe" >"$out" 2>&1 &
pid=$!
for end in 1 2 3 4; do
  # The page of the last load has its process (the first: the start's).
  check "load $end under way" wait_for 90 eval "loads_again $((end - 1)) && web_process_started" || break
  kill -KILL $(web_processes)
done
code=""
if wait_for 60 eval '! kill -0 "$pid" 2>/dev/null'; then
  wait "$pid"; code=$?; pid=""
fi
check "the program ended with 101 after the fourth end" test "$code" = 101
check "three new loads before it gave up" loads_again 3
line="Varnimoth desktop: the main window's page failed: the WebView2 render process exited 4 times within 5 minutes"
check "standard error says why" grep -qxF "$line" "$out"
check "the user is told in the Windows page's words" python3 - "$VARNIMOTH_DESKTOP_HARNESS_MESSAGE_FILE" <<'EOF'
import json, sys
boxes = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
want = ("Microsoft Edge WebView2 运行时反复意外退出，窗口无法继续显示。\n请重新启动程序；如问题仍然存在，请从 "
        "https://developer.microsoft.com/microsoft-edge/webview2/ 重新下载并安装 Evergreen 版运行时。\n"
        "详细信息见日志 desktop.log。")
ok = len(boxes) == 1 and boxes[0].get("title") == "岚梭工坊" and boxes[0].get("text") == want
if not ok: print(boxes)
sys.exit(0 if ok else 1)
EOF

if [ "$failures" -gt 0 ]; then
  echo "== $out"; cat "$out"
  exit 1
fi
