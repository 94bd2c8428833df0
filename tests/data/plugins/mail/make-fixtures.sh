#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the mail test files in this folder from real messages and
# documents: the test messages of the enmime Go package and the ClamAV test
# files (downloaded with apt-get download, not installed), and the documents
# of tests/data/extractor and tests/data/plugins. Not run by the tests: the
# files it makes are committed. Run it on Debian with
#   apt-get install python3 python3-mutagen
# Keep the files small: they are read by every test run.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
docs=$(cd "$out/../../extractor" && pwd)
plugins=$(cd "$out/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

apt-get download golang-github-jhillyerd-enmime-dev clamav-testfiles >/dev/null 2>&1
for deb in *.deb; do
    dpkg-deb -x "$deb" pkg
done
mail=$(echo pkg/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/mail)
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
