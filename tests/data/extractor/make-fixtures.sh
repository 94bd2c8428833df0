#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the extractor test files in this folder. Not run by the tests: the
# files it makes are committed. Run it on Debian with
#   apt-get install libreoffice-writer-nogui libreoffice-calc-nogui \
#     libreoffice-impress-nogui ghostscript libimage-exiftool-perl sox lame \
#     vorbis-tools python3
# Each document holds a few words of its own so that a test can tell which
# plugin read what. Keep the files small: they are read by every test run.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# LibreOffice keeps a profile; a private one leaves the user's alone.
office() {
    soffice -env:UserInstallation="file://$work/profile" --headless "$@" >/dev/null 2>&1
}

# Rewrites a zip with fixed dates. With "first" the [Content_Types].xml part
# leads the archive, as Microsoft Office writes it; with "last" it closes it,
# as LibreOffice writes it, so that only the name tells the format.
zip_order() {
    python3 - "$@" <<'EOF'
import sys, zipfile
src, dst, where = sys.argv[1:4]
with zipfile.ZipFile(src) as z:
    entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
key = '[Content_Types].xml'
rest = [e for e in entries if e[0] != key]
ct = [e for e in entries if e[0] == key]
entries = ct + rest if where == 'first' else rest + ct
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for name, data in entries:
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
EOF
}

# --- Text documents --------------------------------------------------------
cat > document.html <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Quarterly Lighthouse Report</title>
<meta name="author" content="Ada Lovelace"></head>
<body><p>The lighthouse keeper counted seventeen herons near the harbour.</p></body></html>
EOF
cp document.html "$out/document.html"

printf 'Les élèves étudient la forêt en été.\nPlain text survives every mailer.\n' > "$out/utf8.txt"
printf 'Le garçon mangea une crêpe à Noël.\nLatin text from an older mailer.\n' \
    | iconv -f UTF-8 -t ISO-8859-1 > "$out/latin1.txt"

cat > "$out/drawing.svg" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40" viewBox="0 0 120 40">
  <title>Windmill Sketch</title>
  <text x="4" y="24">Windmill blades turning slowly</text>
</svg>
EOF

# --- PDF: Ghostscript with the document information set by pdfmark --------
cat > document.ps <<'EOF'
%!PS
[ /Title (Annual Orchard Census) /Author (Grace Hopper) /DOCINFO pdfmark
/Helvetica findfont 14 scalefont setfont
72 720 moveto (The orchard holds ninety pear trees.) show
showpage
EOF
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dEmbedAllFonts=false \
   -dCompatibilityLevel=1.4 -sOutputFile="$out/document.pdf" document.ps
# Cut off before the page and its cross-reference table.
head -c 400 "$out/document.pdf" > "$out/truncated.pdf"

# --- Office documents made by LibreOffice ----------------------------------
cat > writer.html <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Glacier Survey Notes</title>
<meta name="author" content="Marie Curie"></head>
<body><p>Surveyors measured the glacier retreating eleven metres.</p></body></html>
EOF
office --infilter=HTML --convert-to odt:writer8 writer.html
cp writer.odt "$out/document.odt"
office --infilter=HTML --convert-to 'docx:MS Word 2007 XML' writer.html
zip_order writer.docx "$out/document.docx" first
office --infilter=HTML --convert-to 'doc:MS Word 97' writer.html
cp writer.doc "$out/document.doc"

cat > sheet.csv <<'EOF'
Fruit,Crates
Quince,42
Apricot,17
EOF
office --infilter=CSV:44,34,76 --convert-to 'xlsx:Calc MS Excel 2007 XML' sheet.csv
zip_order sheet.xlsx "$out/spreadsheet.xlsx" first
office --infilter=CSV:44,34,76 --convert-to 'xls:MS Excel 97' sheet.csv
cp sheet.xls "$out/spreadsheet.xls"

# The same formats, with nothing in the content but a plain zip.
cat > zipped.html <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Ferry Timetable</title></head>
<body><p>The ferry departs at dawn for the lagoon islands.</p></body></html>
EOF
office --infilter=HTML --convert-to 'docx:MS Word 2007 XML' zipped.html
zip_order zipped.docx "$out/zip-only.docx" last
printf 'Instrument,Strings\nMandolin,8\nBalalaika,3\n' > zipped.csv
office --infilter=CSV:44,34,76 --convert-to 'xlsx:Calc MS Excel 2007 XML' zipped.csv
zip_order zipped.xlsx "$out/zip-only.xlsx" last

# --- Presentation: a small ODP by hand, and LibreOffice's PPTX of it -------
python3 - "$out/presentation.odp" <<'EOF'
import sys, zipfile
mime = 'application/vnd.oasis.opendocument.presentation'
ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
      'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:dc="http://purl.org/dc/elements/1.1/" '
      'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" '
      'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"')
content = f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document-content {ns} office:version="1.2"><office:body><office:presentation>
<draw:page draw:name="page1"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
<draw:text-box><text:p>Volcano slides for the geology class</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document-content>'''
meta = f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document-meta {ns} office:version="1.2"><office:meta>
<dc:title>Volcano Lecture</dc:title><meta:initial-creator>Alfred Wegener</meta:initial-creator>
</office:meta></office:document-meta>'''
manifest = f'''<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest {ns} manifest:version="1.2">
<manifest:file-entry manifest:full-path="/" manifest:media-type="{mime}"/>
<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
<manifest:file-entry manifest:full-path="meta.xml" manifest:media-type="text/xml"/>
</manifest:manifest>'''
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    # The type must be the first entry, stored, for content sniffing.
    z.writestr(zipfile.ZipInfo('mimetype', (1980, 1, 1, 0, 0, 0)), mime, zipfile.ZIP_STORED)
    for name, data in (('content.xml', content), ('meta.xml', meta),
                       ('META-INF/manifest.xml', manifest)):
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
EOF
cp "$out/presentation.odp" slides.odp
office --convert-to 'pptx:Impress MS PowerPoint 2007 XML' slides.odp
zip_order slides.pptx "$out/presentation.pptx" first

# --- EPUB by hand ----------------------------------------------------------
python3 - "$out/book.epub" <<'EOF'
import sys, zipfile
container = '''<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>'''
opf = '''<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="id">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
<dc:title>Tales of the Salt Marsh</dc:title><dc:creator>Mary Shelley</dc:creator>
<dc:language>en</dc:language><dc:identifier id="id">quorlex-fixture-1</dc:identifier>
</metadata>
<manifest><item id="c1" href="chapter1.xhtml" media-type="application/xhtml+xml"/>
<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/></manifest>
<spine toc="ncx"><itemref idref="c1"/></spine>
</package>'''
ncx = '''<?xml version="1.0" encoding="UTF-8"?>
<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">
<head><meta name="dtb:uid" content="quorlex-fixture-1"/></head>
<docTitle><text>Tales of the Salt Marsh</text></docTitle>
<navMap><navPoint id="p1" playOrder="1"><navLabel><text>One</text></navLabel>
<content src="chapter1.xhtml"/></navPoint></navMap>
</ncx>'''
chapter = '''<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>One</title></head>
<body><p>Curlews waded through the marsh at twilight.</p></body></html>'''
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype', (1980, 1, 1, 0, 0, 0)), 'application/epub+zip', zipfile.ZIP_STORED)
    for name, data in (('META-INF/container.xml', container), ('OEBPS/content.opf', opf),
                       ('OEBPS/toc.ncx', ncx), ('OEBPS/chapter1.xhtml', chapter)):
        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
EOF

# --- Images ----------------------------------------------------------------
# A 4x4 grey PNG with text chunks.
python3 - "$out/picture.png" <<'EOF'
import sys, struct, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
raw = b''.join(b'\x00' + bytes([0x80] * 4) for _ in range(4))
png = b'\x89PNG\r\n\x1a\n'
png += chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 4, 8, 0, 0, 0, 0))
png += chunk(b'tEXt', b'Title\x00Harbour at Dusk')
png += chunk(b'tEXt', b'Author\x00Claude Monet')
png += chunk(b'tEXt', b'Comment\x00Painted from the pier')
png += chunk(b'IDAT', zlib.compress(raw, 9))
png += chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
EOF

# An 8x8 JPEG with EXIF.
printf '%%!PS\n0.2 0.3 0.6 setrgbcolor 0 0 8 8 rectfill showpage\n' > square.ps
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=jpeg -g8x8 -r72 -dJPEGQ=50 \
   -sOutputFile=photo.jpg square.ps
exiftool -q -overwrite_original -all= \
    -EXIF:Make=Quorlex -EXIF:Model=FixtureCam -EXIF:Artist='Dorothea Lange' \
    -EXIF:ImageDescription='Migrant camp at noon' photo.jpg
cp photo.jpg "$out/photo.jpg"

# --- Audio -----------------------------------------------------------------
sox -n -r 8000 -c 1 -b 16 silence.wav trim 0 0.3
lame --quiet -b 8 -m m --tt 'Harbour Song' --ta 'Nina Simone' --tl 'Sea Shanties' \
     --ty 2024 --add-id3v2 silence.wav "$out/song.mp3"
oggenc --quiet -q -1 -t 'Night Ferry' -a 'Billie Holiday' -l 'Late Crossings' \
       -o "$out/song.ogg" silence.wav

# --- Input that no plugin reads ---------------------------------------------
printf 'compressed notes\n' > notes.txt
gzip -9 -n -c notes.txt > "$out/notes.gz"
python3 -c "import random, sys; random.seed(7); sys.stdout.buffer.write(bytes(random.randrange(256) for _ in range(512)))" \
    > "$out/random.bin"

ls -l "$out"
