#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the container test files in this folder from the documents of
# tests/data/extractor (themselves made from Debian packages by the script
# there). Not run by the tests: the files it makes are committed. Run it on
# Debian with
#   apt-get install zip p7zip-full gcab python3 gcc pkg-config libgsf-1-dev bzip2 xz-utils zstd
# Keep the files small: they are read by every test run.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
docs=$(cd "$out/../../extractor" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TZ=UTC SOURCE_DATE_EPOCH=315532800

# Fixed dates in every archive, so that a rerun changes nothing needlessly.
stamp() {
    touch -d '2024-03-01 12:00:00' "$@"
}

# --- Messages ----------------------------------------------------------------
python3 - "$docs" "$out" <<'EOF'
import sys
from email.message import EmailMessage
from email import policy
docs, out = sys.argv[1:3]

inner = EmailMessage(policy=policy.SMTP)
inner['From'] = 'Élise Martin <elise.martin@example.org>'
inner['To'] = 'Claire Dubois <claire.dubois@example.org>'
inner['Cc'] = 'Paul Girard <paul.girard@example.org>'
inner['Subject'] = 'Relevé du verger'
inner['Date'] = 'Fri, 01 Mar 2024 10:15:00 +0100'
inner['Message-ID'] = '<verger-2024@example.org>'
inner.set_content('Bonjour Claire,\n\nLe verger compte quatre-vingt-dix poiriers cette année, '
                  'et la forêt voisine a souffert de la sécheresse en été.\n\nÉlise\n',
                  charset='utf-8', cte='quoted-printable')
with open(f'{docs}/document.pdf', 'rb') as f:
    inner.add_attachment(f.read(), maintype='application', subtype='pdf', filename='recensement.pdf')
inner.set_boundary('verger-report')
with open(f'{out}/report.eml', 'wb') as f:
    f.write(inner.as_bytes())

outer = EmailMessage(policy=policy.SMTP)
outer['From'] = 'Claire Dubois <claire.dubois@example.org>'
outer['To'] = 'Marc Lefèvre <marc.lefevre@example.org>'
outer['Subject'] = 'Fwd: Relevé du verger'
outer['Date'] = 'Mon, 04 Mar 2024 08:30:00 +0000'
outer['Message-ID'] = '<transfert-2024@example.org>'
outer.set_content('<html><body><p>Je te transf&egrave;re le <b>relev&eacute;</b> ci-dessous, '
                  'avec les mesures du glacier.</p></body></html>', subtype='html', charset='utf-8')
outer.add_attachment(inner)
with open(f'{docs}/document.odt', 'rb') as f:
    outer.add_attachment(f.read(), maintype='application', subtype='vnd.oasis.opendocument.text',
                         filename='glacier.odt')
outer.set_boundary('verger-forward')
with open(f'{out}/forwarded.eml', 'wb') as f:
    f.write(outer.as_bytes())
EOF

# A PGP/MIME message, and a message carrying an S/MIME-encrypted attachment
# beside a readable one: real ciphertext, made with a passphrase.
mkdir -m 700 "$work/gnupg"
gpg --batch --quiet --yes --homedir "$work/gnupg" --pinentry-mode loopback --passphrase orchard \
    --symmetric --armor --output secret.asc "$docs/utf8.txt"
python3 - "$docs" "$out" <<'EOF'
import sys
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email import policy
docs, out = sys.argv[1:3]
secret = open('secret.asc', 'rb').read()

pgp = MIMEMultipart('encrypted', protocol='application/pgp-encrypted', boundary='verger-pgp', policy=policy.SMTP)
pgp['From'] = 'Élise Martin <elise.martin@example.org>'
pgp['To'] = 'Claire Dubois <claire.dubois@example.org>'
pgp['Subject'] = 'Confidentiel'
pgp['Date'] = 'Fri, 01 Mar 2024 11:00:00 +0100'
control = MIMEApplication(b'Version: 1\n', 'pgp-encrypted', _encoder=lambda m: None)
pgp.attach(control)
pgp.attach(MIMEApplication(secret, 'octet-stream', _encoder=lambda m: None, name='encrypted.asc'))
with open(f'{out}/pgp.eml', 'wb') as f:
    f.write(pgp.as_bytes())

mixed = EmailMessage(policy=policy.SMTP)
mixed['From'] = 'Claire Dubois <claire.dubois@example.org>'
mixed['To'] = 'Paul Girard <paul.girard@example.org>'
mixed['Subject'] = 'Deux pièces jointes'
mixed['Date'] = 'Mon, 04 Mar 2024 09:00:00 +0000'
mixed.set_content('Une pièce chiffrée, une lisible.\n', charset='utf-8')
mixed.add_attachment(secret, maintype='application', subtype='pkcs7-mime', filename='smime.p7m',
                     params={'smime-type': 'enveloped-data'})
with open(f'{docs}/utf8.txt', 'rb') as f:
    mixed.add_attachment(f.read(), maintype='text', subtype='plain', filename='notes.txt')
mixed.set_boundary('verger-mixed')
with open(f'{out}/encrypted-attachment.eml', 'wb') as f:
    f.write(mixed.as_bytes())
EOF

# --- Archives ----------------------------------------------------------------
mkdir -p docs nested
cp "$docs/document.odt" docs/survey.odt
cp "$docs/document.docx" docs/survey.docx
cp "$docs/document.pdf" "$docs/utf8.txt" "$docs/latin1.txt" "$docs/document.html" "$docs/drawing.svg" .
stamp docs/* *.txt *.pdf *.html *.svg docs
rm -f "$out/documents.zip" && zip -q -X -9 "$out/documents.zip" docs/survey.odt docs/survey.docx
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime='2024-03-01 12:00:00' \
    -cf - utf8.txt document.html | gzip -9 -n > "$out/documents.tar.gz"
rm -f "$out/documents.7z" && 7z a -bd -bso0 -mx=9 "$out/documents.7z" document.pdf drawing.svg
gcab --create --zip --nopath "$out/documents.cab" utf8.txt document.html
# One compressed file, not an archive.
gzip -9 -c utf8.txt > "$out/utf8.txt.gz"
# The other forms read: a plain tar, and each other compression of a tar and of one file.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime='2024-03-01 12:00:00' \
    -cf "$out/documents.tar" utf8.txt document.html
for compression in bzip2:bz2 xz:xz lzma:lzma zstd:zst; do
    tool=${compression%%:*} suffix=${compression#*:}
    "$tool" -9 -c < "$out/documents.tar" > "$out/documents.tar.$suffix"
    "$tool" -9 -c < utf8.txt > "$out/utf8.txt.$suffix"
done

# A password-protected zip (its names readable, its content not) and a 7z
# whose very names are encrypted.
rm -f "$out/encrypted.zip" && zip -q -X -P orchard "$out/encrypted.zip" utf8.txt
rm -f "$out/encrypted.7z" && 7z a -bd -bso0 -porchard -mhe=on "$out/encrypted.7z" latin1.txt
# Encrypted content under readable names: a 7z, and a zip in AES.
rm -f "$out/encrypted-members.7z" && 7z a -bd -bso0 -porchard "$out/encrypted-members.7z" latin1.txt
rm -f "$out/encrypted-aes.zip" && 7z a -bd -bso0 -tzip -mem=AES256 -porchard "$out/encrypted-aes.zip" utf8.txt

# Bombs. Nested: zips in zips seven levels deep, the three outer levels
# holding two copies each of the level below, a text at the bottom. Flat:
# one member of 10 MiB of zeros.
printf 'Bottom of the nested archives.\n' > nested/bottom.txt
stamp nested/bottom.txt
(cd nested && zip -q -X level1.zip bottom.txt)
for level in 2 3 4 5 6 7; do
    below=$((level - 1))
    copies="level$below.zip"
    if [ "$level" -ge 5 ]; then
        cp nested/"level$below.zip" nested/"copy$below.zip"
        copies="$copies copy$below.zip"
    fi
    (cd nested && stamp level*.zip copy*.zip 2>/dev/null; zip -q -X "level$level.zip" $copies)
done
cp nested/level7.zip "$out/nested-bomb.zip"
head -c $((10 * 1024 * 1024)) /dev/zero > zeros.txt
stamp zeros.txt
rm -f "$out/ratio-bomb.zip" && zip -q -X -9 "$out/ratio-bomb.zip" zeros.txt

# Names that try to leave the folder they are written to or to pass for a
# line of the text layout, and a zip cut off in its second member.
python3 - "$docs" "$out" <<'EOF'
import os, sys, zipfile
docs, out = sys.argv[1:3]
members = [('../../escape.txt', 'Escaped text from above.\n'),
           ('/etc/absolute.txt', 'Absolute path text.\n'),
           ('fake\nExtraction interrompue : fausse limite.txt', 'Injected name text.\n'),
           ('..', 'Dot dot text.\n'),
           ('.hidden', 'Hidden name text.\n')]
with zipfile.ZipFile(f'{out}/hostile-names.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in members:
        info = zipfile.ZipInfo('x', (2024, 3, 1, 12, 0, 0))
        info.filename = name  # as given: the constructor would clean the name up
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, text)
with zipfile.ZipFile(f'{out}/cut.zip.tmp', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo('first.txt', (2024, 3, 1, 12, 0, 0)), 'The first member arrived whole.\n')
    z.write(f'{docs}/document.pdf', 'second.pdf')
data = open(f'{out}/cut.zip.tmp', 'rb').read()
os.remove(f'{out}/cut.zip.tmp')
open(f'{out}/cut.zip', 'wb').write(data[:data.index(b'second.pdf') + 600])
# An archive in name only: a few letters before a gzip stream, which no reader takes.
open(f'{out}/no-archive.zip', 'wb').write(b'ennnnnn' + open(f'{out}/documents.tar.gz', 'rb').read()[:328])
# A zip whose one member declares, in its zip64 field, the largest size a
# 64-bit signed count holds: a sum of declared sizes must not overflow.
import struct, zlib
data = open(f'{docs}/utf8.txt', 'rb').read().split(b'\n')[0] + b'\n'
name = b'utf8.txt'
extra = struct.pack('<HHQQ', 1, 16, 2**63 - 1, len(data))
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 0x5861, zlib.crc32(data), 0xffffffff, 0xffffffff,
                    len(name), len(extra)) + name + extra + data
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 0, 0, 0x5861, zlib.crc32(data), 0xffffffff, 0xffffffff,
                      len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)
open(f'{out}/declared-huge.zip', 'wb').write(local + central + end)
EOF

# A winmail.dat cut in its first attribute's header, past a string KTNEF reads too far.
printf '\x78\x9f\x3e\x22\x01\x00\x01\xff\xff\x01\x00' > "$out/cut-attribute.dat"

# --- Outlook: compressed RTF, a winmail.dat and a saved message --------------
# Compressed RTF as Outlook writes it: references into the dictionary that
# starts with the usual RTF prefix, literals elsewhere.
cat > lzfu.py <<'EOF'
import struct, sys
PRELOAD = (b'{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript '
           b'\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par '
           b'\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx')
assert len(PRELOAD) == 207

def crc32(data):
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
        table.append(c)
    crc = 0
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc

def compress(raw):
    window = bytearray(4096)
    window[:207] = PRELOAD
    pos, i, body = 207, 0, bytearray()
    tokens = []
    done = False
    while not done:
        if i >= len(raw):
            # The end: a reference to the current write position.
            tokens.append(('ref', (pos << 4).to_bytes(2, 'big')))
            done = True
            continue
        best_len, best_off = 0, 0
        # Longest match in the window, 2 to 17 bytes, not overlapping the write position.
        for off in range(4096):
            length = 0
            while (length < 17 and i + length < len(raw)
                   and (off + length) % 4096 != pos
                   and window[(off + length) % 4096] == raw[i + length]):
                length += 1
            if length > best_len:
                best_len, best_off = length, off
        if best_len >= 2:
            for k in range(best_len):
                window[(pos + k) % 4096] = raw[i + k]
            tokens.append(('ref', ((best_off << 4) | (best_len - 2)).to_bytes(2, 'big')))
            pos, i = (pos + best_len) % 4096, i + best_len
        else:
            window[pos] = raw[i]
            tokens.append(('lit', bytes([raw[i]])))
            pos, i = (pos + 1) % 4096, i + 1
    for start in range(0, len(tokens), 8):
        group = tokens[start:start + 8]
        control = sum(1 << bit for bit, t in enumerate(group) if t[0] == 'ref')
        body.append(control)
        for _, data in group:
            body += data
    return struct.pack('<IIII', len(body) + 12, len(raw), 0x75465A4C, crc32(body)) + body

raw = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(compress(raw))
EOF

cat > body.rtf <<'EOF'
{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fswiss Arial;}}
{\*\generator Microsoft Exchange Server;}
\pard\plain\f0\fs20 Bonjour,\par
Les ruches de la colline ont produit trente kilos de miel d'acacia.\par
\pard\plain\f0\fs20 La r\'e9colte d'\'e9t\'e9 est termin\'e9e.\par
}
EOF
python3 lzfu.py body.rtf body.lzfu

# winmail.dat: the TNEF stream Outlook sends, with the RTF body among the
# message's MAPI properties and two attachments.
python3 - "$docs" "$out" <<'EOF'
import struct, sys
docs, out = sys.argv[1:3]

def attribute(level, kind, ident, data):
    return struct.pack('<BII', level, (kind << 16) | ident, len(data)) + data + struct.pack('<H', sum(data) & 0xFFFF)

def mapi_binary(tag, value):
    pad = (-len(value)) % 4
    return struct.pack('<HHII', 0x0102, tag, 1, len(value)) + value + b'\0' * pad

def mapi_string(tag, value):
    data = value.encode('utf-16-le') + b'\0\0'
    pad = (-len(data)) % 4
    return struct.pack('<HHII', 0x001F, tag, 1, len(data)) + data + b'\0' * pad

def mapi(props):
    return struct.pack('<I', len(props)) + b''.join(props)

LEVEL_MESSAGE, LEVEL_ATTACHMENT = 1, 2
rtf = open('body.lzfu', 'rb').read()
stream = struct.pack('<IH', 0x223E9F78, 0x0102)
stream += attribute(LEVEL_MESSAGE, 0x0008, 0x9006, struct.pack('<I', 0x00010000))
stream += attribute(LEVEL_MESSAGE, 0x0006, 0x9007, struct.pack('<II', 1252, 0))
stream += attribute(LEVEL_MESSAGE, 0x0007, 0x8008, b'IPM.Microsoft Mail.Note\0')
stream += attribute(LEVEL_MESSAGE, 0x0001, 0x8004, 'Récolte de miel'.encode('cp1252') + b'\0')
stream += attribute(LEVEL_MESSAGE, 0x0006, 0x9003, mapi([mapi_binary(0x1009, rtf)]))
for name, source in (('survey.odt', 'document.odt'), ('notes.txt', 'utf8.txt')):
    data = open(f'{docs}/{source}', 'rb').read()
    stream += attribute(LEVEL_ATTACHMENT, 0x0006, 0x9002, struct.pack('<HIIhhI', 1, 0xFFFFFFFF, 0, 1, 1, 0))
    stream += attribute(LEVEL_ATTACHMENT, 0x0001, 0x8010, name.encode('cp1252') + b'\0')
    stream += attribute(LEVEL_ATTACHMENT, 0x0006, 0x800F, data)
    stream += attribute(LEVEL_ATTACHMENT, 0x0006, 0x9005, mapi([mapi_string(0x3707, name)]))
open(f'{out}/winmail.dat', 'wb').write(stream)
EOF

# A saved Outlook message: an OLE2 compound file written with libgsf, MAPI
# properties as streams, a recipient, a file attachment and an attached message.
cat > msgwriter.c <<'EOF'
#include <gsf/gsf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void put(GsfOutfile *dir, const char *name, const void *data, size_t size)
{
    GsfOutput *child = gsf_outfile_new_child(dir, name, FALSE);
    gsf_output_write(child, size, data);
    gsf_output_close(child);
    g_object_unref(child);
}

static void putUnicode(GsfOutfile *dir, const char *tag, const char *utf8)
{
    glong written = 0;
    gunichar2 *text = g_utf8_to_utf16(utf8, -1, NULL, &written, NULL);
    char name[64];
    snprintf(name, sizeof name, "__substg1.0_%s", tag);
    put(dir, name, text, (size_t)written * 2);
    g_free(text);
}

static void *readFile(const char *path, size_t *size)
{
    gchar *data = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path, &data, &length, NULL)) {
        exit(1);
    }
    *size = length;
    return data;
}

/* Property stream: a header of headerSize bytes, then 16-byte entries. */
static void putProperties(GsfOutfile *dir, size_t headerSize, const uint32_t *counts,
                          const uint32_t *tags, const uint64_t *values, int n)
{
    size_t size = headerSize + 16 * (size_t)n;
    unsigned char *data = calloc(1, size);
    if (counts) {
        memcpy(data + 8, counts, 16);
    }
    for (int i = 0; i < n; ++i) {
        unsigned char *entry = data + headerSize + 16 * i;
        uint32_t flags = 6;
        memcpy(entry, &tags[i], 4);
        memcpy(entry + 4, &flags, 4);
        memcpy(entry + 8, &values[i], 8);
    }
    put(dir, "__properties_version1.0", data, size);
    free(data);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        return 2;
    }
    size_t rtfSize = 0, odtSize = 0;
    void *rtf = readFile(argv[2], &rtfSize);
    void *odt = readFile(argv[3], &odtSize);
    GsfOutput *sink = gsf_output_stdio_new(argv[1], NULL);
    GsfOutfile *message = gsf_outfile_msole_new(sink);

    putUnicode(message, "0037001F", "Inventaire de la bibliothèque");
    putUnicode(message, "0C1A001F", "Louise Bernard");
    putUnicode(message, "0C1F001F", "louise.bernard@example.org");
    putUnicode(message, "5D01001F", "louise.bernard@example.org");
    putUnicode(message, "0E04001F", "Hugo Moreau");
    putUnicode(message, "0E03001F", "");
    put(message, "__substg1.0_10090102", rtf, rtfSize);
    /* 2024-03-05 14:20:00 UTC as a FILETIME. */
    const uint64_t submitted = (1709648400ULL + 11644473600ULL) * 10000000ULL;
    const uint32_t counts[4] = {1, 2, 1, 2};
    const uint32_t tags[] = {0x00390040, 0x0E060040};
    const uint64_t values[] = {submitted, submitted};
    putProperties(message, 32, counts, tags, values, 2);

    GsfOutfile *recipient = GSF_OUTFILE(gsf_outfile_new_child(message, "__recip_version1.0_#00000000", TRUE));
    putUnicode(recipient, "3001001F", "Hugo Moreau");
    putUnicode(recipient, "39FE001F", "hugo.moreau@example.org");
    const uint32_t recipientTags[] = {0x0C150003};
    const uint64_t recipientValues[] = {1};
    putProperties(recipient, 8, NULL, recipientTags, recipientValues, 1);
    gsf_output_close(GSF_OUTPUT(recipient));
    g_object_unref(recipient);

    GsfOutfile *file = GSF_OUTFILE(gsf_outfile_new_child(message, "__attach_version1.0_#00000000", TRUE));
    putUnicode(file, "3707001F", "inventaire.odt");
    putUnicode(file, "3704001F", "INVENT~1.ODT");
    put(file, "__substg1.0_37010102", odt, odtSize);
    const uint32_t fileTags[] = {0x37050003};
    const uint64_t fileValues[] = {1};
    putProperties(file, 8, NULL, fileTags, fileValues, 1);
    gsf_output_close(GSF_OUTPUT(file));
    g_object_unref(file);

    GsfOutfile *attached = GSF_OUTFILE(gsf_outfile_new_child(message, "__attach_version1.0_#00000001", TRUE));
    putUnicode(attached, "3001001F", "Rappel des horaires");
    GsfOutfile *embedded = GSF_OUTFILE(gsf_outfile_new_child(attached, "__substg1.0_3701000D", TRUE));
    putUnicode(embedded, "0037001F", "Rappel des horaires");
    putUnicode(embedded, "0C1A001F", "Nadia Petit");
    putUnicode(embedded, "1000001F", "La salle de lecture ouvre désormais à neuf heures trente.\r\n");
    putProperties(embedded, 24, NULL, NULL, NULL, 0);
    gsf_output_close(GSF_OUTPUT(embedded));
    g_object_unref(embedded);
    const uint32_t attachedTags[] = {0x37050003};
    const uint64_t attachedValues[] = {5};
    putProperties(attached, 8, NULL, attachedTags, attachedValues, 1);
    gsf_output_close(GSF_OUTPUT(attached));
    g_object_unref(attached);

    gsf_output_close(GSF_OUTPUT(message));
    g_object_unref(message);
    g_object_unref(sink);
    return 0;
}
EOF
gcc -O1 -o msgwriter msgwriter.c $(pkg-config --cflags --libs libgsf-1)
cat > library.rtf <<'EOF'
{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fswiss Arial;}}
\pard\plain\f0\fs20 Bonjour Hugo,\par
L'inventaire compte douze cents volumes reli\'e9s en cuir.\par
}
EOF
python3 lzfu.py library.rtf library.lzfu
./msgwriter "$out/message.msg" library.lzfu "$docs/document.odt"

ls -l "$out"
