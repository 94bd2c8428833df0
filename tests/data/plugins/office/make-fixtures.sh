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

# --- A Word document: body, footnote, comment by pandoc; a header and a footer added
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
python3 - notes.docx "$templates/default-header.xml" "$templates/default-footer.xml" "$out/notes.docx" <<'PY'
import re, sys, zipfile
src, header_template, footer_template, dst = sys.argv[1:5]
def filled(template, words):
    # The template's empty paragraph gets one run of text.
    return re.sub(r'<w:p\b[^>]*/>|<w:p\b[^>]*>.*?</w:p>', f'<w:p><w:r><w:t>{words}</w:t></w:r></w:p>',
                  open(template, encoding='utf-8').read(), count=1, flags=re.S)
header = filled(header_template, 'Marshland Gazette quarterly')
footer = filled(footer_template, 'Printed for the parish naturalists')
with zipfile.ZipFile(src) as z:
    entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
package = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
content = 'application/vnd.openxmlformats-officedocument.wordprocessingml'
rel = ''.join(f'<Relationship Id="rId{kind.title()}1" Type="{package}/{kind}" Target="{kind}1.xml"/>'
              for kind in ('header', 'footer'))
ct = ''.join(f'<Override PartName="/word/{kind}1.xml" ContentType="{content}.{kind}+xml"/>' for kind in ('header', 'footer'))
# A section's header references come before its footer references.
ref = '<w:headerReference w:type="default" r:id="rIdHeader1"/><w:footerReference w:type="default" r:id="rIdFooter1"/>'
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
result.append(('word/footer1.xml', footer.encode('utf-8')))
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

# --- An OpenDocument text with formulas, held as embedded objects, and a footnote
cat > formula.md <<'MD'
---
title: Orbital Notes
---

The period follows $T = 2\pi\sqrt{a^3/\mu}$ for the comet.[^1]

[^1]: Halley measured it from three returns.

$$\text{perihelion} + \text{aphelion}$$
MD
pandoc formula.md -o "$out/formula.odt"

# --- An OpenDocument spreadsheet of the cells of inline-strings.xlsx ---------
# Two sheets, a repeated empty cell and row as LibreOffice writes them, a
# comment with its author, a cell that shows a formatted number, and a page
# header and footer.
python3 - "$out/inline-strings.xlsx" "$out/sheets.ods" <<'PY'
import re, sys, zipfile
src, dst = sys.argv[1:3]
sheet = zipfile.ZipFile(src).read('xl/worksheets/sheet1.xml').decode('utf-8')
rows = []
for row in re.findall(r'<row\b.*?</row>', sheet, re.S):
    rows.append(re.findall(r'<t>(.*?)</t>', row, re.S))
ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:dc="http://purl.org/dc/elements/1.1/" '
      'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" '
      'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"')
def cell(text):
    return f'<table:table-cell office:value-type="string"><text:p>{text}</text:p></table:table-cell>'
first = ''.join('<table:table-row>' + ''.join(cell(t) for t in r) +
                '<table:table-cell table:number-columns-repeated="16382"/></table:table-row>' for r in rows)
first += '<table:table-row table:number-rows-repeated="1048573"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>'
second = ('<table:table-row><table:table-cell office:value-type="string"><text:p>Crates</text:p></table:table-cell>'
          '<table:table-cell office:value-type="float" office:value="1250.5"><text:p>1,250.50</text:p>'
          '<office:annotation><dc:creator>Gilbert White</dc:creator><dc:date>1789-06-01T00:00:00</dc:date>'
          '<text:p>Counted twice at the quay</text:p></office:annotation></table:table-cell></table:table-row>')
content = f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document-content {ns} office:version="1.2"><office:body><office:spreadsheet>
<table:table table:name="Sheet1">{first}</table:table>
<table:table table:name="Harbour ledger">{second}</table:table>
</office:spreadsheet></office:body></office:document-content>'''
meta = f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document-meta {ns} office:version="1.2"><office:meta><dc:title>Harbour Ledger</dc:title>
<meta:initial-creator>Gilbert White</meta:initial-creator></office:meta></office:document-meta>'''
styles = f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document-styles {ns} xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.2">
<office:master-styles><style:master-page style:name="Default"><style:header style:display="true"><text:p>Quay office ledgers</text:p></style:header>
<style:header-left style:display="false"/><style:footer><text:p>Kept by the harbour master</text:p></style:footer></style:master-page>
</office:master-styles></office:document-styles>'''
mime = 'application/vnd.oasis.opendocument.spreadsheet'
manifest = f'''<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest {ns} manifest:version="1.2">
<manifest:file-entry manifest:full-path="/" manifest:media-type="{mime}"/>
<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
<manifest:file-entry manifest:full-path="meta.xml" manifest:media-type="text/xml"/>
</manifest:manifest>'''
with zipfile.ZipFile(dst, 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype', (1980, 1, 1, 0, 0, 0)), mime, zipfile.ZIP_STORED)
    for name, data in (('content.xml', content), ('styles.xml', styles), ('meta.xml', meta), ('META-INF/manifest.xml', manifest)):
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
PY

# --- The Word document with a workbook embedded, as a chart's data is -------
python3 - "$out/notes.docx" "$out/inline-strings.xlsx" "$out/embedded.docx" <<'PY'
import sys, zipfile
src, workbook, dst = sys.argv[1:4]
with zipfile.ZipFile(src) as z:
    entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
entries.append(('word/embeddings/Microsoft_Excel_Worksheet.xlsx', open(workbook, 'rb').read()))
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in entries:
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
PY

# --- Templates and the other kinds of each format ----------------------------
# The same documents under the other types their formats declare: the main
# part's content type (Office Open XML) or the mimetype member (OpenDocument)
# says which, as the programs that save them write it. (An OpenDocument
# template is typed as its document: the type database's content rule for a
# text matches a text template's mimetype too.)
mkdir -p "$out/kinds"
python3 - "$out" "$(cd "$out/../../extractor" && pwd)" <<'PY'
import sys, zipfile
out, docs = sys.argv[1:3]

def rewrite(src, dst, change):
    with zipfile.ZipFile(src) as z:
        entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(dst, 'w') as z:
        for name, data in entries:
            data = change(name, data)
            method = zipfile.ZIP_STORED if name == 'mimetype' else zipfile.ZIP_DEFLATED
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, method)

def ooxml(src, dst, old, new):
    rewrite(src, dst, lambda name, data: data.replace(old.encode(), new.encode()) if name == '[Content_Types].xml' else data)

def odf(src, dst, kind, body=None):
    mime = f'application/vnd.oasis.opendocument.{kind}'
    def change(name, data):
        if name == 'mimetype':
            return mime.encode()
        if name == 'META-INF/manifest.xml':
            text = data.decode()
            start = text.index('manifest:full-path="/"')
            end = text.index('/>', start)
            entry = text[start:end]
            import re
            return (text[:start] + re.sub(r'manifest:media-type="[^"]*"', f'manifest:media-type="{mime}"', entry) + text[end:]).encode()
        if body and name == 'content.xml':
            return data.replace(body[0].encode(), body[1].encode())
        return data
    rewrite(src, dst, change)

word = 'application/vnd.openxmlformats-officedocument.wordprocessingml'
sheet = 'application/vnd.openxmlformats-officedocument.spreadsheetml'
slides = 'application/vnd.openxmlformats-officedocument.presentationml'
ooxml(f'{out}/notes.docx', f'{out}/kinds/notes.dotx', f'{word}.document.main+xml', f'{word}.template.main+xml')
ooxml(f'{out}/inline-strings.xlsx', f'{out}/kinds/inline-strings.xltx', f'{sheet}.sheet.main+xml', f'{sheet}.template.main+xml')
ooxml(f'{docs}/presentation.pptx', f'{out}/kinds/presentation.potx', f'{slides}.presentation.main+xml', f'{slides}.template.main+xml')
ooxml(f'{docs}/presentation.pptx', f'{out}/kinds/presentation.ppsx', f'{slides}.presentation.main+xml', f'{slides}.slideshow.main+xml')
# A drawing is pages of shapes, as a presentation's are, in a body of its own.
drawing = ('<office:presentation>', '<office:drawing>'), ('</office:presentation>', '</office:drawing>')
for kind, name in (('graphics', 'drawing.odg'),):
    odf(f'{docs}/presentation.odp', f'{out}/kinds/{name}.tmp', kind, drawing[0])
    odf(f'{out}/kinds/{name}.tmp', f'{out}/kinds/{name}', kind, drawing[1])
    import os
    os.remove(f'{out}/kinds/{name}.tmp')
PY

# A formula on its own: the first embedded formula of formula.odt, as a document.
python3 - "$out/formula.odt" "$out/kinds/formula.odf" <<'PY'
import sys, zipfile
src, dst = sys.argv[1:3]
with zipfile.ZipFile(src) as z:
    content = z.read('Formula-0/content.xml')
mime = 'application/vnd.oasis.opendocument.formula'
manifest = ('<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
            f'manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="{mime}"/>'
            '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
with zipfile.ZipFile(dst, 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype', (1980, 1, 1, 0, 0, 0)), mime, zipfile.ZIP_STORED)
    for name, data in (('content.xml', content), ('META-INF/manifest.xml', manifest)):
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
PY
