#!/usr/bin/env bash
# Renders the operator's window under Xvfb, with trayer as the notification area, and saves
# screenshots of it into OUTPUT_DIR:
#   window.png                   the window as it opens
#   window-picture-hot.png       the mouse over the picture button
#   window-picture-pressed.png   the mouse button held down on it
#   window-picture-focused.png   the button with the keyboard focus
#   picture-button-looks.png     the button alone in each of those looks, three times enlarged
#   tray-menu.png                the icon's menu, opened by releasing the right button over it
# It also checks that the icon's menu opens on the right button's release and not on its press.
#   scripts/window-shot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:-build}
out=${2:-docs}
program=$(realpath -m "$build/src/host/vexa-relay")
[[ -x "$program" ]] || { echo "window-shot: no $program: build it first (make build)" >&2; exit 1; }
out=$(realpath -m "$out")
# The desktop tools come from `scripts/bootstrap.sh --desktop`, which `make window-shot` runs.
missing=()
for tool in Xvfb xdpyinfo xdotool import convert trayer; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [[ ${#missing[@]} -ne 0 ]]; then
  echo "window-shot: missing ${missing[*]}: run scripts/bootstrap.sh --desktop (or make window-shot) first" >&2
  exit 1
fi
work=$(mktemp -d)
display=:$(( 90 + RANDOM % 100 ))
cleanup() { kill "${app:-}" "${tray:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A screen wider than the window, which is the template's width and the peer view's beside it.
screen_w=1024 screen_h=600
Xvfb "$display" -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# The notification area: a small panel in the bottom right corner.
trayer --edge bottom --align right --widthtype pixel --width 64 --heighttype pixel --height 24 \
  --SetDockType true >/dev/null 2>&1 &
tray=$!
for _ in $(seq 50); do xdotool search --classname '^panel$' >/dev/null 2>&1 && break; sleep 0.1; done

# A profile with a port of its own, so the shot never depends on the machine's settings.
printf '[Connection]\nIP=localhost\nPort=8370\nPwd=\nAlias=Vexa Server\nColors=0\n' > "$work/vexa-relay.INI"
(cd "$work" && exec "$program" >/dev/null 2>&1) &
app=$!
for _ in $(seq 100); do
  id=$(xdotool search --name '^Vexa$' 2>/dev/null | head -n1) && [[ -n "$id" ]] && break
  sleep 0.1
done
[[ -n "${id:-}" ]] || { echo "window-shot: the window did not appear" >&2; exit 1; }
sleep 0.5
mkdir -p "$out"

shot() { sleep 0.3; import -window "$id" "$1"; }
# Prints "x y w h" of the box around the picture's border colour in a shot: the picture button.
picture_box() {
  convert "$1" ppm:- | python3 -c '
import sys
data = sys.stdin.buffer.read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    end = pos
    while not data[end:end + 1].isspace(): end += 1
    fields.append(data[pos:end]); pos = end
pos += 1
w, h = int(fields[1]), int(fields[2])
xs, ys = [], []
for y in range(h):
    row = data[pos + y * w * 3: pos + (y + 1) * w * 3]
    for x in range(w):
        if row[3 * x: 3 * x + 3] == bytes((15, 35, 80)):
            xs.append(x); ys.append(y)
if not xs: sys.exit("window-shot: no picture button in the shot")
print(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)'
}

shot "$out/window.png"
read -r bx by bw bh < <(picture_box "$out/window.png")
read -r wx wy < <(xdotool getwindowgeometry "$id" | awk '/Position/ { split($2, p, ","); print p[1], p[2] }')
cx=$(( wx + bx + bw / 2 )); cy=$(( wy + by + bh / 2 ))

# Hot, then pressed; releasing the button away from it neither clicks nor keeps it pressed, and
# the press has given it the focus.
xdotool mousemove "$cx" "$cy"; shot "$out/window-picture-hot.png"
xdotool mousedown 1; shot "$out/window-picture-pressed.png"
xdotool mousemove 5 5; sleep 0.2; xdotool mouseup 1; shot "$out/window-picture-focused.png"

crop="$(( bw + 8 ))x$(( bh + 6 ))+$(( bx - 4 ))+$(( by - 3 ))"
looks=()
for look in window window-picture-hot window-picture-pressed window-picture-focused; do
  convert "$out/$look.png" -crop "$crop" +repage -scale 300% "$work/$look-crop.png"
  looks+=("$work/$look-crop.png")
done
convert "${looks[@]}" -background white -splice 0x6 -append "$out/picture-button-looks.png"

# The icon's menu: nothing on the right button's press, the menu on its release.
# The icon is the program's other visible window; a menu would be a third.
icon=$(xdotool search --onlyvisible --classname '^vexa-relay$' | grep -vx "$id" | head -n1)
[[ -n "$icon" ]] || { echo "window-shot: no icon in the notification area" >&2; exit 1; }
read -r ix iy < <(xdotool getwindowgeometry "$icon" | awk '/Position/ { split($2, p, ","); print p[1], p[2] }')
popups() { xdotool search --onlyvisible --classname "^vexa-relay$" 2>/dev/null | { grep -vx -e "$id" -e "$icon" || true; } | wc -l; }
xdotool mousemove $(( ix + 11 )) $(( iy + 11 )); sleep 0.3
xdotool mousedown 3; sleep 0.5
on_press=$(popups)
xdotool mouseup 3; sleep 0.5
on_release=$(popups)
import -window root "$work/root.png"
convert "$work/root.png" -crop "240x120+$(( screen_w - 240 ))+$(( screen_h - 120 ))" +repage "$out/tray-menu.png"
xdotool key Escape
echo "window-shot: wrote $out (menus open on the press: $on_press, after the release: $on_release)"
if [[ $on_press -ne 0 || $on_release -eq 0 ]]; then
  echo "window-shot: the icon's menu does not open on the right button's release" >&2
  exit 1
fi
