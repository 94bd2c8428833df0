#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the disc image test files in this folder from real documents of
# tests/data/extractor. Not run by the tests: the files it makes are
# committed. It downloads (does not install) python3-pycdlib, which writes
# the images, and runs it with python3.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
docs=$(cd "$out/../../extractor" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

apt-get download python3-pycdlib >/dev/null 2>&1
dpkg-deb -x python3-pycdlib_*.deb root

PYTHONPATH=root/usr/lib/python3/dist-packages python3 - "$docs" "$out" <<'PY'
import io, sys, pycdlib
docs, out = sys.argv[1:3]

def data(name):
    return open(f'{docs}/{name}', 'rb').read()

# ISO 9660 with Joliet names: a folder with a document and a text.
iso = pycdlib.PyCdlib()
iso.new(interchange_level=3, joliet=3, vol_ident='SURVEY')
iso.add_directory('/REPORTS', joliet_path='/reports')
for iso_path, joliet_path, name in (('/REPORTS/SURVEY.ODT;1', '/reports/survey.odt', 'document.odt'),
                                    ('/NOTES.TXT;1', '/notes.txt', 'utf8.txt')):
    content = data(name)
    iso.add_fp(io.BytesIO(content), len(content), iso_path, joliet_path=joliet_path)
iso.write(f'{out}/documents.iso')
iso.close()

# UDF beside ISO 9660, as disc burners write it; a file that only UDF lists
# shows which of the two was read.
udf = pycdlib.PyCdlib()
udf.new(interchange_level=3, udf='2.60', vol_ident='ORCHARD')
content = data('utf8.txt')
udf.add_fp(io.BytesIO(content), len(content), '/FORET.TXT;1', udf_path='/forêt.txt')
content = data('latin1.txt')
udf.add_fp(io.BytesIO(content), len(content), udf_path='/udf only.txt')
udf.write('udf.iso')
udf.close()
PY
# UDF's anchor lies 256 sectors in: the image is kept compressed, and read as the gzip file's member.
gzip -9 -n -c udf.iso > "$out/udf.iso.gz"
