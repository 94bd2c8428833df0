#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the EPUB test files in this folder. Not run by the tests: the files
# it makes are committed. Run it on Debian with
#   apt-get install pandoc python3
# pandoc writes the book; a second one is the same book as older converters
# leave it: an XHTML 1.1 document type with an internal subset in a chapter,
# HTML's named references, and a spine that names the first chapter three times.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=315532800

cat > book.md <<'MD'
---
title: Tides of the Estuary
author: Gilbert White
lang: en
---

# Mudflats

Redshanks probe the mudflats when the tide turns.

# Saltings

Samphire grows thick along the saltings in August.
MD
pandoc book.md --epub-chapter-level=1 -o "$out/book.epub"

python3 - "$out/book.epub" "$out/repeated-chapter.epub" <<'PY'
import re, sys, zipfile
src, dst = sys.argv[1:3]
with zipfile.ZipFile(src) as z:
    entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
doctype = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd" [\n'
           '  <!ENTITY estuary "Doctype leftovers must not be stored">\n'
           '  <!ATTLIST html xmlns:epub CDATA #FIXED "http://www.idpf.org/2007/ops">\n]>')
result = []
chapters = sorted(n for n, _ in entries if re.search(r'ch\d+\.xhtml$', n))
first = chapters[0]
for name, data in entries:
    if name == first:
        text = data.decode('utf-8')
        text = re.sub(r'<!DOCTYPE[^>]*>', doctype, text, count=1)
        text = text.replace('Redshanks probe', 'Redshanks&nbsp;probe&hellip; the caf&eacute; &estuary; and')
        data = text.encode('utf-8')
    elif name.endswith('.opf'):
        text = data.decode('utf-8')
        ref = re.search(r'<itemref idref="(ch0*1[^"]*)"[^>]*/>', text).group(0)
        text = text.replace(ref, ref * 3, 1)
        data = text.encode('utf-8')
    result.append((name, data))
with zipfile.ZipFile(dst, 'w') as z:
    for name, data in result:
        method = zipfile.ZIP_STORED if name == 'mimetype' else zipfile.ZIP_DEFLATED
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, method)
PY
