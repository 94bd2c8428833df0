#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the PDF plugin's test files in this folder and the scanned pages of
# ../ocr. Not run by the tests: the files it makes are committed. Run it on
# Debian with
#   apt-get install poppler-utils qpdf ghostscript imagemagick img2pdf \
#     libimage-exiftool-perl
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

# A photographed page: grey JPEG at 150 dpi.
pdftoppm -f 56 -l 56 -r 150 -gray -jpeg -jpegopt quality=35 "$english" photo-en
cp photo-en*.jpg "$ocrout/photo-en.jpg"

# Text pages and scans together: only the pages without a text layer are
# recognised, and the page cap counts those alone.
qpdf --empty --pages "$pdfout/manual.pdf" 1 "$ocrout/page-en.pdf" "$ocrout/page-fr.pdf" -- "$ocrout/mixed.pdf"
