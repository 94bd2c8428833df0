#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the Gnumeric test files in this folder. Not run by the tests: the
# files are committed. It downloads (does not install) gnumeric-common, whose
# templates are real workbooks in both generations of the format.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

apt-get download gnumeric-common >/dev/null 2>&1
dpkg-deb -x gnumeric-common_*.deb root
templates=$(echo root/usr/share/gnumeric/*/templates)

# The v10 format: two sheets ("Loan Data", "Amortization Table"), strings, numbers and formulas.
cp "$templates/loan.gnumeric" "$out/loan.gnumeric"
# The older gnome.org format: cells in no order, each value in a Content element.
cp "$templates/invoice.gnumeric" "$out/invoice.gnumeric"
