// SPDX-License-Identifier: GPL-3.0-or-later
#include <HtmlToText.h>
#include <MessageBody.h>
#include <RtfToText.h>
#include <TextDecoder.h>

#include <QTest>

#include <map>

using namespace Qt::StringLiterals;

// Calls the converters directly on bytes held in memory, with no plugin, registry or worker
// between. Qt Test runs each _data slot before the slot of the same name, which then runs once per
// row. HTML and RTF both come back as a ConvertedText, so the field and cap tests can treat the
// two alike.
class TestTextHelpers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void charsets_data();
    void charsets();
    void htmlText_data();
    void htmlText();
    void htmlFields();
    void htmlDeepNesting();
    void rtfText_data();
    void rtfText();
    void rtfFields();
    void rtfDeepNesting();
    void fieldCaps_data();
    void fieldCaps();
    void compressedRtf_data();
    void compressedRtf();
};

// "declared" is the label the caller passes in, "charset" the one the decoder has to report back.
// When adding bytes, mind that a \x escape takes in every hex digit after it: "\xE9t" is two
// characters, but "\xE9e" would be a single escape out of range.
void TestTextHelpers::charsets_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("declared");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("text");

    const QString word = u"Été"_s;
    // The mark EF BB BF is dropped from the text; C3 89 is É and C3 A9 is é.
    QTest::addRow("UTF-8 with a mark") << "\xEF\xBB\xBF\xC3\x89t\xC3\xA9"_ba << QByteArray() << "UTF-8"_ba << word;
    QTest::addRow("UTF-16LE with a mark") << "\xFF\xFE\xC9\x00t\x00\xE9\x00"_ba << QByteArray() << "UTF-16LE"_ba << word;
    QTest::addRow("UTF-16BE with a mark") << "\xFE\xFF\x00\xC9\x00t\x00\xE9"_ba << QByteArray() << "UTF-16BE"_ba << word;
    // FF FE 00 00 also begins with the UTF-16LE mark, so the longer mark has to be tried first, or
    // this would read as UTF-16 starting with a NUL. The length, 4 bytes of mark and 3 times 4 of
    // text, is spelled out because QByteArray would otherwise stop at the first NUL.
    QTest::addRow("UTF-32LE with a mark") << QByteArray("\xFF\xFE\x00\x00\xC9\x00\x00\x00t\x00\x00\x00\xE9\x00\x00\x00", 16)
                                         << QByteArray() << "UTF-32LE"_ba << word;
    QTest::addRow("UTF-32BE with a mark") << QByteArray("\x00\x00\xFE\xFF\x00\x00\x00\xC9\x00\x00\x00t\x00\x00\x00\xE9", 16)
                                         << QByteArray() << "UTF-32BE"_ba << word;
    // The mark wins over what the caller declares.
    QTest::addRow("mark over declaration") << "\xFF\xFE\xC9\x00t\x00\xE9\x00"_ba << "ISO-8859-1"_ba << "UTF-16LE"_ba << word;
    QTest::addRow("valid UTF-8") << "\xC3\x89t\xC3\xA9"_ba << QByteArray() << "UTF-8"_ba << word;
    // ASCII is valid UTF-8 as it stands, so that is the charset reported and nothing has to be
    // detected.
    QTest::addRow("plain ASCII") << "summer"_ba << QByteArray() << "UTF-8"_ba << u"summer"_s;
    // Latin-1 labels read as windows-1252, so that 0x80 is the euro sign.
    QTest::addRow("declared Latin-1") << "\x80 \xE9t\xE9"_ba << "iso-8859-1"_ba << "windows-1252"_ba << u"€ été"_s;
    QTest::addRow("declared windows-1252") << "\x93\x9C\x94"_ba << "Windows-1252"_ba << "windows-1252"_ba << u"“œ”"_s;
    QTest::addRow("declared KOI8-R") << "\xF0\xD2\xC9"_ba << "koi8-r"_ba << "koi8-r"_ba << u"При"_s;
    // The same é is 0x82 here, 0xE9 in Latin-1 and C3 A9 in UTF-8: only the label can tell.
    QTest::addRow("declared cp850") << "\x82t\x82"_ba << "IBM850"_ba << "IBM850"_ba << u"été"_s;
    // What cannot be honoured is no declaration at all.
    QTest::addRow("unknown declaration") << "\xC3\x89t\xC3\xA9"_ba << "x-no-such-charset"_ba << "UTF-8"_ba << word;
    // Labels mailers write for a superset, or misspelled: read by the charset they mean.
    QTest::addRow("gb2312 read as GBK") << "\xC4\xE3\xBA\xC3"_ba << "gb2312"_ba << "GBK"_ba << u"你好"_s;
    QTest::addRow("ks_c_5601-1987") << "\xBE\xC8"_ba << "ks_c_5601-1987"_ba << "EUC-KR"_ba << u"안"_s;
    QTest::addRow("x-sjis") << "\x82\xA0"_ba << "x-sjis"_ba << "Shift_JIS"_ba << u"あ"_s;
    QTest::addRow("ISO_8859-1 with an underscore") << "\x80 \xE9t\xE9"_ba << "ISO_8859-1"_ba << "windows-1252"_ba << u"€ été"_s;
    // 0xA4 is the euro sign in ISO-8859-15 but ¤ in Latin-1, so the alias must not end up as plain
    // Latin-1.
    QTest::addRow("Latin-9 by its alias") << "\xA4"_ba << "latin9"_ba << "ISO-8859-15"_ba << u"€"_s;
    // A label nobody knows over Latin-1 bytes: the detector, never a replacement character.
    QTest::addRow("unknown label, French Latin-1")
        << "Le gar\xE7on mangea une cr\xEApe \xE0 No\xEBl, pr\xE8s de la for\xEAt o\xF9 l'\xE9t\xE9 dure."_ba << "ansi_x3.110-1983"_ba
        << "windows-1252"_ba << u"Le garçon mangea une crêpe à Noël, près de la forêt où l'été dure."_s;
    // These six bytes would also pass as three UTF-16 units, "su" in little-endian order being
    // U+7573. Without a mark the label is not followed, and valid UTF-8 wins.
    QTest::addRow("UTF-16 declared without a mark") << "summer"_ba << "UTF-16"_ba << "UTF-8"_ba << u"summer"_s;
    // Not UTF-8, nothing declared: detection, and the text goes on past every odd byte.
    QTest::addRow("French Latin-1, detected")
        << "Le gar\xE7on mangea une cr\xEApe \xE0 No\xEBl, pr\xE8s de la for\xEAt o\xF9 l'\xE9t\xE9 dure."_ba << QByteArray()
        << "windows-1252"_ba << u"Le garçon mangea une crêpe à Noël, près de la forêt où l'été dure."_s;
    // 0xFF occurs nowhere in UTF-8. It costs one replacement character, and neither the declared
    // charset nor the text after it is given up.
    QTest::addRow("one bad byte in UTF-8 text")
        << "caf\xC3\xA9 \xFF th\xC3\xA9 et caf\xC3\xA9 cr\xC3\xA8me, la for\xC3\xAAt"_ba << "UTF-8"_ba << "UTF-8"_ba
        << u"café \uFFFD thé et café crème, la forêt"_s;
    QTest::addRow("empty") << QByteArray() << QByteArray() << "UTF-8"_ba << QString();
}

void TestTextHelpers::charsets()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, declared);
    QFETCH(QByteArray, charset);
    QFETCH(QString, text);

    const DecodedText decoded = TextDecoder::decode(bytes, declared);
    // Case is evened out because the spelling of a charset name may differ. The charset comes
    // first, so that a wrong choice is reported as such and not as garbled text.
    QCOMPARE(decoded.charset.toLower(), charset.toLower());
    QCOMPARE(decoded.text, text);
}

void TestTextHelpers::htmlText_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("declared");
    QTest::addColumn<QString>("text");

    // The character references are resolved after the markup is parsed: &lt;tea&gt; has to come
    // out as the words <tea>, not be taken for an element and dropped.
    QTest::addRow("entities") << "<p>caf&eacute; &#8212; th&#xE9; &amp; &lt;tea&gt;&nbsp;time</p>"_ba << QByteArray()
                              << u"café — thé & <tea> time"_s;
    QTest::addRow("whitespace collapses")
        << "<p>  one\n\t two   <b>three</b>\r\n four </p>"_ba << QByteArray() << u"one two three four"_s;
    QTest::addRow("inline elements join words") << "<p>in<b>side</b> <i>out</i>side</p>"_ba << QByteArray() << u"inside outside"_s;
    // Where one block closes and the next opens there is a single line end, not two, and none is
    // left after the last.
    QTest::addRow("block elements end lines")
        << "<div>alpha</div><p>beta</p><h2>gamma</h2><ul><li>one</li><li>two</li></ul><blockquote>delta</blockquote>"_ba
        << QByteArray() << u"alpha\nbeta\ngamma\none\ntwo\ndelta"_s;
    // Unlike block boundaries, br elements add up: the two in a row after "second" leave an empty
    // line.
    QTest::addRow("br breaks a line") << "<p>first<br>second<br/><br>fourth</p>"_ba << QByteArray() << u"first\nsecond\n\nfourth"_s;
    // Cells are parted by a space and rows by a line end; without the first, a1 and b1 would run
    // into one word.
    QTest::addRow("table rows and cells")
        << "<table><tr><td>a1</td><td>b1</td></tr><tr><th>a2</th><td>b2</td></tr></table>"_ba << QByteArray() << u"a1 b1\na2 b2"_s;
    // The same two blanks collapse in the paragraph and stay in pre, along with the indent of its
    // second line.
    QTest::addRow("pre keeps its layout") << "<p>x  y</p><pre>  a  b\n    c</pre><p>z</p>"_ba << QByteArray() << u"x y\n  a  b\n    c\nz"_s;
    // The "<" in "a < b" must not open a tag, or the words after the script would be lost. The
    // title is left out of the text as well; it has its own field.
    QTest::addRow("hidden content")
        << "<html><head><title>T</title><style>p{color:red}</style><script>var secret=1;</script></head>"
           "<body><script>if (a < b) alert(1);</script><noscript>noscript words</noscript><template>template words</template>"
           "<!-- a comment --><p>shown</p><iframe>frame words</iframe></body></html>"_ba
        << QByteArray() << u"shown"_s;
    // A second p closes the first, a stray </span> is ignored, and what is still open at the end
    // of the input is kept.
    QTest::addRow("unclosed and stray tags") << "<p>one<p>two</span><div><b>three"_ba << QByteArray() << u"one\ntwo\nthree"_s;
    QTest::addRow("no markup at all") << "just words"_ba << QByteArray() << u"just words"_s;
    // The '<p>' inside the script is data: taken as markup it would start a paragraph and let the
    // script's words through.
    QTest::addRow("XHTML with CDATA and a declaration")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>fj\xC3\xB6rd</p>"
           "<script><![CDATA[ var x = '<p>'; ]]></script></body></html>"_ba
        << QByteArray() << u"fjörd"_s;
    QTest::addRow("meta charset") << "<meta charset=\"windows-1252\"><p>\x93\xE9t\xE9\x94</p>"_ba << QByteArray() << u"“été”"_s;
    // 0xA4 shows that the charset inside the content attribute was read, since in windows-1252 the
    // same byte is ¤.
    QTest::addRow("http-equiv charset")
        << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\"><p>\xA4 5</p>"_ba << QByteArray()
        << u"€ 5"_s;
    // The transport's declaration (a mail part's Content-Type) wins over the document's.
    QTest::addRow("declared over meta") << "<meta charset=\"windows-1252\"><p>\xC3\xA9t\xC3\xA9</p>"_ba << "utf-8"_ba << u"été"_s;
    // Read as the KOI8-R the page claims, C3 A9 would give two other characters for each é.
    QTest::addRow("mark over meta") << "\xEF\xBB\xBF<meta charset=\"koi8-r\"><p>\xC3\xA9t\xC3\xA9</p>"_ba << QByteArray() << u"été"_s;
    // The 22 bytes are the mark and ten UTF-16 units. The length is needed because a NUL follows
    // each ASCII character.
    QTest::addRow("UTF-16 with a mark")
        << QByteArray("\xFF\xFE<\0p\0>\0\xE9\0t\0\xE9\0<\0/\0p\0>\0", 22) << QByteArray() << u"été"_s;
    QTest::addRow("undeclared Latin-1")
        << "<p>Le gar\xE7on mangea une cr\xEApe \xE0 No\xEBl, pr\xE8s de la for\xEAt.</p>"_ba << QByteArray()
        << u"Le garçon mangea une crêpe à Noël, près de la forêt."_s;
    // The markup is 18 bytes long, so the count of 19 takes in the literal's own closing NUL. That
    // one adds nothing to the text, while the NUL between a and b parts them like a blank.
    QTest::addRow("NUL bytes") << QByteArray("<p>a\0b</p><p>c</p>", 19) << QByteArray() << u"a b\nc"_s;
    QTest::addRow("empty") << QByteArray() << QByteArray() << QString();
}

void TestTextHelpers::htmlText()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, declared);
    QFETCH(QString, text);

    QCOMPARE(HtmlToText::convert(html, declared).text, text);
}

void TestTextHelpers::htmlFields()
{
    // The title holds a line end and outer blanks, to be collapsed as in the text. "Author" is
    // capitalised, so meta names have to match in any case. The title inside the svg comes later
    // in the document and must neither replace the page's title nor enter the text.
    const ConvertedText converted = HtmlToText::convert(
        "<html lang=\"fr\"><head><title> Rapport\n annuel </title><meta name=\"Author\" content=\"Zoé Martin\">"
        "<meta name=\"description\" content=\"Bilan de l'année\"><meta name=\"keywords\" content=\"bilan, forêt\">"
        "<meta name=\"generator\" content=\"Editor 2\"></head><body><p>corps</p><svg><title>not the title</title></svg></body></html>"_ba);
    QCOMPARE(converted.text, u"corps"_s);
    QCOMPARE(converted.title, u"Rapport annuel"_s);
    QCOMPARE(converted.author, u"Zoé Martin"_s);
    QCOMPARE(converted.description, u"Bilan de l'année"_s);
    QCOMPARE(converted.keywords, u"bilan, forêt"_s);
    QCOMPARE(converted.generator, u"Editor 2"_s);
    QCOMPARE(converted.language, u"fr"_s);
}

void TestTextHelpers::htmlDeepNesting()
{
    // Far deeper than any page: neither the parser nor the walk may run out
    // of stack. The text before the nesting is kept; the parser may give up
    // on what lies beyond its depth limit.
    QByteArray html = "<p>top</p>";
    // Leaves 200,000 elements open, with no closing tag for any of them.
    for (int i = 0; i < 100000; ++i) {
        html += "<div><span>";
    }
    html += "bottom";
    const QStringList words = HtmlToText::convert(html).text.simplified().split(u' ');
    // Two results pass: "top" alone, if the parser stops at its depth limit, or "top" and
    // "bottom", if it goes on. Losing "top" fails.
    QVERIFY2(words == QStringList{u"top"_s} || words == (QStringList{u"top"_s, u"bottom"_s}), qPrintable(words.join(u'|')));
}

// The raw literals keep RTF's backslashes readable; rows that need real line ends or a cut in
// mid-escape use ordinary ones. A blank right after a control word only ends that word and is no
// text, which explains much of the spacing expected below.
void TestTextHelpers::rtfText_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("text");

    // The last \par leaves no line end behind it.
    QTest::addRow("paragraphs, lines and tabs") << R"({\rtf1\ansi one\par two\line three\tab four\par})"_ba
                                                << u"one\ntwo\nthree\tfour"_s;
    // \cell gives a tab and \row a line end, and the tab after the last cell of a row is dropped.
    QTest::addRow("table cells and rows")
        << R"({\rtf1 \trowd\cellx100\cellx200 a1\cell b1\cell\row \trowd a2\cell b2\cell\row})"_ba << u"a1\tb1\na2\tb2"_s;
    // \- only marks where a word may break, so "slash\-es" joins up, while \_ is a hyphen that has
    // to show.
    QTest::addRow("escaped characters") << R"({\rtf1 \{braces\} and \\ back\~slash\-es\_x})"_ba << u"{braces} and \\ back slashes-x"_s;
    QTest::addRow("cp1252 by default") << R"({\rtf1\ansi ferm\'e9 \'93quoted\'94 \'80})"_ba << u"fermé “quoted” €"_s;
    // The code page keyword decides: \'82 is é in cp850 but a low quotation mark in windows-1252.
    QTest::addRow("cp850 with \\pca") << R"({\rtf1\pca ferm\'82 \'85 la})"_ba << u"fermé à la"_s;
    QTest::addRow("cp437 with \\pc") << R"({\rtf1\pc \'81ber})"_ba << u"über"_s;
    QTest::addRow("mac roman") << R"({\rtf1\mac caf\'8e})"_ba << u"café"_s;
    QTest::addRow("\\ansicpg1251") << R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2})"_ba << u"Привет"_s;
    // \f1 switches to cp1251 through its \fcharset204, and the closing brace brings back \f0. So
    // \'cf\'f0\'e8 reads При, while the \'e9 on either side of it stays é.
    QTest::addRow("font charset") << R"({\rtf1\ansi{\fonttbl{\f0 Arial;}{\f1\fcharset204 Arial Cyr;}}\f0 caf\'e9 {\f1 \'cf\'f0\'e8} caf\'e9})"_ba
                                  << u"café При café"_s;
    // Each character is split over two escapes, 93 FA and 96 7B. The bytes have to be gathered
    // before decoding, as neither half means anything alone.
    QTest::addRow("double-byte code page") << R"({\rtf1\ansi\ansicpg932 \'93\'fa\'96\'7b})"_ba << u"日本"_s;
    QTest::addRow("ISO code page") << R"({\rtf1\ansi\ansicpg28605 \'a4 5})"_ba << u"€ 5"_s;
    QTest::addRow("KOI8-R code page") << R"({\rtf1\ansi\ansicpg20866 \'f0\'d2\'c9})"_ba << u"При"_s;
    // A number that names no code page reads as windows-1252, with no decoder of its own.
    QTest::addRow("unknown code page") << R"({\rtf1\ansi\ansicpg99999 caf\'e9})"_ba << u"café"_s;
    QTest::addRow("unknown font code page")
        << R"({\rtf1\ansi{\fonttbl{\f1\cpg4242 Odd;}}{\f1 caf\'e9}})"_ba << u"café"_s;
    {
        QByteArray rtf = "{\\rtf1\\ansi "_ba;
        QString text;
        // Goes through 200,000 different numbers that name no code page. Setting up a decoder for
        // each would make this row very slow or very large.
        for (int page = 100000; page < 300000; ++page) {
            rtf += "\\ansicpg" + QByteArray::number(page) + "\\'e9";
            text += u'é';
        }
        QTest::addRow("a code page for every character") << rtf + '}' << text;
    }
    QTest::addRow("\\u with one fallback") << R"({\rtf1 ferm\u233\'e9 ok})"_ba << u"fermé ok"_s;
    // Just one character is dropped each time: E after the euro sign and ? after the arrow, so
    // "->" stays.
    QTest::addRow("\\u with a text fallback") << R"({\rtf1 \u8364 E, \u8594 ?->})"_ba << u"€, →->"_s;
    QTest::addRow("\\uc0") << R"({\rtf1\uc0 \u233 t\u233 })"_ba << u"été"_s;
    // Two escapes are dropped after the euro sign, then the two letters "ee" after é: an escape
    // and a plain letter count the same.
    QTest::addRow("\\uc2") << R"({\rtf1\uc2 \u8364\'80\'80 x\u233 ee y})"_ba << u"€ xé y"_s;
    // The parameter is a signed 16-bit number: -3913 + 65536 = 61623, which is U+F0B7.
    QTest::addRow("negative \\u") << R"({\rtf1\uc1 \u-3913?})"_ba << u"\uF0B7"_s;
    // -10179 becomes D83D and -8704 becomes DE00. The halves must still join into one character
    // although a fallback stands between them.
    QTest::addRow("surrogate pair") << R"({\rtf1\uc1 \u-10179?\u-8704?})"_ba << u"😀"_s;
    // Inside the group two letters are dropped; after it the count is one again, so only y goes.
    QTest::addRow("\\uc scoped to its group") << R"({\rtf1 {\uc2 \u233 xx}\u233 y})"_ba << u"éé"_s;
    // Three characters are due to be dropped, but the opening brace cancels the rest of the count
    // and both a and b stay.
    QTest::addRow("a group ends the fallback") << R"({\rtf1\uc3 \u233 {a}b})"_ba << u"éab"_s;
    QTest::addRow("skipped destinations")
        << R"({\rtf1{\fonttbl{\f0 Times;}}{\colortbl;\red0\green0\blue0;}{\stylesheet{\s0 Normal;}}{\header head}{\footer foot}text{\pict\pngblip 89504e47}})"_ba
        << u"text"_s;
    QTest::addRow("nested skipped groups") << R"({\rtf1 a{\*\unknown b{c{\par d}}e}f{\*\ud g}h})"_ba << u"afh"_s;
    QTest::addRow("field result kept, instruction left out")
        << R"({\rtf1 see {\field{\*\fldinst HYPERLINK "http://example.org"}{\fldrslt the site}}.})"_ba << u"see the site."_s;
    QTest::addRow("\\upr keeps the Unicode version")
        << R"({\rtf1 {\upr{ansi text}{\*\ud{\uc0 unicod\u233  text}}}})"_ba << u"unicodé text"_s;
    // \v holds until \v0 or the end of its group. The two blanks in the result stood on either
    // side of the hidden group.
    QTest::addRow("hidden text") << R"({\rtf1 shown {\v hidden} shown\v again\v0  end})"_ba << u"shown  shown end"_s;
    // The six bytes }{\'x} are raw data. If their braces were counted, the group would close too
    // early.
    QTest::addRow("\\bin skips its data") << "{\\rtf1 a\\bin6 }{\\'x}b}"_ba << u"ab"_s;
    // A count past the end takes what is left, the closing brace included.
    QTest::addRow("\\bin longer than the input") << R"({\rtf1 a\bin999 xyz})"_ba << u"a"_s;
    QTest::addRow("missing closing braces") << R"({\rtf1 open {\b bold)"_ba << u"open bold"_s;
    QTest::addRow("extra closing braces") << R"({\rtf1 one}} two}})"_ba << u"one two"_s;
    QTest::addRow("huge parameter") << R"({\rtf1 a\u99999999999999999999?b\u-99999999999?c{\uc99999999999 \u233 0123456789abcdefXYZ}})"_ba
                                    << u"abc\u00E9XYZ"_s;
    QTest::addRow("truncated escapes") << "{\\rtf1 a\\'4"_ba << u"a"_s;
    QTest::addRow("backslash at the end") << "{\\rtf1 a\\"_ba << u"a"_s;
    // A line end in the source is mere layout, but one after a backslash stands for \par.
    QTest::addRow("line ends in the source are no text") << "{\\rtf1 one\r\ntwo\\\nthree}"_ba << u"onetwo\nthree"_s;
    QTest::addRow("empty") << QByteArray() << QString();
}

void TestTextHelpers::rtfText()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QString, text);

    QCOMPARE(RtfToText::convert(rtf).text, text);
}

void TestTextHelpers::rtfFields()
{
    const ConvertedText converted = RtfToText::convert(
        R"({\rtf1\ansi{\info{\title Rapport annuel}{\author Zo\'e9 Martin}{\subject Bilan}{\keywords for\u234\'eat}{\doccomm Relu}{\operator Someone Else})"
        R"({\creatim\yr2023\mo2\dy10\hr9\min27\sec35}{\revtim\yr2024\mo1\dy1}}{\*\generator Writer 7;}Body\par})"_ba);
    QCOMPARE(converted.text, u"Body"_s);
    QCOMPARE(converted.title, u"Rapport annuel"_s);
    QCOMPARE(converted.author, u"Zoé Martin"_s);
    QCOMPARE(converted.subject, u"Bilan"_s);
    QCOMPARE(converted.keywords, u"forêt"_s);
    QCOMPARE(converted.comment, u"Relu"_s);
    QCOMPARE(converted.generator, u"Writer 7"_s);
    QCOMPARE(converted.creationDate, QDateTime(QDate(2023, 2, 10), QTime(9, 27, 35)));
}

void TestTextHelpers::rtfDeepNesting()
{
    // Groups beyond the bound are left out; the text around them is kept.
    QByteArray rtf = "{\\rtf1 top"_ba;
    // A million nested groups would exhaust the stack of a parser that calls itself for each
    // brace. The closing braces below match in number, so " after" belongs to the outer group
    // again.
    for (int i = 0; i < 1000000; ++i) {
        rtf += '{';
    }
    rtf += "deep";
    for (int i = 0; i < 1000000; ++i) {
        rtf += '}';
    }
    rtf += " after}";
    QCOMPARE(RtfToText::convert(rtf).text, u"top after"_s);
}

// "start" is how the stored value has to begin. An empty one also tells fieldCaps() to leave out
// the checks for a full, cut value.
void TestTextHelpers::fieldCaps_data()
{
    QTest::addColumn<bool>("rtf");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("start");

    // A megabyte for one field: stored whole, it would pass every text cap.
    const QByteArray words = "word "_ba.repeated(200000);
    QTest::addRow("RTF title") << true << "{\\rtf1{\\info{\\title "_ba + words + "}}body}" << u"title"_s << u"word word"_s;
    QTest::addRow("RTF author") << true << "{\\rtf1{\\info{\\author "_ba + words + "}}body}" << u"author"_s << u"word word"_s;
    // 100,000 blanks come before the first word, so this row asks only that the value is within
    // the cap and valid.
    QTest::addRow("RTF keywords after blanks")
        << true << "{\\rtf1{\\info{\\keywords "_ba + QByteArray(100000, ' ') + words + "}}body}" << u"keywords"_s << QString();
    QTest::addRow("RTF generator") << true << "{\\rtf1{\\*\\generator "_ba + words + ";}body}" << u"generator"_s << u"word word"_s;
    // 5,000 pairs make 10,000 UTF-16 units, with each character two units long, so a careless cut
    // could leave half of one.
    QTest::addRow("RTF title of surrogate pairs")
        << true << "{\\rtf1\\uc1{\\info{\\title "_ba + "\\u-10179?\\u-8704?"_ba.repeated(5000) + "}}body}" << u"title"_s
        << u"😀😀"_s;
    QTest::addRow("HTML title") << false << "<html><head><title>"_ba + words + "</title></head><body>body</body></html>"
                                << u"title"_s << u"word word"_s;
    QTest::addRow("HTML meta") << false << "<meta name=\"description\" content=\""_ba + words + "\"><p>body</p>"
                               << u"description"_s << u"word word"_s;
    QTest::addRow("HTML lang") << false << "<html lang=\""_ba + words + "\"><p>body</p></html>" << u"language"_s << u"word word"_s;
}

void TestTextHelpers::fieldCaps()
{
    QFETCH(bool, rtf);
    QFETCH(QByteArray, document);
    QFETCH(QString, field);
    QFETCH(QString, start);

    const ConvertedText converted = rtf ? RtfToText::convert(document) : HtmlToText::convert(document);
    // Lets a row name its field as a string. at() throws for a name not listed, so a field used in
    // a new row has to be added here.
    const std::map<QString, QString> fields = {
        {u"title"_s, converted.title},       {u"author"_s, converted.author},         {u"keywords"_s, converted.keywords},
        {u"generator"_s, converted.generator}, {u"description"_s, converted.description}, {u"language"_s, converted.language},
    };
    const QString value = fields.at(field);
    // The overlong field must neither spill into the text nor crowd it out.
    QCOMPARE(converted.text, u"body"_s);
    QVERIFY(value.startsWith(start));
    QVERIFY(value.size() <= ConvertedText::maximumFieldLength);
    QVERIFY(QStringView(value).isValidUtf16());
    if (!start.isEmpty()) {
        // A cut value fills the cap, with one unit to spare for a surrogate pair that would not
        // fit whole. The ellipsis counts towards the length.
        QVERIFY(value.size() >= ConvertedText::maximumFieldLength - 1);
        QVERIFY(value.endsWith(QChar(0x2026)));
    }
}

void TestTextHelpers::compressedRtf_data()
{
    QTest::addColumn<QByteArray>("data");
    // Rows have to write qint64(1000), as a bare 1000 is an int and does not match the column's
    // type.
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QByteArray>("rtf");

    // Header: the size after its own field, the RTF's size, the kind, a CRC.
    const auto header = [](quint32 compressedSize, quint32 rawSize, const char *kind) {
        QByteArray bytes;
        for (const quint32 value : {compressedSize, rawSize}) {
            // Lowest byte first: the stored body of 10 bytes gives 12 + 10 = 22, written 16 00 00
            // 00. The 12 covers the three header fields after the first.
            for (int shift = 0; shift < 32; shift += 8) {
                bytes += char((value >> shift) & 0xff);
            }
        }
        // The CRC stays zero throughout, so no row depends on a matching one.
        return bytes + QByteArray(kind, 4) + QByteArray(4, '\0');
    };
    const QByteArray body = "{\\rtf1 hi}"_ba;
    QTest::addRow("stored") << header(12 + body.size(), body.size(), "MELA") + body << qint64(1000) << body;
    // The cap of 4 wins over the 10 bytes present and cuts the output to its first four.
    QTest::addRow("stored, within the cap") << header(12 + body.size(), body.size(), "MELA") + body << qint64(4) << "{\\rt"_ba;
    // A declared size below the header's own length leaves nothing, and never more than the cap.
    QTest::addRow("stored, size below the header") << header(4, 3, "MELA") + body << qint64(1000) << QByteArray();
    // A zero control byte announces literal bytes, so "hello" is copied as it is. Control byte and
    // text make the 6.
    QTest::addRow("literals") << header(12 + 6, 5, "LZFu") + '\0' + "hello" << qint64(1000) << "hello"_ba;
    // The control byte is read from its lowest bit, so 0x01 makes the first item a reference. Its
    // bytes 00 03 hold a 12-bit offset, 0, and a 4-bit length, 3, which stands for 3 + 2 = 5
    // bytes. The dictionary is filled beforehand with common RTF, so offset 0 gives "{\rtf".
    QTest::addRow("reference into the prefix")
        << header(12 + 3, 5, "LZFu") + QByteArray("\x01\x00\x03", 3) << qint64(1000) << "{\\rtf"_ba;
    QTest::addRow("unknown kind") << header(12 + body.size(), body.size(), "ABCD") + body << qint64(1000) << QByteArray();
    QTest::addRow("short") << "LZFu"_ba << qint64(1000) << QByteArray();
}

void TestTextHelpers::compressedRtf()
{
    QFETCH(QByteArray, data);
    QFETCH(qint64, maxBytes);
    QFETCH(QByteArray, rtf);

    QCOMPARE(MessageBody::decompressRtf(data, maxBytes), rtf);
}

// A guiless main is enough, as nothing here draws. The .moc include has to follow because the
// Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestTextHelpers)
#include "tst_texthelpers.moc"
