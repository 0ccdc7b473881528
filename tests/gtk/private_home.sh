# Sourced: a user of our own under $scratch, so a run never reaches the real
# home, data folders or session, and no deployment code from outside.
rm -rf "$scratch" && mkdir -p "$scratch/home" "$scratch/localappdata" "$scratch/tmp" "$scratch/run"
export HOME="$scratch/home" USERPROFILE="$scratch/home" LOCALAPPDATA="$scratch/localappdata" TMPDIR="$scratch/tmp"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
export XDG_RUNTIME_DIR="$scratch/run"
unset VARNIMOTH_ENV
