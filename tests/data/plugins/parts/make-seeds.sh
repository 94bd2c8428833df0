#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the fuzz seeds in this folder: the XML parts of the document
# fixtures that the part fuzz targets (tests/fuzz/fuzz_documentpart.cpp)
# replace, taken out of those documents. Not run by the tests; needs unzip.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
data=$(cd "$out/.." && pwd)

unzip -p "$data/office/notes.docx" word/document.xml > "$out/word-document.xml"
unzip -p "$data/office/inline-strings.xlsx" xl/worksheets/sheet1.xml > "$out/sheet.xml"
unzip -p "$data/office/speaker-notes.pptx" ppt/notesSlides/notesSlide1.xml > "$out/notes-slide.xml"
unzip -p "$data/office/formula.odt" content.xml > "$out/odf-content.xml"
unzip -p "$data/epub/repeated-chapter.epub" EPUB/text/ch001.xhtml > "$out/chapter.xhtml"
unzip -p "$data/xps/pages.xps" Documents/1/Pages/1.fpage > "$out/page.fpage"
