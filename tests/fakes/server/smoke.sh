#!/usr/bin/env bash
# fake-platform-server as a process: it scripts desktop/sync, serves a
# package, records requests and ends on POST /fake/stop.
set -euo pipefail
exe="$1"
dir="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
printf 'package bytes' > "$dir/pkg.bin"
cat > "$dir/script.json" <<JSON
{"sync": [{"status": 503}, {"action": "none"}],
 "packages": [{"path": "/dl/p.exe", "file": "$dir/pkg.bin"}]}
JSON
"$exe" --script "$dir/script.json" --record "$dir/record.jsonl" > "$dir/out" &
pid=$!
# Each wait has a minute: a loaded machine can take seconds to start a process.
wait_for() { # description, command...
  local what="$1" end=$((SECONDS + 60)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || { echo "$what"; exit 1; }
    sleep 0.05
  done
}
wait_for "the server named no port" grep -q '^port ' "$dir/out"
port="$(sed -n 's/^port //p' "$dir/out")"
base="http://127.0.0.1:$port"
post() { curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Computer 1.x' --data '{}' "$base/api/daemon/desktop/sync"; }
[ "$(post)" = 503 ] || { echo "first sync answer is not 503"; exit 1; }
[ "$(post)" = 200 ] || { echo "second sync answer is not 200"; exit 1; }
[ "$(curl -s --noproxy '*' "$base/dl/p.exe")" = "package bytes" ] || { echo "package bytes differ"; exit 1; }
curl -s --noproxy '*' -o /dev/null -X POST --data '' "$base/fake/stop"
wait_for "the server did not end after /fake/stop" eval '! kill -0 "$pid" 2>/dev/null'
wait "$pid"
[ "$(wc -l < "$dir/record.jsonl")" -eq 4 ] || { echo "record has not 4 lines"; cat "$dir/record.jsonl"; exit 1; }
grep -q '"Authorization","Computer 1.x"' "$dir/record.jsonl" || { echo "header not recorded"; exit 1; }
echo "fake-platform-server smoke: ok"
