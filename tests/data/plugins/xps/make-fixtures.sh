#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the XPS test file in this folder: two fixed pages set with the text
# of real documents of tests/data (the HTML report and the UTF-8 text), as
# Windows' XPS writer lays them out: one glyph run per word group, on
# baselines, the pages stored in the zip in another order than the document
# lists them. Not run by the tests: the file is committed. Needs python3.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
docs=$(cd "$out/../../extractor" && pwd)

python3 - "$docs" "$out/pages.xps" <<'PY'
import html, re, sys, zipfile
docs, dst = sys.argv[1:3]
report = open(f'{docs}/document.html', encoding='utf-8').read()
title = html.unescape(re.search(r'<title>(.*?)</title>', report).group(1))
body = html.unescape(re.search(r'<p>(.*?)</p>', report).group(1))
lines = [l for l in open(f'{docs}/utf8.txt', encoding='utf-8').read().splitlines() if l]

def page(groups):
    runs = []
    for y, texts in groups:
        x = 96
        for text in texts:
            runs.append(f'<Glyphs FontUri="/Resources/font.odttf" FontRenderingEmSize="12" '
                        f'OriginX="{x}" OriginY="{y}" Fill="#ff000000" UnicodeString="{html.escape(text, True)}"/>')
            x += 8 * len(text)
    return ('<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="816" Height="1056" xml:lang="en-US">'
            '<Canvas>' + ''.join(runs) + '</Canvas></FixedPage>')

words = body.split(' ')
first = page([(96, [title]), (130, [' '.join(words[:5]), ' '.join(words[5:])])])
second = page([(96 + 20 * i, [line]) for i, line in enumerate(lines)])
ns = 'http://schemas.openxmlformats.org/package/2006/relationships'
parts = {
    '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>'
        '<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>'
        '<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>'
        '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/></Types>',
    '_rels/.rels': f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{ns}">'
        '<Relationship Id="R0" Type="http://schemas.microsoft.com/xps/2005/06/fixedrepresentation" Target="/FixedDocumentSequence.fdseq"/>'
        '<Relationship Id="R1" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="/docProps/core.xml"/>'
        '</Relationships>',
    'FixedDocumentSequence.fdseq': '<FixedDocumentSequence xmlns="http://schemas.microsoft.com/xps/2005/06">'
        '<DocumentReference Source="/Documents/1/FixedDocument.fdoc"/></FixedDocumentSequence>',
    'Documents/1/FixedDocument.fdoc': '<FixedDocument xmlns="http://schemas.microsoft.com/xps/2005/06">'
        '<PageContent Source="Pages/1.fpage"/><PageContent Source="Pages/2.fpage"/></FixedDocument>',
    'Documents/1/Pages/2.fpage': second,
    'Documents/1/Pages/1.fpage': first,
    'docProps/core.xml': '<?xml version="1.0" encoding="UTF-8"?><cp:coreProperties '
        'xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/">'
        f'<dc:title>{html.escape(title)}</dc:title><dc:creator>Ada Lovelace</dc:creator></cp:coreProperties>',
}
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in parts.items():
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
PY
