#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the PDF plugin's test files in this folder and the scanned pages of
# ../ocr. Not run by the tests: the files it makes are committed. Run it on
# Debian with
#   apt-get install poppler-utils qpdf ghostscript imagemagick img2pdf \
#     libimage-exiftool-perl python3
# It downloads (does not install) r-doc-pdf and debian-reference-fr, whose
# manuals give the pages: real typeset text, in English and in French.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pdfout=$here
ocrout=$(cd "$here/../ocr" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

apt-get download r-doc-pdf debian-reference-fr >/dev/null 2>&1
for deb in *.deb; do
    dpkg-deb -x "$deb" root
done
english=root/usr/share/R/doc/manual/R-intro.pdf
french=root/usr/share/debian-reference/debian-reference.fr.pdf

# Pages taken out of a manual keep the manual's whole font subsets; Ghostscript
# subsets them again, which keeps the files small.
shrink() {
    gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o "$2" "$1"
}

# --- Text PDFs ---------------------------------------------------------------
# Three pages of a real manual, with its document information completed so
# that every property the plugins read is there.
qpdf "$english" --pages "$english" 7-9 -- pages.pdf
shrink pages.pdf manual.pdf
exiftool -q -overwrite_original -Title='An Introduction to R' -Author='R Core Team' \
    -Subject='Notes on R, a programming environment for data analysis and graphics' \
    -Keywords='statistics, graphics, programming' manual.pdf
# exiftool appends an update; rewriting makes one plain file again.
qpdf manual.pdf "$pdfout/manual.pdf"

# A French page.
qpdf "$french" --pages "$french" 35 -- page.pdf
shrink page.pdf "$pdfout/french.pdf"

# Opening needs a password: the plugin says so instead of giving nothing.
qpdf --encrypt secret-user secret-owner 256 -- "$pdfout/french.pdf" "$pdfout/protected.pdf"

# What readers add: a note, a free text, a bookmark and an attached file, as
# an incremental update of the manual's pages (see make-annotated.py).
python3 "$here/make-annotated.py" "$pdfout/manual.pdf" "$here/../text/latin1.txt" "$pdfout/annotated.pdf"
# 48 pages, each with a note that says where it stands (see make-sheets.py).
python3 "$here/make-sheets.py" "$pdfout/manual.pdf" "$pdfout/sheets.pdf"

# --- Scanned pages -------------------------------------------------------------
# A page rendered at 300 dpi in grey, scaled to 200 dpi and made black and
# white as a document scanner does; its text layer is the expected text.
scan() {
    local source=$1 page=$2 name=$3
    pdftoppm -f "$page" -l "$page" -r 300 -gray -png "$source" "$name-300"
    convert "$name"-300*.png -resize 66.667% -threshold 60% -type bilevel \
        -density 200 -units PixelsPerInch "$ocrout/$name.png"
    pdftotext -enc UTF-8 -f "$page" -l "$page" "$source" "$ocrout/$name.txt"
    # The same scan as the only content of a PDF page: no text layer.
    img2pdf -o "$ocrout/$name.pdf" "$ocrout/$name.png"
}
scan "$english" 56 page-en
scan "$french" 35 page-fr

# The English scan as the first page of a TIFF whose second page claims
# 16000 x 16000 grey pixels in a few kilobytes: a page too large for OCR,
# to be sized from its header and never decoded. Written by hand: no tool
# here writes a TIFF whose page lies about its size.
python3 - "$ocrout/page-en.png" "$ocrout/pages-en.tiff" <<'PY'
import struct, sys, zlib

# The scan as the first page, read from its PNG (1-bit grey, not interlaced).
png = open(sys.argv[1], 'rb').read()
assert png[:8] == b'\x89PNG\r\n\x1a\n'
position, idat, dpi = 8, b'', 200
while position < len(png):
    length, kind = struct.unpack('>I4s', png[position:position + 8])
    body = png[position + 8:position + 8 + length]
    position += 12 + length
    if kind == b'IHDR':
        width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
        assert (depth, colour, interlace) == (1, 0, 0)
    elif kind == b'IDAT':
        idat += body
    elif kind == b'pHYs':
        perMetre, _, unit = struct.unpack('>IIB', body)
        dpi = round(perMetre * 0.0254) if unit == 1 else dpi
stride = (width + 7) // 8
raw = zlib.decompress(idat)
rows, previous = [], bytearray(stride)
for y in range(height):
    start = y * (stride + 1)
    kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
    for x in range(stride):
        a, b, c = (line[x - 1] if x else 0), previous[x], (previous[x - 1] if x else 0)
        if kind == 1:
            line[x] = (line[x] + a) & 255
        elif kind == 2:
            line[x] = (line[x] + b) & 255
        elif kind == 3:
            line[x] = (line[x] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            nearest = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c
            line[x] = (line[x] + nearest) & 255
    rows.append(bytes(line))
    previous = line

tiff = bytearray(b'II*\0\0\0\0\0')

def put(blob):
    if len(tiff) % 2:
        tiff.append(0)
    offset = len(tiff)
    tiff.extend(blob)
    return offset

SHORT, LONG, RATIONAL = 3, 4, 5

def directory(entries):
    fields = []
    for tag, kind, values in sorted(entries):
        if kind == RATIONAL:
            packed = b''.join(struct.pack('<II', *value) for value in values)
        else:
            packed = struct.pack('<%d%s' % (len(values), 'H' if kind == SHORT else 'I'), *values)
        field = packed.ljust(4, b'\0') if len(packed) <= 4 else struct.pack('<I', put(packed))
        fields.append(struct.pack('<HHI', tag, kind, len(values)) + field)
    offset = put(struct.pack('<H', len(fields)) + b''.join(fields) + b'\0\0\0\0')
    return offset, offset + 2 + 12 * len(fields)

def page(width, height, bits, strips, rowsPerStrip):
    return [(256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [bits]), (259, SHORT, [8]),
            (262, SHORT, [1]), (273, LONG, [offset for offset, _ in strips]), (277, SHORT, [1]),
            (278, LONG, [rowsPerStrip]), (279, LONG, [size for _, size in strips]),
            (282, RATIONAL, [(dpi, 1)]), (283, RATIONAL, [(dpi, 1)]), (296, SHORT, [2])]

first = zlib.compress(b''.join(rows), 9)
firstPage, firstNext = directory(page(width, height, 1, [(put(first), len(first))], height))

# The second page says 16000 x 16000 grey pixels (256 megapixels, four times
# the cap): 16 strips of 1000 white rows, all of them one block in the file.
white = zlib.compress(b'\xff' * 16000 * 1000, 9)
block = put(white)
secondPage, _ = directory(page(16000, 16000, 8, [(block, len(white))] * 16, 1000))

struct.pack_into('<I', tiff, 4, firstPage)
struct.pack_into('<I', tiff, firstNext, secondPage)
open(sys.argv[2], 'wb').write(tiff)
PY

# A photographed page: grey JPEG at 150 dpi.
pdftoppm -f 56 -l 56 -r 150 -gray -jpeg -jpegopt quality=35 "$english" photo-en
cp photo-en*.jpg "$ocrout/photo-en.jpg"

# Text pages and scans together: only the pages without a text layer are
# recognised, and the page cap counts those alone.
qpdf --empty --pages "$pdfout/manual.pdf" 1 "$ocrout/page-en.pdf" "$ocrout/page-fr.pdf" -- "$ocrout/mixed.pdf"
