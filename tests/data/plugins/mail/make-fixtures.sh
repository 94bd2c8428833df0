#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the mail test files in this folder from real messages and
# documents: the test messages of the enmime Go package, of Python's email
# package (its test suite) and the ClamAV test files (downloaded with
# apt-get download, not installed), and the documents of tests/data/extractor
# and tests/data/plugins. Not run by the tests: the files it makes are
# committed. Run it on Debian with
#   apt-get install python3 python3-mutagen openssl gnupg
# Keep the files small: they are read by every test run.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
docs=$(cd "$out/../../extractor" && pwd)
plugins=$(cd "$out/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python=$(python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
apt-get download golang-github-jhillyerd-enmime-dev clamav-testfiles "libpython$python-testsuite" >/dev/null 2>&1
for deb in *.deb; do
    dpkg-deb -x "$deb" pkg
done
mail=$(echo pkg/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/mail)
pymail=pkg/usr/lib/python$python/test/test_email/data
clamav=pkg/usr/share/clamav-testfiles

# --- winmail.dat as Exchange 2003 wrote it: the body as compressed RTF and
# HTML only, an embedded attachment; KTNEF reads nothing of it.
cp "$clamav/clam.tnef" "$out/exchange.dat"

# --- Messages ----------------------------------------------------------------
python3 - "$mail" "$docs" "$plugins" "$out" <<'PYEOF'
import sys
from email import policy, message_from_bytes
from email.message import EmailMessage, Message
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
mail, docs, plugins, out = sys.argv[1:5]

def raw(name):
    return open(f'{mail}/{name}', 'rb').read()

def envelope(sender, date):
    return f'From {sender} {date}\n'.encode()

def mbox_quoted(message):
    # mboxrd: a body line starting with "From " (or ">From ") gains a ">".
    lines = message.split(b'\n')
    return b'\n'.join(b'>' + l if l.lstrip(b'>').startswith(b'From ') else l for l in lines)

# A two-part message from a real mailer: both plain parts are shown.
open(f'{out}/two-text-parts.eml', 'wb').write(raw('mime-mixed.raw'))

# A list message: the body, then the footer the list software adds as a part of its own.
body = message_from_bytes(raw('quoted-printable.raw'), policy=policy.SMTP)
listed = MIMEMultipart('mixed', boundary='list-footer', policy=policy.SMTP)
for header in ('From', 'To', 'Subject', 'Date', 'Message-ID'):
    if body[header]:
        listed[header] = body[header]
listed['List-Id'] = '<orchard.lists.example.org>'
text = MIMEText(body.get_content(), 'plain', 'utf-8', policy=policy.SMTP)
listed.attach(text)
listed.attach(MIMEText('-- \nTo unsubscribe from the orchard keepers list, write to '
                       'orchard-request@lists.example.org\n', 'plain', 'us-ascii', policy=policy.SMTP))
open(f'{out}/list-footer.eml', 'wb').write(listed.as_bytes())

# A reply with the original attached, and a text part after the attached message.
original = message_from_bytes(raw('html-mime-inline.raw'), policy=policy.SMTP)
after = MIMEMultipart('mixed', boundary='after-message', policy=policy.SMTP)
after['From'] = 'Greg <greg@nobody.com>'
after['To'] = 'James Hillyerd <james@makita.skynet>'
after['Subject'] = 'Re: MIME test 1'
after['Date'] = 'Sun, 14 Oct 2012 09:00:00 -0700'
after.attach(MIMEText('Your test message is attached below.\n', 'plain', 'us-ascii', policy=policy.SMTP))
attached = MIMEMessage(original)
attached.add_header('Content-Disposition', 'attachment', filename='MIME test 1.eml')
after.attach(attached)
after.attach(MIMEText('Written after the attached message: the lighthouse keeper agrees.\n', 'plain', 'us-ascii', policy=policy.SMTP))
open(f'{out}/text-after-message.eml', 'wb').write(after.as_bytes())

# A forward shown in line, with the forwarded message's own text and inline image.
inline = MIMEMultipart('mixed', boundary='inline-forward', policy=policy.SMTP)
inline['From'] = 'Greg <greg@nobody.com>'
inline['To'] = 'Claire Dubois <claire.dubois@example.org>'
inline['Subject'] = 'Fwd: MIME test 1'
inline['Date'] = 'Sun, 14 Oct 2012 10:00:00 -0700'
inline.attach(MIMEText('See the message below.\n', 'plain', 'us-ascii', policy=policy.SMTP))
forwarded = MIMEMessage(message_from_bytes(raw('html-mime-inline.raw'), policy=policy.SMTP))
forwarded.add_header('Content-Disposition', 'inline')
inline.attach(forwarded)
open(f'{out}/inline-forward.eml', 'wb').write(inline.as_bytes())

# A message with a scanned page pasted in line: its text is only in the image.
scan = MIMEMultipart('related', boundary='inline-scan', policy=policy.SMTP)
scan['From'] = 'Claire Dubois <claire.dubois@example.org>'
scan['To'] = 'Paul Girard <paul.girard@example.org>'
scan['Subject'] = 'Scan of the page'
scan['Date'] = 'Mon, 04 Mar 2024 09:30:00 +0000'
scan.attach(MIMEText('<html><body><p>The scanned page:</p><img src="cid:page@example.org"></body></html>',
                     'html', 'us-ascii', policy=policy.SMTP))
image = MIMEBase('image', 'png', policy=policy.SMTP)
image.set_payload(open(f'{plugins}/ocr/page-en.png', 'rb').read())
from email import encoders
encoders.encode_base64(image)
image.add_header('Content-ID', '<page@example.org>')
image.add_header('Content-Disposition', 'inline')
scan.attach(image)
open(f'{out}/inline-image.eml', 'wb').write(scan.as_bytes())

# A bounce saved in mbox form: the report, the delivery status, and the
# returned message with its PDF; one body line starts with "From ".
returned = EmailMessage(policy=policy.SMTP)
returned['From'] = 'Élise Martin <elise.martin@example.org>'
returned['To'] = 'nobody@example.net'
returned['Subject'] = 'Census of the orchard'
returned['Date'] = 'Mon, 30 Dec 2019 19:50:00 +0100'
returned.set_content('The census is attached.\nFrom the orchard, ninety pear trees were counted.\n', charset='us-ascii')
returned.add_attachment(open(f'{docs}/document.pdf', 'rb').read(), maintype='application', subtype='pdf',
                        filename='census.pdf')
returned.set_boundary('returned-census')
bounce = MIMEMultipart('report', report_type='delivery-status', boundary='bounce-report', policy=policy.SMTP)
bounce['From'] = 'Mail Delivery System <MAILER-DAEMON@mail.example.org>'
bounce['To'] = 'elise.martin@example.org'
bounce['Subject'] = 'Undelivered Mail Returned to Sender'
bounce['Date'] = 'Mon, 30 Dec 2019 19:53:03 +0100'
bounce.attach(MIMEText('This is the mail system at host mail.example.org.\n\n'
                       'I am sorry to have to inform you that your message could not\n'
                       'be delivered to one or more recipients.\n', 'plain', 'us-ascii', policy=policy.SMTP))
status = MIMEBase('message', 'delivery-status', policy=policy.SMTP)
blocks = []
for fields in ((('Reporting-MTA', 'dns; mail.example.org'),),
               (('Final-Recipient', 'rfc822; nobody@example.net'), ('Action', 'failed'), ('Status', '5.1.1'),
                ('Diagnostic-Code', 'smtp; 550 5.1.1 mailbox unknown'))):
    block = Message()
    for name, value in fields:
        block[name] = value
    blocks.append(block)
status.set_payload(blocks)
bounce.attach(status)
bounce.attach(MIMEMessage(returned))
bytes_ = bounce.as_bytes().replace(b'\r\n', b'\n')
open(f'{out}/mbox-bounce.eml', 'wb').write(envelope('MAILER-DAEMON', 'Mon Dec 30 19:53:03 2019') + mbox_quoted(bytes_) + b'\n')

# Two real messages in one mbox.
box = b''
for name, date in (('mime-mixed.raw', 'Fri Oct 19 12:22:49 2012'), ('html-mime-inline.raw', 'Sat Oct 13 15:33:07 2012')):
    box += envelope('james@makita.skynet', date) + mbox_quoted(raw(name).replace(b'\r\n', b'\n')).rstrip(b'\n') + b'\n\n'
open(f'{out}/two-messages.mbox', 'wb').write(box)

# Field names as broken or hostile mailers write them, at every level:
# blanks before the colon (obsolete syntax), a fold there, NULs after the
# name (which KMime keeps as a field it then takes for another class). Every
# attachment is still found by its name and read.
def attachment(name):
    part = MIMEText(open(f'{docs}/utf8.txt', encoding='utf-8').read(), 'plain', 'utf-8', policy=policy.SMTP)
    part.add_header('Content-Disposition', 'attachment', filename=name)
    return part

nested = MIMEMultipart('mixed', boundary='odd-nested', policy=policy.SMTP)
nested['From'] = 'Paul Girard <paul.girard@example.org>'
nested['Subject'] = 'Nested notes'
nested['Date'] = 'Mon, 04 Mar 2024 08:00:00 +0000'
nested.attach(attachment('nul.txt'))
odd = MIMEMultipart('mixed', boundary='odd-names', policy=policy.SMTP)
odd['From'] = 'Claire Dubois <claire.dubois@example.org>'
odd['To'] = 'Paul Girard <paul.girard@example.org>'
odd['Subject'] = 'Odd field names'
odd['Date'] = 'Mon, 04 Mar 2024 09:00:00 +0000'
odd.attach(MIMEText('Three notes are attached.\n', 'plain', 'us-ascii', policy=policy.SMTP))
odd.attach(attachment('blanks.txt'))
odd.attach(attachment('folded.txt'))
odd.attach(MIMEMessage(nested))
odd_bytes = odd.as_bytes().replace(b'\r\n', b'\n')
for plain, broken, count in ((b'Subject: Odd', b'Subject \t: Odd', 1), (b'To: Paul', b'To\0: Paul', 1),
                             (b'Content-Disposition: attachment; filename="blanks.txt"',
                              b'Content-Disposition \t : attachment; filename="blanks.txt"', 1),
                             (b'Content-Disposition: attachment; filename="folded.txt"',
                              b'Content-Disposition\n : attachment; filename="folded.txt"', 1),
                             (b'Content-Type: multipart/mixed; boundary="odd-nested"',
                              b'Content-Type  : multipart/mixed; boundary="odd-nested"', 1),
                             (b'Content-Type: text/plain; charset="utf-8"\nMIME-Version: 1.0\nContent-Transfer-Encoding: base64\n'
                              b'Content-Disposition: attachment; filename="nul.txt"',
                              b'Content-Type\0\0: text/plain; charset="utf-8"\nMIME-Version: 1.0\nContent-Transfer-Encoding\0: base64\n'
                              b'Content-Disposition\0 : attachment; filename="nul.txt"', 1)):
    assert odd_bytes.count(plain) == count, plain
    odd_bytes = odd_bytes.replace(plain, broken)
open(f'{out}/odd-field-names.eml', 'wb').write(odd_bytes)
PYEOF

# --- Mail as it really comes: signed, encrypted, undeclared, broken --------
# A throwaway signing key and certificate: the signature is never verified,
# only unwrapped.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Claire Dubois/emailAddress=claire.dubois@example.org' \
    -keyout signer.key -out signer.pem >/dev/null 2>&1
# Opaque signed data of a real two-part message's body, as a whole message
# (S/MIME as mailers send it) and as a DER smime.p7m file.
python3 - "$mail" <<'PYEOF'
import sys
mail = sys.argv[1]
raw = open(f'{mail}/mime-alternative.raw', 'rb').read().replace(b'\r\n', b'\n')
head, body = raw.split(b'\n\n', 1)
kept = [l for l in head.split(b'\n') if l.lower().startswith(b'content-type:')]
open('signed-entity.txt', 'wb').write(b'\n'.join(kept) + b'\n\n' + body)
PYEOF
printf 'Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n' >signed-notes.txt
cat "$docs/utf8.txt" >>signed-notes.txt
openssl cms -sign -nodetach -in signed-entity.txt -signer signer.pem -inkey signer.key -outform SMIME -out signed.smime
openssl cms -sign -nodetach -in signed-notes.txt -signer signer.pem -inkey signer.key -outform DER -out signed.p7m
cp signed.p7m "$out/signed-notes.p7m"
# Enveloped data for the same certificate: truly encrypted.
openssl cms -encrypt -aes256 -in signed-notes.txt -outform SMIME -out enveloped.smime signer.pem
mkdir -m 700 gnupg
gpg --batch --quiet --yes --homedir gnupg --pinentry-mode loopback --passphrase orchard \
    --symmetric --armor --output secret.asc "$docs/latin1.txt"

python3 - "$mail" "$pymail" "$docs" "$plugins" "$out" <<'PYEOF'
import sys
from email import policy, message_from_bytes
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
mail, pymail, docs, plugins, out = sys.argv[1:6]

def raw(name):
    return open(f'{mail}/{name}', 'rb').read().replace(b'\r\n', b'\n')

def headed(message, subject, date):
    message['From'] = 'Claire Dubois <claire.dubois@example.org>'
    message['To'] = 'Paul Girard <paul.girard@example.org>'
    message['Subject'] = subject
    message['Date'] = date
    return message

def lf(message):
    return message.as_bytes().replace(b'\r\n', b'\n')

# 1. Opaque S/MIME signed data, the whole message; and as an smime.p7m file
#    with no smime-type, beside a text part.
smime = open('signed.smime', 'rb').read().replace(b'\r\n', b'\n')
open(f'{out}/smime-signed.eml', 'wb').write(
    b'From: Claire Dubois <claire.dubois@example.org>\nTo: Paul Girard <paul.girard@example.org>\n'
    b'Subject: Signed sections\nDate: Mon, 04 Mar 2024 10:00:00 +0000\n' + smime)
p7m = MIMEMultipart('mixed', boundary='signed-file', policy=policy.SMTP)
headed(p7m, 'Signed notes', 'Mon, 04 Mar 2024 10:30:00 +0000')
p7m.attach(MIMEText('The signed notes are attached.\n', 'plain', 'us-ascii', policy=policy.SMTP))
p7m.attach(MIMEApplication(open('signed.p7m', 'rb').read(), 'pkcs7-mime', name='smime.p7m', policy=policy.SMTP))
open(f'{out}/smime-file.eml', 'wb').write(lf(p7m))

enveloped = open('enveloped.smime', 'rb').read().replace(b'\r\n', b'\n')
open(f'{out}/smime-encrypted.eml', 'wb').write(
    b'From: Claire Dubois <claire.dubois@example.org>\nTo: Paul Girard <paul.girard@example.org>\n'
    b'Subject: Encrypted notes\nDate: Mon, 04 Mar 2024 10:45:00 +0000\n' + enveloped)

# 2. A clear part beside the encrypted one, inside a multipart/encrypted.
clear = MIMEMultipart('encrypted', protocol='application/pgp-encrypted', boundary='clear-beside', policy=policy.SMTP)
headed(clear, 'Encrypted census', 'Mon, 04 Mar 2024 11:00:00 +0000')
clear.attach(MIMEText(open(f'{docs}/utf8.txt', encoding='utf-8').read(), 'plain', 'utf-8', policy=policy.SMTP))
clear.attach(MIMEApplication(b'Version: 1\n', 'pgp-encrypted', _encoder=lambda m: None, policy=policy.SMTP))
clear.attach(MIMEApplication(open('secret.asc', 'rb').read(), 'octet-stream', _encoder=lambda m: None, name='encrypted.asc',
                             policy=policy.SMTP))
open(f'{out}/clear-beside-encrypted.eml', 'wb').write(lf(clear))

# 3. A forwarded message whose header block the list software dropped: only its body is left.
removed = MIMEMultipart('mixed', boundary='no-header', policy=policy.SMTP)
headed(removed, 'Fwd: test', 'Mon, 04 Mar 2024 12:00:00 +0000')
removed.attach(MIMEText('The list removed the headers of the message below.\n', 'plain', 'us-ascii', policy=policy.SMTP))
bare = raw('non-mime.raw').split(b'\n\n', 1)[1]
removed_bytes = lf(removed).replace(b'--no-header--\n', b'--no-header\nContent-Type: message/rfc822\n\n' + bare + b'--no-header--\n')
open(f'{out}/forward-without-header.eml', 'wb').write(removed_bytes)

# 4. Charsets: a label nobody knows over Latin-1, 8-bit windows-1252 with no
#    charset, quoted-printable Latin-1 with no charset; and UTF-16 in base64,
#    whose decoded bytes are no garbage for all their NULs.
latin = open(f'{docs}/latin1.txt', 'rb').read()
cp1252 = open(f'{plugins}/text/windows-1252.txt', 'rb').read().split(b'\n')
cp1252 = b'\n'.join(l for l in cp1252 if b'\xe9' in l or b'\xe8' in l)[:400] + b'\n'
utf8 = open(f'{docs}/utf8.txt', encoding='utf-8').read()
charsets = (b'From: Claire Dubois <claire.dubois@example.org>\nTo: Paul Girard <paul.girard@example.org>\n'
            b'Subject: Undeclared charsets\nDate: Mon, 04 Mar 2024 13:00:00 +0000\nMIME-Version: 1.0\n'
            b'Content-Type: multipart/mixed; boundary="charsets"\n\n'
            b'--charsets\nContent-Type: text/plain; charset=x-unknown\nContent-Transfer-Encoding: 8bit\n\n' + latin +
            b'--charsets\nContent-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\n' + cp1252 +
            b'--charsets\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n' +
            __import__('quopri').encodestring(utf8.encode('latin-1')) +
            b'\n--charsets\nContent-Type: text/plain; charset=utf-16\nContent-Transfer-Encoding: base64\n\n' +
            __import__('base64').encodebytes(open(f'{plugins}/text/utf16.txt', 'rb').read()[:600]) + b'--charsets--\n')
open(f'{out}/undeclared-charsets.eml', 'wb').write(charsets)

# 5. Content-Transfer-Encoding: base64 over text that is no base64 (enmime's own).
open(f'{out}/false-base64.eml', 'wb').write(raw('mime-bad-content-transfer-encoding.raw'))

# 7. A bounce with the returned message's header block as text/rfc822-headers
#    (Python's test message), one status field folded as MTAs fold long ones.
report = open(f'{pymail}/msg_43.txt', 'rb').read()
folded = b'Diagnostic-Code: smtp; 550 5.7.1 Message content rejected, id=01956-02-2 - BANNED: auto__mail.python.bat'
assert report.count(folded) > 1
report = report.replace(folded, b'Diagnostic-Code: smtp; 550 5.7.1\n  Message content rejected, id=01956-02-2 - BANNED: auto__mail.python.bat', 1)
open(f'{out}/delivery-report.eml', 'wb').write(report)

# 8. Broken structure.
# A header block ended by a line of blanks.
plain = raw('non-mime.raw')
open(f'{out}/blank-header-end.eml', 'wb').write(plain.replace(b'\n\n', b'\n \t\n', 1))
# An inner multipart with the outer one's boundary, and a part after it.
alternative = message_from_bytes(raw('mime-alternative.raw'), policy=policy.SMTP)
same = MIMEMultipart('mixed', boundary='Enmime-Test-100', policy=policy.SMTP)
headed(same, 'Same boundary', 'Mon, 04 Mar 2024 14:00:00 +0000')
same.attach(MIMEText('Two sections follow.\n', 'plain', 'us-ascii', policy=policy.SMTP))
inner = MIMEMultipart('mixed', boundary='Enmime-Test-100', policy=policy.SMTP)
for part in alternative.iter_parts():
    inner.attach(part)
same.attach(inner)
same.attach(MIMEText('Written after the sections: the ferry leaves at noon.\n', 'plain', 'us-ascii', policy=policy.SMTP))
open(f'{out}/same-boundary.eml', 'wb').write(lf(same))
# An empty line inside a forwarded message's header block, before its type.
forwarded = raw('html-mime-inline.raw')
first = forwarded.index(b'\n') + 1
assert not forwarded[:first].lower().startswith(b'content-type')
gap = MIMEMultipart('mixed', boundary='header-gap', policy=policy.SMTP)
headed(gap, 'Fwd: MIME test 1', 'Mon, 04 Mar 2024 15:00:00 +0000')
gap.attach(MIMEText('Forwarded below.\n', 'plain', 'us-ascii', policy=policy.SMTP))
gap_bytes = lf(gap).replace(b'--header-gap--\n', b'--header-gap\nContent-Type: message/rfc822\n\n'
                            + forwarded[:first] + b'\n' + forwarded[first:] + b'\n--header-gap--\n')
open(f'{out}/forward-header-gap.eml', 'wb').write(gap_bytes)
# A closing boundary that never comes, an attachment last.
cut = MIMEMultipart('mixed', boundary='never-closed', policy=policy.SMTP)
headed(cut, 'Census', 'Mon, 04 Mar 2024 16:00:00 +0000')
cut.attach(MIMEText('The census is attached.\n', 'plain', 'us-ascii', policy=policy.SMTP))
pdf = MIMEApplication(open(f'{docs}/document.pdf', 'rb').read(), 'pdf', policy=policy.SMTP)
pdf.add_header('Content-Disposition', 'attachment', filename='census.pdf')
cut.attach(pdf)
cut_bytes = lf(cut)
assert cut_bytes.endswith(b'--never-closed--\n')
open(f'{out}/never-closed.eml', 'wb').write(cut_bytes[:-len(b'--never-closed--\n')])
PYEOF

# --- Audio with free-form tags: the song fixtures, with tags KF6 does not map.
python3 - "$docs" "$out" <<'PYEOF'
import shutil, sys
from mutagen.oggvorbis import OggVorbis
from mutagen.id3 import ID3, COMM, TXXX, USLT
docs, out = sys.argv[1:3]
shutil.copy(f'{docs}/song.ogg', f'{out}/free-tags.ogg')
ogg = OggVorbis(f'{out}/free-tags.ogg')
ogg['COMMENTS'] = 'Debian, the universal operating system'
ogg['DESCRIPTION'] = 'Recorded at the harbour at dusk'
ogg['LYRICS'] = 'Row the ferry across the night'
ogg.save()
shutil.copy(f'{docs}/song.mp3', f'{out}/free-tags.mp3')
mp3 = ID3(f'{out}/free-tags.mp3')
mp3.add(COMM(encoding=3, lang='eng', desc='Liner notes', text='Pressed on recycled vinyl'))
mp3.add(TXXX(encoding=3, desc='MOOD', text='Melancholic seafaring'))
mp3.add(USLT(encoding=3, lang='eng', desc='', text='Sing of the lighthouse and its keeper'))
mp3.save()
PYEOF

ls -l "$out"
