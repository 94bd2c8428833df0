#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# bench/pdf/fetch-pdfs.sh [FOLDER]
#
# Fetches the PDF benchmark's documents: large real manuals from Debian's
# documentation packages (downloaded, not installed), and the poppler
# command-line text tool of the build root to compare with. Into FOLDER
# (default build/pdf-bench in the checkout, which git ignores and the build
# root sees). Run it through scripts/devroot, then:
#   scripts/devroot sh -c 'QUORLEX_PDFTOTEXT=build/pdf-bench/tool/usr/bin/pdftotext \
#       build/bench/pdf/bench_pdf build/pdf-bench/pdf'

set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${1:-$checkout/build/pdf-bench}
mkdir -p "$cache/debs" "$cache/pdf"
cache=$(cd "$cache" && pwd)

# package  file in it  (1 to 7 MB, 200 to 2,400 pages, English and French);
# found by name, since the folders move between Debian releases.
documents=(
    "r-doc-pdf fullrefman.pdf"
    "octave-doc octave.pdf"
    "gnuplot-doc gnuplot.pdf"
    "asymptote-doc asymptote.pdf"
    "debian-reference-fr debian-reference.fr.pdf"
)

cd "$cache/debs"
for entry in "${documents[@]}" "poppler-utils pdftotext"; do
    read -r package name <<<"$entry"
    if ! ls "$package"_*.deb >/dev/null 2>&1; then
        apt-get download "$package" >/dev/null 2>&1
    fi
    rm -rf unpacked
    dpkg-deb -x "$package"_*.deb unpacked
    path=$(find unpacked -name "$name" -type f | head -n 1)
    [ -n "$path" ] || { echo "fetch-pdfs: $name not found in $package" >&2; exit 1; }
    if [ "$package" = poppler-utils ]; then
        mkdir -p "$cache/tool/usr/bin"
        cp "$path" "$cache/tool/usr/bin/"
    else
        cp "$path" "$cache/pdf/"
    fi
done
rm -rf unpacked
ls -l "$cache/pdf"
