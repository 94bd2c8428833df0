#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the office document test files in this folder. Not run by the
# tests: the files it makes are committed. Run it on Debian with
#   apt-get install pandoc python3
# It downloads (does not install) r-cran-openxlsx, whose test workbooks are
# real Excel files, and python3-docx, whose header template gives the DOCX its
# header. Each document holds words of its own in the part it tests.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Fixed dates inside the documents pandoc writes.
export SOURCE_DATE_EPOCH=315532800

apt-get download r-cran-openxlsx python3-docx >/dev/null 2>&1
for deb in *.deb; do
    dpkg-deb -x "$deb" root
done
xlsx=root/usr/lib/R/site-library/openxlsx/extdata
templates=root/usr/lib/python3/dist-packages/docx/templates

# --- Workbooks, as they are ------------------------------------------------
# Cells held as inline strings (writexl writes them so), no shared strings.
cp "$xlsx/inlineStr.xlsx" "$out/inline-strings.xlsx"
# Two sheets, "Sheet 1" and "Sheet 2", each with a number.
cp "$xlsx/cloneWorksheetExample.xlsx" "$out/two-sheets.xlsx"
# A cell comment written by Excel for a threaded comment.
cp "$xlsx/loadThreadComment.xlsx" "$out/comment.xlsx"

# --- A Word document: body, footnote, comment by pandoc; a header added ----
cat > notes.md <<'MD'
---
title: Salt Marsh Survey
author: Rachel Carson
---

The survey counted the avocets on the northern lagoon.[^1]

[The reeds hide the bittern well.]{.comment-start id="1" author="Gilbert White"}
Check the tide tables before the walk.[]{.comment-end id="1"}

[^1]: Avocets return to the saltings every April.
MD
pandoc notes.md -o notes.docx
python3 - notes.docx "$templates/default-header.xml" "$out/notes.docx" <<'PY'
import re, sys, zipfile
src, header_template, dst = sys.argv[1:4]
header = open(header_template, encoding='utf-8').read()
# The template's empty paragraph gets one run of text.
header = re.sub(r'<w:p\b[^>]*/>|<w:p\b[^>]*>.*?</w:p>',
                '<w:p><w:r><w:t>Marshland Gazette quarterly</w:t></w:r></w:p>', header, count=1, flags=re.S)
with zipfile.ZipFile(src) as z:
    entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
rel = ('<Relationship Id="rIdHeader1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
       'relationships/header" Target="header1.xml"/>')
ct = ('<Override PartName="/word/header1.xml" ContentType="application/vnd.openxmlformats-'
      'officedocument.wordprocessingml.header+xml"/>')
ref = '<w:headerReference w:type="default" r:id="rIdHeader1"/>'
result = []
for name, data in entries:
    text = data.decode('utf-8') if name.endswith(('.xml', '.rels')) else None
    if name == 'word/_rels/document.xml.rels':
        text = text.replace('</Relationships>', rel + '</Relationships>')
    elif name == '[Content_Types].xml':
        text = text.replace('</Types>', ct + '</Types>')
    elif name == 'word/document.xml':
        text = re.sub(r'<w:sectPr\b[^>]*>', lambda m: m.group(0) + ref, text, count=1)
        if 'xmlns:r=' not in text.split('>', 2)[1]:
            text = text.replace('<w:document ', '<w:document xmlns:r="http://schemas.openxmlformats.org/'
                                'officeDocument/2006/relationships" ', 1)
    result.append((name, text.encode('utf-8') if text is not None else data))
result.append(('word/header1.xml', header.encode('utf-8')))
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in result:
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
PY

# --- A presentation with speaker notes, by pandoc ---------------------------
cat > slides.md <<'MD'
---
title: Lighthouse Keeping
author: Grace Darling
---

# The lamp

Trim the wick at dusk.

::: notes
Mention the storm of September 1838 and the rowing boat.
:::

# The log

Write the weather every four hours.
MD
pandoc slides.md -o "$out/speaker-notes.pptx"

# --- An OpenDocument text with formulas, held as embedded objects ------------
cat > formula.md <<'MD'
---
title: Orbital Notes
---

The period follows $T = 2\pi\sqrt{a^3/\mu}$ for the comet.

$$\text{perihelion} + \text{aphelion}$$
MD
pandoc formula.md -o "$out/formula.odt"
