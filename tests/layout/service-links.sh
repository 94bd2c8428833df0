#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The programs that hold the database password load no plugin and no format
# library, not even through another library: whatever reads attachments
# lives in the worker alone. Usage: service-links.sh PROGRAM...
status=0
for program in "$@"; do
    libraries=$(ldd "$program") || { echo "cannot list the libraries of $program"; exit 1; }
    forbidden=$(printf '%s\n' "$libraries" | grep -E -i \
        'libKF6|libKPim|libpoppler|libarchive|libtesseract|liblept|libxml2|libgsf|libtag|libuchardet|libytnef|libexiv2|libquorlexkit|libquorlexreaders|libquorlexocr|libseccomp' \
        | awk '{print $1}')
    if [ -n "$forbidden" ]; then
        echo "$program loads: $(printf '%s' "$forbidden" | tr '\n' ' ')"
        status=1
    else
        echo "$program: no plugin or format library"
    fi
done
exit "$status"
