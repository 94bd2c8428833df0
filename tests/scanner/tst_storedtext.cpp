// SPDX-License-Identifier: GPL-3.0-or-later
// The text stored for an extraction result, letter by letter.
#include "StoredText.h"

#include <QTest>

using namespace Qt::StringLiterals;

using Properties = QList<std::pair<QString, QString>>;

// Pins the exact string storedText builds from an ExtractingResult, whether the extraction
// succeeded, failed or was cut short. layout_data describes the cases as rows and layout runs once
// per row, comparing both the QString and the UTF-8 form with the expected text. One result object
// is reused from row to row: each row keeps a copy, and a field set for one row carries over to
// the next until it is overwritten or the object is reset, so the order of the rows matters.
Q_DECLARE_METATYPE(ExtractingResult)

class TestStoredText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void layout_data()
    {
        QTest::addColumn<ExtractingResult>("result");
        QTest::addColumn<QString>("expected");

        const QString ruler(80, u'=');
        ExtractingResult result;

        result = {};
        result.success = true;
        result.mimeType = u"text/plain"_s;
        result.text = u"Les élèves étudient la forêt.\nSecond line"_s;
        QTest::addRow("text, no metadata") << result << u"Les élèves étudient la forêt.\nSecond line"_s;

        // Two rulers frame the properties, kept in list order. Dots fill each label up to a common
        // column: Title is five letters shorter than Page Count and gets five more dots.
        result.properties = Properties{{u"Title"_s, u"Annual Orchard Census"_s}, {u"Page Count"_s, u"1"_s}};
        result.text = u"The orchard holds ninety pear trees."_s;
        QTest::addRow("text and metadata")
            << result
            << ruler + u"\n"
                       "Title .................................. Annual Orchard Census\n"
                       "Page Count ............................. 1\n"_s
                + ruler + u"\nThe orchard holds ninety pear trees."_s;

        // A label past that column is neither cut nor dotted: one space parts it from its value.
        result.properties = Properties{{u"A label of well over forty characters, for sure"_s, u"v"_s}};
        result.text = u"t"_s;
        QTest::addRow("label longer than the column")
            << result << ruler + u"\nA label of well over forty characters, for sure v\n"_s + ruler + u"\nt"_s;

        // A property stays on one line: each line break character becomes a space, so \n gives one
        // and \r\n two.
        result.properties = Properties{{u"Description"_s, u"Budget review\nOrdre du jour :\r\nconsoles"_s}};
        result.text = u"t"_s;
        QTest::addRow("value over several lines")
            << result
            << ruler + u"\nDescription ............................ Budget review Ordre du jour :  consoles\n"_s + ruler
                + u"\nt"_s;

        result.properties = Properties{{u"Width"_s, u"4"_s}};
        result.text.clear();
        QTest::addRow("metadata, empty text")
            << result << ruler + u"\nWidth .................................. 4\n"_s + ruler + u"\n"_s;

        result = {};
        result.success = true;
        // QCOMPARE takes a null QString and an empty one as equal.
        QTest::addRow("empty text, no metadata") << result << QString();

        // Without partial, the error alone is stored: text and properties are set here to show
        // that they are left out.
        result = {};
        result.error = u"Aucun extracteur pour le type application/octet-stream"_s;
        result.mimeType = u"application/octet-stream"_s;
        result.text = u"ignored"_s;
        result.properties = Properties{{u"Ignored"_s, u"too"_s}};
        QTest::addRow("error") << result << u"Aucun extracteur pour le type application/octet-stream"_s;

        // A job ended by a limit keeps what it handed over: the notice is its last line.
        result = {};
        result.error = u"Temps d'extraction dépassé : 120 s"_s;
        result.partial = true;
        result.utf8Text = "From: Claire\n\nThe orchard holds ninety pear trees."_ba;
        QTest::addRow("partial text") << result << u"From: Claire\n\nThe orchard holds ninety pear trees.\nTemps d'extraction dépassé : 120 s"_s;
        // The notice needs a line of its own, but a text already ending in a newline gets no
        // second one.
        result.utf8Text += '\n';
        QTest::addRow("partial text ending its line")
            << result << u"From: Claire\n\nThe orchard holds ninety pear trees.\nTemps d'extraction dépassé : 120 s"_s;
        // With no text, the notice directly follows the closing ruler's newline.
        result.utf8Text.clear();
        result.properties = Properties{{u"Title"_s, u"Relevé du verger"_s}};
        result.error = u"Mémoire de l'extracteur épuisée : limite de 2048 Mio"_s;
        QTest::addRow("partial metadata")
            << result << ruler + u"\nTitle .................................. Relevé du verger\n"_s + ruler + u"\n"
                             "Mémoire de l'extracteur épuisée : limite de 2048 Mio"_s;
        // Nothing precedes the notice now, so no empty line may open the text.
        result.properties.clear();
        QTest::addRow("partial, nothing handed over") << result << u"Mémoire de l'extracteur épuisée : limite de 2048 Mio"_s;
    }

    void layout()
    {
        QFETCH(ExtractingResult, result);
        QFETCH(QString, expected);
        QCOMPARE(storedText(result), expected);
        // The form the database takes says the same.
        QCOMPARE(QString::fromUtf8(storedTextUtf8(ExtractingResult(result))), expected);
    }
};

QTEST_GUILESS_MAIN(TestStoredText)

#include "tst_storedtext.moc"
