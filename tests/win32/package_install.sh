#!/usr/bin/env bash
# A first install from the Windows release under Wine, the way a user makes
# it, and its uninstall: package_install.sh ZIP FEED VERSION SCRATCH FAKE_REG.
# The zip holds the updater and app/ with the program; the feed's entry names
# that program with its size and SHA-256; `install` copies it into the target
# (a folder that already holds a file of the user's), places the updater
# beside the copy and runs the after-install hook, which writes its log and the
# autostart value (through reg.exe, here the fake one) and, without a
# connector in the zip, reports errors that the install passes on. The
# uninstall takes everything the install made, its running updater included,
# and names the user's file it kept.
set -u
zip="$1"; feed="$2"; version="$3"; scratch="$4"; fake_reg="$5"
rm -rf "$scratch" && mkdir -p "$scratch/unpacked" "$scratch/localappdata" "$scratch/home" "$scratch/registry"
failures=0
export WINEDEBUG=-all
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
w() { winepath -w "$1" 2>/dev/null; }

(cd "$scratch/unpacked" && cmake -E tar xf "$zip") || fail "the zip does not unpack"
contents="$(cd "$scratch/unpacked" && find . -type f | sort | tr '\n' ' ')"
[ "$contents" = "./app/varnimoth-desktop.exe ./varnimoth-updater.exe " ] || fail "the zip holds: $contents"
program="$scratch/unpacked/app/varnimoth-desktop.exe"
size="$(stat -c %s "$program")"; sha="$(sha256sum "$program" | cut -d' ' -f1)"
entry="{\"files\":[{\"path\":\"varnimoth-desktop.exe\",\"sha256\":\"$sha\",\"size\":$size,\"url\":\"$version/varnimoth-desktop.exe\"}],\"version\":\"$version\"}"
[ "$(tr -d ' \n' <"$feed/releases.json")" = "{\"releases\":[$entry]}" ] || fail "the feed reads: $(cat "$feed/releases.json")"
cmp -s "$program" "$feed/$version/varnimoth-desktop.exe" || fail "the feed's file is not the zip's program"

# The fake reg.exe in the prefix's system folder, loaded instead of Wine's own.
system32="$(winepath -u 'C:\windows\system32' 2>/dev/null)"
cmp -s "$fake_reg" "$system32/reg.exe" || cp -f "$fake_reg" "$system32/reg.exe"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}reg.exe=n"

inst="$scratch/inst"
mkdir -p "$inst" && printf 'mine' >"$inst/notes.txt"
wine cmd /c "set LOCALAPPDATA=$(w "$scratch/localappdata")&& set USERPROFILE=$(w "$scratch/home")&& set VARNIMOTH_FAKE_REG_DIR=$(w "$scratch/registry")&& $(w "$scratch/unpacked/varnimoth-updater.exe") install --source $(w "$scratch/unpacked/app") --version $version --target $(w "$inst")" \
  >"$scratch/out" 2>"$scratch/err"; rc=$?
[ "$rc" = 0 ] || fail "install ended with $rc: $(tr -d '\r' <"$scratch/err")"

# The updater starts the installed program last; it ends by itself where no
# WebView2 runtime is found. Its work (the autostart value again) is awaited
# before the checks; one still running after a minute has a window: ended here.
installed_w="$(w "$inst/app-$version/varnimoth-desktop.exe")"
printf '%s\n' "$installed_w" >"$scratch/program-path"  # a pattern on grep's own command line would match grep
running() { grep -laF -f "$scratch/program-path" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3; }
for _ in $(seq 600); do [ -z "$(running)" ] && break; sleep 0.1; done
for pid in $(running); do echo "note: the started program $pid still runs: ended"; kill "$pid" 2>/dev/null; done

log="$(tr -d '\r' <"$inst/updater.log" 2>/dev/null)"
grep -q "\"current\":\"app-$version\"" "$inst/install.json" 2>/dev/null || fail "install.json: $(cat "$inst/install.json" 2>/dev/null)"
cmp -s "$program" "$inst/app-$version/varnimoth-desktop.exe" || fail "the copy's program is not the zip's"
cmp -s "$scratch/unpacked/varnimoth-updater.exe" "$inst/varnimoth-updater.exe" || fail "the updater is not beside the copy"
[[ "$log" == *"hook --varnimoth-after-install $version exit 0"* ]] || fail "the after-install hook did not run: $log"
# A path as the log and the output write an outside text: each backslash doubled.
shown() { printf '%s' "${1//\\/\\\\}"; }
[[ "$log" == *"started $(shown "$installed_w") pid "* ]] || fail "the program was not started: $log"
grep -q "^install hook " "$scratch/localappdata/Varnimoth-prod/logs/install-hook.log" 2>/dev/null ||
  fail "the hook's log: $(cat "$scratch/localappdata/Varnimoth-prod/logs/install-hook.log" 2>/dev/null)"
grep -qF "\"data\":\"\\\"$(printf '%s' "$installed_w" | sed 's/\\/\\\\/g')\\\" --autostart\"" "$scratch/registry/values.json" 2>/dev/null ||
  fail "the hook did not register the autostart value: $(cat "$scratch/registry/values.json" 2>/dev/null)"

out="$(tr -d '\r' <"$scratch/out")"
[[ "$out" == *"installed, but the after-install hook reported errors:"*"  seed failed: daemon seed is missing: "*"  install hook finished with errors"* ]] ||
  fail "the install did not pass on the hook's errors: $out"

# The uninstall, run from another folder as the README says.
mkdir -p "$scratch/tmp"
(cd "$scratch" && wine cmd /c "set TEMP=$(w "$scratch/tmp")&& set TMP=$(w "$scratch/tmp")&& set LOCALAPPDATA=$(w "$scratch/localappdata")&& set USERPROFILE=$(w "$scratch/home")&& set VARNIMOTH_FAKE_REG_DIR=$(w "$scratch/registry")&& $(w "$inst/varnimoth-updater.exe") uninstall" \
  >"$scratch/uninstall-out" 2>"$scratch/uninstall-err"); rc=$?
[ "$rc" = 0 ] || fail "uninstall ended with $rc: $(tr -d '\r' <"$scratch/uninstall-err")"
left="$(cd "$inst" 2>/dev/null && find . | sort | tr '\n' ' ')"
[ "$left" = ". ./notes.txt " ] && [ "$(cat "$inst/notes.txt")" = mine ] || fail "after the uninstall the folder holds: $left"
out="$(tr -d '\r' <"$scratch/uninstall-out")"
[[ "$out" == *"uninstalled $version from $(shown "$(w "$inst")")"* ]] || fail "the uninstall said: $out"
[[ "$out" == *"kept $(shown "$(w "$inst/notes.txt")"): not made by this installation"* ]] || fail "the kept file is not named: $out"
# Windows keeps a running program's file: the updater's went to the temporary folder.
[[ "$out" == *"left $(shown "$(w "$scratch/tmp")")\\\\varnimoth-updater-"*".old: the running updater cannot remove its own file"* ]] ||
  [ ! -e "$scratch/tmp/"varnimoth-updater-*.old ] || fail "the updater's own file is not named: $out"
grep -qF "Varnimoth prod" "$scratch/registry/values.json" 2>/dev/null &&
  fail "the hook did not delete the autostart value: $(cat "$scratch/registry/values.json")"

[ "$failures" = 0 ] && echo "the release installs and uninstalls"
exit $((failures > 0))
