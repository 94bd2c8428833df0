#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the test files of the text plugins (html/, rtf/, text/, calendar/,
# contact/ in this folder) from real documents of Debian packages. Not run by
# the tests: the files it makes are committed. Run it on Debian 12 as root
# (it downloads two documentation packages with apt-get download) with
#   apt-get install libreoffice-writer-nogui python3
# Keep the files small: they are read by every test run.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
chmod 755 "$work"
mkdir -p "$out/html" "$out/rtf" "$out/text" "$out/calendar" "$out/contact"

# The French Debian reference (DocBook XHTML and its plain-text rendering)
# and the Python policy (Sphinx HTML, with scripts and styles).
apt-get download debian-reference-fr python3-dev >/dev/null 2>&1
dpkg-deb -x debian-reference-fr_*.deb pkg
dpkg-deb -x python3-dev_*.deb pkg
reference=pkg/usr/share/debian-reference

# LibreOffice keeps a profile; a private one leaves the user's alone.
office() {
    soffice -env:UserInstallation="file://$work/profile" --headless "$@" >/dev/null 2>&1
}

# --- HTML --------------------------------------------------------------------
# UTF-8 XHTML as DocBook writes it: XML declaration, http-equiv charset.
cp "$reference/apa.fr.html" "$out/html/utf8.html"

# The preface in windows-1252, declared by <meta charset>, with no XML
# declaration to contradict it; characters windows-1252 lacks become '?'.
python3 - "$reference/pr01.fr.html" "$out/html/windows-1252.html" <<'PY'
import re, sys
html = open(sys.argv[1], encoding='utf-8').read()
html = re.sub(r'<\?xml[^>]*\?>\s*', '', html)
html = html.replace('<meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>',
                    '<meta charset="windows-1252"/>')
# Keep it small: the head and the first two sections.
cut = html.find('<div class="section"', html.find('<div class="section"') + 1)
cut = html.find('<div class="section"', cut + 1)
html = html[:cut] + '</div></body></html>\n'
open(sys.argv[2], 'wb').write(html.encode('windows-1252', errors='replace'))
PY

# Sphinx HTML, its head of scripts and styles kept, with an inline script,
# style, noscript and template added whose words must never be found.
python3 - pkg/usr/share/doc/python3/python-policy.html "$out/html/scripts.html" <<'PY'
import sys
html = open(sys.argv[1], encoding='utf-8').read()
inline = '''<style type="text/css">
  .zebraSidebar { color: #336699; font-family: "Quokka Sans"; }
</style>
<script type="text/javascript">
  // Counts visits: nothing of this is visible text.
  var trackVisitorOrbit = function (n) { return n < 3 && n > 1 ? "<p>hidden</p>" : ""; };
  document.write(trackVisitorOrbit(2));
</script>
'''
html = html.replace('</head>', inline + '</head>', 1)
html = html.replace('<div class="document">',
                    '<noscript><p>Enable phantasmagoria scripting</p></noscript>'
                    '<template><p>Unrendered marmalade template</p></template>\n<div class="document">', 1)
# The abstract and the copyright section are enough.
cut = html.find('<span id="document-contents">')
if cut < 0:
    cut = html.find('</section>', html.find('id="copyright"')) + len('</section>')
html = html[:cut] + '\n</div></div></div></div></div></body></html>\n'
open(sys.argv[2], 'w', encoding='utf-8').write(html)
PY

# --- Plain text in legacy charsets --------------------------------------------
zcat "$reference/debian-reference.fr.txt.gz" > reference.txt
# The opening pages: licence, table of contents (« », accents, ’).
sed -n '1,140p' reference.txt > opening.txt
# ISO-8859-1 lacks the typographic apostrophe: it becomes a plain one.
sed "s/’/'/g" opening.txt | iconv -f UTF-8 -t ISO-8859-1//TRANSLIT > "$out/text/latin1.txt"
# windows-1252 keeps ’ and œ; what it lacks is transliterated.
sed -n '300,420p' reference.txt | iconv -f UTF-8 -t WINDOWS-1252//TRANSLIT > "$out/text/windows-1252.txt"
# What Windows Notepad writes: UTF-16 little-endian with a byte order mark.
sed -n '140,220p' reference.txt | sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE > body.utf16
printf '\xff\xfe' | cat - body.utf16 > "$out/text/utf16.txt"

# --- RTF -----------------------------------------------------------------------
# LibreOffice's RTF of a French page: \'hh in windows-1252, \u with a
# fallback for what that code page lacks (the arrows and dashes of the text
# are made sure of below), \info with title and author.
python3 - "$reference/ch01.fr.html" rtfsource.html <<'PY'
import re, sys
html = open(sys.argv[1], encoding='utf-8').read()
body = html[html.find('<div class="section"'):]
# A few paragraphs, and words outside windows-1252 for \u escapes.
paragraphs = re.findall(r'<p>.*?</p>', body, re.S)[:12]
extra = '<p>Flèche → suivante, Ωmega et ≤ inégalité — sans « ambiguïté ».</p>'
doc = ('<!DOCTYPE html><html><head><meta charset="utf-8"><title>Didacticiels GNU/Linux</title>'
       '<meta name="author" content="Osamu Aoki"></head><body>'
       + ''.join(paragraphs) + extra + '</body></html>')
open(sys.argv[2], 'w', encoding='utf-8').write(doc)
PY
office --infilter=HTML --convert-to 'rtf:Rich Text Format' rtfsource.html
cp rtfsource.rtf "$out/rtf/french.rtf"

# --- iCalendar -----------------------------------------------------------------
# An invitation as a mail client sends it: escaped commas and semicolons,
# lines folded at 75 octets (inside words and inside UTF-8 sequences'
# neighbours), attendees with names, UTC and zoned times.
python3 - "$out/calendar/invitation.ics" <<'PY'
import sys
def fold(line):
    data = line.encode('utf-8')
    parts = []
    while len(data) > 75:
        cut = 75
        while (data[cut] & 0xC0) == 0x80:   # never inside a UTF-8 sequence
            cut -= 1
        parts.append(data[:cut])
        data = data[cut:]
        data = b' ' + data
    parts.append(data)
    return b'\r\n'.join(parts)
lines = [
    'BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Quorlex fixtures//EN', 'METHOD:REQUEST',
    'BEGIN:VTIMEZONE', 'TZID:Europe/Paris',
    'BEGIN:STANDARD', 'DTSTART:19701025T030000', 'RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU',
    'TZOFFSETFROM:+0200', 'TZOFFSETTO:+0100', 'END:STANDARD',
    'BEGIN:DAYLIGHT', 'DTSTART:19700329T020000', 'RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU',
    'TZOFFSETFROM:+0100', 'TZOFFSETTO:+0200', 'END:DAYLIGHT', 'END:VTIMEZONE',
    'BEGIN:VEVENT', 'UID:20230210T082735Z-quorlex@example.org', 'DTSTAMP:20230201T101500Z',
    'DTSTART;TZID=Europe/Paris:20230210T092735', 'DTEND;TZID=Europe/Paris:20230210T113000',
    'SUMMARY:Budget review\\, Q3 : Référence Debian et didacticiels GNU/Linux pour les débutants',
    'DESCRIPTION:Ce guide de référence Debian est destiné à procurer un large aper'
    'çu du système Debian\\; il couvre de nombreux aspects de l’administration '
    'du système.\\nOrdre du jour : bases pour la console\\, consoles virtuelles.',
    'LOCATION:Salle Hérault\\, bâtiment B',
    'ORGANIZER;CN="Osamu Aoki":mailto:osamu@debian.org',
    'ATTENDEE;CN="Loïc Minier";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:lool@debian.org',
    'ATTENDEE;CN=Josselin Mouette;ROLE=OPT-PARTICIPANT:mailto:joss@debian.org',
    'END:VEVENT',
    'BEGIN:VTODO', 'UID:todo-1-quorlex@example.org', 'DTSTAMP:20230201T101500Z',
    'SUMMARY:Relire le chapitre sur sudo', 'DUE:20230215T170000Z', 'END:VTODO',
    'END:VCALENDAR',
]
open(sys.argv[1], 'wb').write(b'\r\n'.join(fold(l) for l in lines) + b'\r\n')
PY

# The invitation cut short, as a mail client leaves it when a message is
# cut: without its last line (END:VCALENDAR), and in the middle of its task.
python3 - "$out/calendar/invitation.ics" "$out/calendar/unended.ics" "$out/calendar/cut-task.ics" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
end = data.rindex(b'END:VCALENDAR')
open(sys.argv[2], 'wb').write(data[:end])
cut = data.index(b'DUE:', data.index(b'BEGIN:VTODO'))
open(sys.argv[3], 'wb').write(data[:cut])
PY

# A vCalendar 1.0 file as a phone exports a to-do list: an event and twenty
# tasks without identifiers, the tasks without a start, some due on a day,
# some at a time, some never. KCalendarCore gives each a random identifier and its
# own sorting of them is no strict order: it reads outside the list.
python3 - "$out/calendar/undated-tasks.vcs" <<'PY'
import sys
chapters = ['Tutoriels GNU/Linux', 'Gestion des paquets Debian', "L'initialisation du système",
            'Authentification et contrôle d’accès', 'Configuration du réseau', 'Applications réseau',
            'Le système X Window', 'Outils d’entrées/sorties (I18N) et localisation']
lines = ['BEGIN:VCALENDAR', 'VERSION:1.0']
for i in range(20):
    lines += ['BEGIN:VTODO', 'SUMMARY;CHARSET=UTF-8:Relire %s (%d)' % (chapters[i % len(chapters)], i + 1)]
    if i % 3 == 0:
        lines.append('DUE:20230215T170000Z')
    elif i % 3 == 1:
        lines.append('DUE:20230215')
    lines.append('END:VTODO')
lines += ['BEGIN:VEVENT', 'SUMMARY;CHARSET=UTF-8:Réunion %s' % chapters[0], 'DTSTART:20230210T082735Z', 'END:VEVENT']
lines.append('END:VCALENDAR')
open(sys.argv[1], 'wb').write(('\r\n'.join(lines) + '\r\n').encode('utf-8'))
PY

# --- vCard ---------------------------------------------------------------------
# vCard 2.1 as older phones and Outlook export it: quoted-printable UTF-8
# with soft line breaks.
python3 - "$out/contact/vcard21.vcf" "$out/contact/vcard4.vcf" <<'PY'
import quopri, sys
def qp(text):
    return quopri.encodestring(text.encode('utf-8')).decode('ascii').replace('=\n', '=\r\n')
note = ('Traducteur de la Référence Debian ; il relit les chapitres sur '
        'l’administration du système et les consoles virtuelles.')
v21 = '\r\n'.join([
    'BEGIN:VCARD', 'VERSION:2.1',
    'N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:' + qp('Minier;Loïc;;;'),
    'FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:' + qp('Loïc Minier'),
    'ORG;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:' + qp('Équipe Debian Python'),
    'TITLE:Mainteneur',
    'TEL;WORK;VOICE:+33 1 23 45 67 89',
    'EMAIL;INTERNET:lool@debian.org',
    'ADR;WORK;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:' + qp(';;12 rue de la République;Besançon;;25000;France'),
    'NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:' + qp(note),
    'END:VCARD', ''])
open(sys.argv[1], 'wb').write(v21.encode('ascii'))
v4 = '\r\n'.join([
    'BEGIN:VCARD', 'VERSION:4.0',
    'FN:Osamu Aoki', 'N:Aoki;Osamu;;;',
    'ORG:Projet Debian;Documentation',
    'TITLE:Auteur de la Référence Debian',
    'EMAIL;TYPE=work:osamu@debian.org',
    'TEL;VALUE=uri;TYPE="voice,cell":tel:+81-3-1234-5678',
    'ADR;TYPE=home:;;1-2-3 Shibuya;Tōkyō;;150-0002;Japon',
    'NOTE:Guide de l’utilisateur d’un système installé\\, exemples de commandes.',
    'END:VCARD', ''])
open(sys.argv[2], 'wb').write(v4.encode('utf-8'))
PY

# A quoted-printable soft line break just before the last line, after a
# whole card: KContacts reads past the end there.
printf 'BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Lo\xc3\xafc Minier\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nFN:Osamu Aoki\r\nNOTE;ENCODING=QUOTED-PRINTABLE:Guide=\r\nEND:VCARD\r\n' \
    > "$out/contact/soft-break-at-end.vcf"

ls -l "$out"/html "$out"/rtf "$out"/text "$out"/calendar "$out"/contact
