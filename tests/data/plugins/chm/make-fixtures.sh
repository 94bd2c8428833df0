#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the CHM test files in this folder. Not run by the tests: the files
# are committed. It downloads (does not install) clamav-testfiles, whose help
# file is a real CHM written by Microsoft's HTML Help compiler, and
# fp-utils-3.2.2, whose chmcmd compiles a help file of two real pages: one of
# the Debian Reference pages of ../html and a page of its own.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
html=$(cd "$out/../html" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

apt-get download clamav-testfiles fp-utils-3.2.2 >/dev/null 2>&1
for deb in *.deb; do
    dpkg-deb -x "$deb" root
done
# Its one topic is a copy of clam.exe: bytes, not text.
cp root/usr/share/clamav-testfiles/clam.chm "$out/clam.chm"

mkdir project
cp "$html/utf8.html" project/annexe.html
cat > project/marsh.html <<'HTML'
<html><head><title>Marsh birds</title></head>
<body><h1>Marsh birds</h1><p>The bittern booms from the reed beds at dusk.</p></body></html>
HTML
cat > project/help.hhp <<'HHP'
[OPTIONS]
Compiled file=help.chm
Default topic=marsh.html
Title=Marsh help
Language=0x409 English (United States)

[FILES]
marsh.html
annexe.html
HHP
(cd project && ../root/usr/bin/chmcmd-3.2.2 help.hhp >/dev/null)
cp project/help.chm "$out/help.chm"
