#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
#
# annotated.pdf: the three manual pages of manual.pdf with what readers add
# to a document, written as an incremental update, as a viewer saves it:
#  - a note (with its pop-up) on the first page and a free text on the
#    second, each with words the pages do not hold;
#  - a bookmark at the end of the outline;
#  - an attached file: the opening of the French Debian reference
#    (../text/latin1.txt), compressed, listed in the document's embedded files.
# Run by make-fixtures.sh after manual.pdf is made; needs only Python.
import re
import sys
import zlib

source, attachment, target = sys.argv[1:4]
pdf = open(source, 'rb').read()
objects = {int(m.group(1)): m.group(2) for m in re.finditer(rb'(?m)^(\d+) 0 obj\n(.*?)\nendobj', pdf, re.S)}
size = int(re.search(rb'/Size (\d+)', pdf[pdf.rindex(b'trailer'):]).group(1))
startxref = int(re.search(rb'startxref\s+(\d+)', pdf[pdf.rindex(b'startxref'):]).group(1))
trailer = pdf[pdf.rindex(b'trailer'):]
root = int(re.search(rb'/Root (\d+) 0 R', trailer).group(1))
info = int(re.search(rb'/Info (\d+) 0 R', trailer).group(1))
ident = re.search(rb'/ID \[[^\]]*\]', trailer).group(0)

pages = [number for number, body in sorted(objects.items()) if re.search(rb'/Type /Page\b(?!s)', body)]
outlines = int(re.search(rb'/Outlines (\d+) 0 R', objects[root]).group(1))
last = int(re.search(rb'/Last (\d+) 0 R', objects[outlines]).group(1))

note, popup, freetext, spec, stream, bookmark = range(size, size + 6)
changed = {}

def with_annots(number, added):
    body = objects[number]
    refs = b' '.join(b'%d 0 R' % n for n in added)
    if b'/Annots [' in body:
        return body.replace(b'/Annots [', b'/Annots [ ' + refs + b' ', 1)
    return body.replace(b'<<', b'<< /Annots [ ' + refs + b' ]', 1)

changed[pages[0]] = with_annots(pages[0], [note, popup])
changed[pages[1]] = with_annots(pages[1], [freetext])
changed[note] = (b'<< /Type /Annot /Subtype /Text /Rect [ 540 700 560 720 ] /T (Reviewer) /Name /Comment '
                 b'/Contents (Ask the typesetter about the marmalade colophon) /Popup %d 0 R /P %d 0 R >>' % (popup, pages[0]))
changed[popup] = b'<< /Type /Annot /Subtype /Popup /Rect [ 400 600 560 700 ] /Parent %d 0 R /P %d 0 R >>' % (note, pages[0])
changed[freetext] = (b'<< /Type /Annot /Subtype /FreeText /Rect [ 72 20 400 40 ] /DA (/Helv 9 Tf 0 g) '
                     b'/Contents (Proofread by the quartermaster) /P %d 0 R >>' % pages[1])
# The catalogue names the attachment; the outline gains a last bookmark.
changed[root] = objects[root].replace(b'<<', b'<< /Names << /EmbeddedFiles << /Names [ (reference.txt) %d 0 R ] >> >>' % spec, 1)
changed[spec] = b'<< /Type /Filespec /F (reference.txt) /UF (reference.txt) /EF << /F %d 0 R >> >>' % stream
text = open(attachment, 'rb').read()
packed = zlib.compress(text, 9)
changed[stream] = (b'<< /Type /EmbeddedFile /Subtype /text#2Fplain /Filter /FlateDecode /Params << /Size %d >> /Length %d >>\n'
                   b'stream\n' % (len(text), len(packed)) + packed + b'\nendstream')
count = int(re.search(rb'/Count (-?\d+)', objects[outlines]).group(1))
changed[outlines] = re.sub(rb'/Last \d+ 0 R', b'/Last %d 0 R' % bookmark,
                           re.sub(rb'/Count -?\d+', b'/Count %d' % (count + 1), objects[outlines]))
changed[last] = objects[last].replace(b'<<', b'<< /Next %d 0 R' % bookmark, 1)
changed[bookmark] = b'<< /Title (Glossary of the harbour pilots) /Parent %d 0 R /Prev %d 0 R /Dest [ %d 0 R /XYZ 90 720 null ] >>' % (
    outlines, last, pages[-1])

out = bytearray(pdf)
if not out.endswith(b'\n'):
    out += b'\n'
offsets = {}
for number in sorted(changed):
    offsets[number] = len(out)
    out += b'%d 0 obj\n' % number + changed[number] + b'\nendobj\n'
xref = len(out)
out += b'xref\n'
for number in sorted(offsets):
    out += b'%d 1\n%010d 00000 n \n' % (number, offsets[number])
out += b'trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R /Prev %d %s >>\nstartxref\n%d\n%%%%EOF\n' % (
    bookmark + 1, root, info, startxref, ident, xref)
open(target, 'wb').write(out)
