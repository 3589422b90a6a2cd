#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as a desktop would: the
# command answers --help and --version without a display and without touching
# the single-instance name (--help-all with the toolkit's options, which it
# takes: a mistaken option is a usage error), the installed program starts
# from its own folder and is found there by a second start, the desktop entry
# is valid and names the installed command, the icon is in the hicolor theme
# at every size, and the manual page names the options and the files.
#
#   install-tree.sh <source dir> <build dir> <work dir> <version>
set -uo pipefail
src="$1"; build="$2"; work="$3"; version="$4"
rm -rf "$work"; mkdir -p "$work/tmp" "$work/home"
prefix="$work/prefix"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; cleanup; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "install: $(tail -5 "$work/install.log")"

command="$prefix/bin/ovantis"
[ -L "$command" ] || fail "no command link $command"
program=$(readlink -f "$command")
folder=$(dirname "$program")
case "$program" in "$prefix"/lib*/ovantis/Ovantis) ;; *) fail "the command leads to $program" ;; esac
for f in bg.png skin/Sunvale.png skin/ToolBar.css restart; do
  [ -e "$folder/$f" ] || fail "$f is not beside the program"
done
[ "$(readlink "$folder/Skin")" = skin ] || fail "Skin does not lead to skin"
diff -r "$build/client/skin" "$folder/skin" >/dev/null || fail "the installed skin differs from the build's"

# Answers without a display; a start would leave its single-instance socket
# in the temporary folder.
quiet_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM TMPDIR="$work/tmp" HOME="$work/home")
out=$("${quiet_env[@]}" "$command" --version 2>"$work/version.err") || fail "--version failed: $(cat "$work/version.err")"
[ "$out" = "Ovantis $version" ] || fail "--version said '$out'"
"${quiet_env[@]}" "$command" --help >"$work/help.out" 2>"$work/help.err" || fail "--help failed: $(cat "$work/help.err")"
grep -q "^Usage: " "$work/help.out" && grep -q -- "--version" "$work/help.out" || fail "--help said: $(cat "$work/help.out")"
for mistake in "--no-such-option --help" "--no-such-option" "restart -platform"; do
  # shellcheck disable=SC2086
  "${quiet_env[@]}" "$command" $mistake >"$work/mistake.out" 2>"$work/mistake.err"
  status=$?
  [ $status -eq 2 ] || fail "'$mistake' ended with $status: $(cat "$work/mistake.err")"
  grep -q "^Usage: " "$work/mistake.err" && [ ! -s "$work/mistake.out" ] ||
    fail "'$mistake' gave no usage line: $(cat "$work/mistake.err")"
done
[ -z "$(ls -A "$work/tmp")" ] || fail "answering touched the temporary folder: $(ls -A "$work/tmp")"
# The toolkit lists its options only to a GUI application object (one on the
# minimal platform, which may make the toolkit's runtime folder), and still
# no single-instance name.
"${quiet_env[@]}" "$command" --help-all >"$work/help-all.out" 2>"$work/help-all.err" ||
  fail "--help-all failed: $(cat "$work/help-all.err")"
for option in --version --platform --reverse; do
  grep -qE -- "(^ *|, )$option\b" "$work/help-all.out" || fail "--help-all does not list $option: $(cat "$work/help-all.out")"
done
# Every option the toolkit lists is taken as it: a run goes on with it, so
# --version with it still answers.
while read -r option value; do
  case "$option" in --help*|--version|-h*|-v*|-\?*) continue ;; esac
  given=("$option")
  [ -z "$value" ] || given+=(x)
  out=$("${quiet_env[@]}" "$command" --version "${given[@]}" 2>&1) || fail "the toolkit's ${given[*]} was refused: $out"
  [ "$out" = "Ovantis $version" ] || fail "the toolkit's ${given[*]} gave: $out"
done < <(sed -n 's/^  \(-[^ ,]*\)\( <[^>]*>\)\?.*/\1\2/p' "$work/help-all.out")
[ ! -e "$work/tmp/Ovantis" ] || fail "--help-all took the single-instance name"
rm -rf "${work:?}/tmp/"*

# The installed program starts from its own folder; a second start finds it
# by the program's name.
export TMPDIR="$work/tmp" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
# Its pages come from a closed port on this machine, never from the service.
echo '{"url": {"Domain": "127.0.0.1:9"}}' >"$folder/LocalSetting.json"
"$command" >"$work/program.log" 2>&1 &
pids+=($!)
first=$!
for _ in $(seq 300); do
  [ -S "$work/tmp/Ovantis" ] && [ "$(readlink "/proc/$first/cwd")" = "$folder" ] && break
  kill -0 $first 2>/dev/null || fail "the installed program ended: $(tail -20 "$work/program.log")"
  sleep 0.1
done
[ "$(readlink "/proc/$first/cwd")" = "$folder" ] || fail "the program did not settle in $folder"
[ -S "$work/tmp/Ovantis" ] || fail "the program did not take its single-instance name"
timeout 60 "$command" >/dev/null 2>"$work/second.err"
grep -q "^Ovantis already running\.$" "$work/second.err" || fail "a second start did not find the first: $(cat "$work/second.err")"

entry="$prefix/share/applications/ovantis.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
grep -qx "Exec=ovantis" "$entry" || fail "the entry does not start the installed command"
grep -qx "Icon=ovantis" "$entry" || fail "the entry does not name the themed icon"
icons="$prefix/share/icons/hicolor"
for size in 16 22 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/ovantis.png"
  [ -f "$png" ] || fail "no $png"
  # The PNG header's width and height (bytes 16-23, big-endian).
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$png is ${w}x${h}"
done
grep -q "<svg" "$icons/scalable/apps/ovantis.svg" 2>/dev/null || fail "no scalable icon"

manual="$prefix/share/man/man1/ovantis.1.gz"
[ -f "$manual" ] || fail "no manual page $manual"
MANWIDTH=80 man -l "$manual" >"$work/manual.txt" 2>"$work/manual.err" || fail "man cannot show $manual: $(cat "$work/manual.err")"
for text in --help-all --version restart LocalSetting.json .config/Ovantis/ .local/share/Ovantis/; do
  grep -qF -- "$text" "$work/manual.txt" || fail "the manual page does not name $text"
done
echo "PASS: installed tree runs from its prefix, answers without a display, valid entry, icons and manual page"
