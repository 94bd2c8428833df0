#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Makes the GIF and small-image fixtures of this folder from the English
# scan (page-en.png, made by ../pdf/make-fixtures.sh from R's manual in
# r-doc-pdf). Not run by the tests: the files it makes are committed. Run it
# on Debian with
#   apt-get install imagemagick python3
# Keep the files small: they are read by every test run.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scan="$here/page-en.png"

# Two strips of the page, as two frames of an animation: the running head
# ("Chapter 10: Writing your own functions"), then two lines of the text
# ("... body of the functions. Variables which are not formal parameters").
convert "$scan" -crop 1300x80+230+110 +repage "$work/head.png"
convert "$scan" -crop 1300x80+230+300 +repage "$work/lines.png"
convert -delay 100 "$work/head.png" "$work/lines.png" -loop 0 "$here/animated.gif"

# Six lines of the text in one frame, cut after 45 % of its bytes, as a
# message cut in transit leaves it: the first lines decode, no trailer.
convert "$scan" -crop 1500x220+200+250 +repage "$work/paragraph.gif"
python3 - "$work/paragraph.gif" "$here/truncated.gif" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(data[:len(data) * 45 // 100])
PY

# Six lines of the text at 30 %: a small image whose letters are some six
# pixels high, as in a banner of a message.
convert "$scan" -crop 1300x220+230+250 +repage -resize 30% "$here/small-lines.png"

ls -l "$here"/animated.gif "$here"/truncated.gif "$here"/small-lines.png
