#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
#
# sheets.pdf: the three manual pages of manual.pdf sixteen times over, 48
# pages that share the manual's content streams and fonts (a few KiB more
# than the manual), each with a note "Sheet N of 48" that says where it
# stands: enough pages to be read in several ranges at once, and a way to
# see that they come back in order. An incremental update of manual.pdf.
# Run by make-fixtures.sh after manual.pdf is made; needs only Python.
import re
import sys

source, target = sys.argv[1:3]
copies = 16
pdf = open(source, 'rb').read()
objects = {int(m.group(1)): m.group(2) for m in re.finditer(rb'(?m)^(\d+) 0 obj\n(.*?)\nendobj', pdf, re.S)}
trailer = pdf[pdf.rindex(b'trailer'):]
size = int(re.search(rb'/Size (\d+)', trailer).group(1))
startxref = int(re.search(rb'startxref\s+(\d+)', pdf[pdf.rindex(b'startxref'):]).group(1))
root = int(re.search(rb'/Root (\d+) 0 R', trailer).group(1))
info = int(re.search(rb'/Info (\d+) 0 R', trailer).group(1))
ident = re.search(rb'/ID \[[^\]]*\]', trailer).group(0)
pages = [number for number, body in sorted(objects.items()) if re.search(rb'/Type /Page\b(?!s)', body)]
total = copies * len(pages)

changed = {}
tree = size
next_number = size + 1
kids = []
for sheet in range(total):
    page, note = next_number, next_number + 1
    next_number += 2
    body = re.sub(rb'/Parent \d+ 0 R', b'/Parent %d 0 R' % tree, objects[pages[sheet % len(pages)]])
    body = re.sub(rb'/Annots \[[^\]]*\]', b'', body).replace(b'<<', b'<< /Annots [ %d 0 R ]' % note, 1)
    changed[page] = body
    changed[note] = (b'<< /Type /Annot /Subtype /Text /Rect [ 540 700 560 720 ] /Contents (Sheet %d of %d) /P %d 0 R >>'
                     % (sheet + 1, total, page))
    kids.append(page)
changed[tree] = b'<< /Type /Pages /Count %d /Kids [ %s ] >>' % (total, b' '.join(b'%d 0 R' % k for k in kids))
# The catalogue without the outline, whose bookmarks point at the manual's own pages.
catalog = re.sub(rb'/Outlines \d+ 0 R', b'', objects[root])
changed[root] = re.sub(rb'/Pages \d+ 0 R', b'/Pages %d 0 R' % tree, catalog)

out = bytearray(pdf)
offsets = {}
for number in sorted(changed):
    offsets[number] = len(out)
    out += b'%d 0 obj\n' % number + changed[number] + b'\nendobj\n'
xref = len(out)
out += b'xref\n'
for number in sorted(offsets):
    out += b'%d 1\n%010d 00000 n \n' % (number, offsets[number])
out += b'trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R /Prev %d %s >>\nstartxref\n%d\n%%%%EOF\n' % (
    next_number, root, info, startxref, ident, xref)
open(target, 'wb').write(out)
