#!/usr/bin/env bash
# Runs the real program under Xvfb against the local stand-in of the service
# and uses the main window's furniture as a person would, with real mouse and
# keyboard input: the tool bar's buttons and search field reach the main page,
# a press on the pan/tilt pad sends its move and its stop, a click in the
# message window relays its command to the main page, and the user label opens
# the account window. The main window with its tool bar, the pad and the
# message window are grabbed to PNG files in the work folder; a grab with too
# few colours (a blank window) fails the run.
#
#   furniture-end-to-end.sh <source dir> <build dir> <work dir>
set -uo pipefail
src="$1"; build="$2"; work="$3"
name="Ovantis-furniture-$$"
. "$src/client/tests/e2e/run-on-display.sh"
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }
shot() { grab "$work/$1" "$2" "$3" "$4" "$5" || fail "$1 looks blank"; }

wait_for 1 "mark login-shown" 90
act login
wait_for 1 "mark main-shown" 60
sleep 2

# The main window: where it is, and its tool bar's buttons by their distance
# from its left and right edges (the bar's row is 52 pixels high).
main=$(xdotool search --onlyvisible --name '^Ovantis$' | head -n1)
[ -n "$main" ] || fail "no main window"
eval "$(xdotool getwindowgeometry --shell "$main")"
wx=$X; wy=$Y; ww=$WIDTH; wh=$HEIGHT
bar_y=$((wy + 25))
shot main.png "$wx" "$wy" "$ww" "$wh"
shot toolbar.png "$wx" "$wy" "$ww" 52

click $((wx + 60)) $bar_y            # logo
wait_for 1 "mark msg-ToHome" 20
click $((wx + ww - 184)) $bar_y      # message center
wait_for 1 "mark msg-ToMessage" 20
click $((wx + ww - 151)) $bar_y      # setup
wait_for 1 "mark msg-ToSetting" 20
click $((wx + 300)) $bar_y           # the search field: its placeholder goes away
xdotool type --delay 50 cam
xdotool key Return
wait_for 1 "mark msg-Search-cam" 20

# The page shows the pad over the window's lower left; a press on its right
# arrow, then the release.
act PTZShow
wait_for 1 "mark did-PTZShow" 20
sleep 1
pad_x=$((wx + 194)); pad_y=$((wy + wh - 209))
click_x=$((pad_x + 100 + 60)); click_y=$((pad_y + 100))
xdotool mousemove $click_x $click_y mousedown 1
sleep 0.3
xdotool mouseup 1
wait_for 1 "mark msg-PTZMove-toRight" 20
wait_for 1 "mark msg-PTZStop-toRight" 20
xdotool mousemove $((pad_x + 100)) $((pad_y + 100 - 60))   # hover over the up arrow
sleep 0.5
shot pad.png $((pad_x - 20)) $((pad_y - 20)) 240 240

# The page opens the message box at the desktop's bottom-right corner; a click
# in it relays "EnterMessageList", which reaches the main page as ClickToMessage.
act OpenMessageBox hello
wait_for 1 "mark did-OpenMessageBox" 20
sleep 1
box_x=$((1280 - 351)); box_y=$((800 - 245))
shot message.png "$box_x" "$box_y" 350 205
click $((box_x + 175)) $((box_y + 100))
wait_for 1 "mark msg-ClickToMessage" 20

# The user label opens the account window under the tool bar.
click $((wx + ww - 215)) $bar_y
deadline=$((SECONDS + 20))
until xdotool search --onlyvisible --name '^QWebDialog$' >/dev/null; do
  [ $SECONDS -ge $deadline ] && fail "the account window did not open"
  sleep 0.2
done
sleep 1
shot screen.png 0 0 1280 800

quit_client || fail "the run command exited with $?"
echo "PASS: tool bar buttons and search, pan/tilt move and stop, message window relay, account window"
