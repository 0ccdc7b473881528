#!/usr/bin/env bash
# The Windows executable's window start under Wine, where no WebView2 runtime
# exists: shell_blackbox.sh EXE SCRATCH FAKE_REG. The steps before the shell's
# build still run (the quit marker of a launch by hand goes, one under
# --autostart stays; the autostart value is written through reg.exe, here the
# fake one); then the start ends with 101 and says why: the whole technical
# line on standard error and in desktop.log, and in the user's words in a
# message box titled with the product's name (written to the harness file
# instead of shown): what is missing, where to get it, where the details are.
set -u
exe="$1"; scratch="$2"; fake_reg="$3"
rm -rf "$scratch" && mkdir -p "$scratch/localappdata" "$scratch/home" "$scratch/registry"
failures=0
export WINEDEBUG=-all
# Wine sets the profile's folders itself: ours go in through cmd's "set".
local_app_data="$(winepath -w "$scratch/localappdata" 2>/dev/null)"
profile="$(winepath -w "$scratch/home" 2>/dev/null)"
exe_w="$(winepath -w "$exe" 2>/dev/null)"
registry_w="$(winepath -w "$scratch/registry" 2>/dev/null)"
boxes_w="$(winepath -w "$scratch/boxes.jsonl" 2>/dev/null)"
marker="$scratch/localappdata/Varnimoth-prod/.quit"
log="$scratch/localappdata/Varnimoth-prod/logs/desktop.log"
values="$scratch/registry/values.json"

# The fake reg.exe in the prefix's system folder, loaded instead of Wine's own.
system32="$(winepath -u 'C:\windows\system32' 2>/dev/null)"
cmp -s "$fake_reg" "$system32/reg.exe" || cp -f "$fake_reg" "$system32/reg.exe"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}reg.exe=n"

expect() { # description condition...
  local what="$1"; shift
  if ! "$@"; then echo "FAIL: $what (rc=$rc)"; echo "  stderr: $err"; failures=$((failures + 1)); fi
}
start() { # args...
  mkdir -p "$(dirname "$marker")" && printf 'quit\n' >"$marker"
  rm -f "$values" "$scratch/boxes.jsonl" "$log"
  wine cmd /c "set LOCALAPPDATA=$local_app_data&& set USERPROFILE=$profile&& set VARNIMOTH_FAKE_REG_DIR=$registry_w&& set VARNIMOTH_DESKTOP_HARNESS_MESSAGE_FILE=$boxes_w&& $exe_w $*" \
    >"$scratch/out" 2>"$scratch/err"; rc=$?
  err="$(tr -d '\r' <"$scratch/err")"
}
says_why() { [[ "$err" == "error while building Varnimoth desktop: no WebView2 runtime was found: "* ]]; }
hint='Install the Microsoft Edge WebView2 Runtime: its Evergreen installer is published at https://developer.microsoft.com/microsoft-edge/webview2/'
first_line() { head -n 1 <<<"$err"; }
# One box, titled with the product's display name, in three lines of Chinese.
box='未找到 Microsoft Edge WebView2 运行时，窗口无法打开。\n请从 https://developer.microsoft.com/microsoft-edge/webview2/ 下载并安装 Evergreen 版运行时后再启动。\n详细信息见日志 desktop.log。'
box_says_why() {
  [ "$(cat "$scratch/boxes.jsonl" 2>/dev/null)" = "{\"title\":\"岚梭工坊\",\"text\":\"$box\"}" ]
}
names_the_runtime() { [[ "$(first_line)" == *"$hint" ]]; }
logged_why() { grep -qF -- " $(first_line)" "$log" 2>/dev/null; }
# reg.exe add wrote the value "Varnimoth prod" under the Run key: the
# program's path between quotes, then --autostart.
json_text() { local t="${1//\\/\\\\}"; printf '%s' "${t//\"/\\\"}"; }
autostart_registered() {
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run\Varnimoth prod' data="\"$exe_w\" --autostart"
  [ "$(cat "$values" 2>/dev/null)" = "{\"$(json_text "$key")\":{\"data\":\"$(json_text "$data")\",\"type\":\"REG_SZ\"}}" ]
}

start
expect "the window start ends with 101 without a runtime" test "$rc" = 101
expect "and names the reason" says_why
expect "and what to install, and where" names_the_runtime
expect "in a message box titled with the product's name, in the user's words" box_says_why
expect "and in desktop.log" logged_why
expect "a launch by hand deleted the quit marker first" test ! -e "$marker"
expect "and registered the autostart value through reg.exe" autostart_registered

start --autostart
expect "under --autostart it ends with 101 too" test "$rc" = 101
expect "and names the reason" says_why
expect "under --autostart the quit marker stays" test -e "$marker"
expect "and the autostart value is written again" autostart_registered

[ "$failures" = 0 ] && echo "all window-start checks passed"
exit $((failures > 0))
