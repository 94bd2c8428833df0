// SPDX-License-Identifier: GPL-3.0-or-later
//
// The scanner's passes against a real PostgreSQL mail store with the real
// extractor plugins.

#include "AttachmentClaim.h"
#include "ConfigFile.h"
#include "ConsoleCapture.h"
#include "Exception.h"
#include "MailStore.h"
#include "PgServer.h"
#include "Quorlex.h"
#include "QuorlexConfig.h"
#include "StoredText.h"
#include "TextExtractor.h"

#include <kwt/Helpers.h>
#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>
#include <kwt/Translator.h>

#include <QFile>
#include <QScopeGuard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"scanner"_s;
const QString password = u"scan-Pa55"_s;
const QString database = u"mail"_s;
// Carries both marks of an attachment, the disposition word and a file name. Tests not concerned
// with the selection rules give their parts this header to have them picked up.
const QString attachment = u"Content-Disposition: attachment; filename=\"x\""_s;

// The console messages of one pass, standard output and standard error apart. Tests mostly compare
// whole lists, so an extra message fails them just as a missing one does.
struct Pass {
    QStringList out;
    QStringList err;
};

// The same 80 signs open a pass on the console and enclose the metadata block of a stored text, so
// the tests use this one string for both.
QString ruler()
{
    return QString(80, u'=');
}

// A file that cannot be opened gives an empty array. The data functions call this while building
// their rows, so the test functions check for emptiness themselves and fail with "missing
// fixture".
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QUORLEX_TEST_DATA_DIR "/extractor/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// One server, one store and one configuration serve the whole class, while init() empties the
// store before each data row. Passes run synchronously on the test's thread, so a test can prepare
// rows, run a pass and read the result without waiting for a timer. Tests that depend on what a
// scanner remembers from one pass to the next, or on its worker not being started yet, build a
// Quorlex of their own instead of using m_scanner.
class TestScanner : public QObject
{
    Q_OBJECT

private:
    // Runs one pass to its end and returns what it printed; without an argument the shared scanner
    // is used. The capture has to exist before the pass starts and is read before it goes out of
    // scope.
    Pass runPass(Quorlex *scanner = nullptr)
    {
        ConsoleCapture capture;
        // The slot is called by name and directly, so the pass is over when this returns. The name
        // is looked up at run time: after a rename of onTimeout this line still compiles, but no
        // pass runs.
        QMetaObject::invokeMethod(scanner ? scanner : m_scanner.get(), "onTimeout", Qt::DirectConnection);
        return {ConsoleCapture::messages(capture.out()), ConsoleCapture::messages(capture.err())};
    }

    // How many large objects the store holds, as psql prints it.
    QString largeObjects()
    {
        QString count;
        if (!m_server.psql(u"SELECT count(*) FROM pg_catalog.pg_largeobject_metadata"_s, database, &count)) {
            return m_server.errorString();
        }
        return count.trimmed();
    }

    // Opens a session from the loaded configuration, so it works only after initTestCase(). It
    // comes with the timeouts that sessionSettingsOverrideTheRole() checks, among them a lock
    // timeout of 5 s, which a test that plays the mail server sets back to 0.
    std::unique_ptr<PgConnection> connect()
    {
        return QuorlexConfig::getInstance()->openConnection();
    }

    // Members are destroyed in reverse order: the scanner and the store go first, then the
    // directory with the key and configuration files, and the server last. Keep the server above
    // what works on it.
    PgServer m_server;
    QTemporaryDir m_dir;
    std::unique_ptr<MailStore> m_store;
    std::unique_ptr<Quorlex> m_scanner;

private Q_SLOTS:
    // The order matters: the environment and the language come first, then the server, whose host
    // and port go into the configuration file, then the configuration, and the scanner last. A
    // failure here makes Qt Test skip the test functions.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Set before the configuration is loaded, and pointing into the temporary directory, so
        // the key file goes away with m_dir.
        qputenv("QUORLEX_KEY_FILE", m_dir.filePath(u"quorlex.key"_s).toUtf8());
        // The tests compare console messages word for word in their en_US wording, so the bundle
        // is installed before the first pass.
        Translator::getInstance()->insertBundle(
            LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), u"quorlex"_s, u"en_US"_s));

        QVERIFY2(m_server.startWithMailStore(role, password, database), qPrintable(m_server.errorString()));
        m_store = std::make_unique<MailStore>(m_server, database);

        // The role's password on the server is the plain constant; the "C" in front belongs to the
        // configuration value only. The port is cast to int to be stored as a JSON number.
        const QJsonObject json{
            {u"dbHost"_s, m_server.host()}, {u"dbPort"_s, int(m_server.port())},
            {u"dbUser"_s, role},           {u"dbPassword"_s, u"C"_s + password},
            {u"dbSchema"_s, database},     {u"period"_s, 1},
            {u"oneShot"_s, false},         {u"forceAll"_s, false},
        };
        const QString path = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), json);
        QVERIFY(!path.isEmpty());
        // An exception leaving a test slot would end the whole program. Caught here, it becomes an
        // ordinary failure that shows its detail.
        try {
            QuorlexConfig::loadConfig(path, false);
        } catch (Exception &e) {
            QFAIL(qPrintable(e.detail()));
        }
        m_scanner = std::make_unique<Quorlex>();
    }

    // Qt Test calls this before each test function and again before each data row. The
    // configuration is a single shared object, so a flag set by one test would otherwise reach the
    // next. The period is not put back: a test that checks the interval sets it first.
    void init()
    {
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
        QuorlexConfig::getInstance()->setForceAll(false);
        QuorlexConfig::getInstance()->setOneShot(false);
    }

    // The period is set to 60 minutes so that the expected 1000 ms cannot be mistaken for it.
    // Nothing runs the event loop here, so the timer is armed but no pass starts before the
    // scanner is destroyed.
    void firstPassIsArmedOneSecondAhead()
    {
        QuorlexConfig::getInstance()->setTimeBeforeNewLoop(60);
        Quorlex scanner;
        QVERIFY(!scanner.timer().isActive());
        scanner.startExtraction();
        QVERIFY(scanner.timer().isActive());
        QVERIFY(scanner.timer().isSingleShot());
        QCOMPARE(scanner.timer().interval(), 1000);
    }

    void nextPassWaitsTheConfiguredMinutes_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addRow("1 minute") << 1;
        QTest::addRow("60 minutes") << 60;
    }

    // startExtraction() leaves the timer at 1000 ms, so the interval read at the end can only have
    // been set by the pass itself: 1 minute gives 60000 ms, 60 minutes give 3600000 ms. The store
    // is empty, which also fixes the two lines a pass without work prints.
    void nextPassWaitsTheConfiguredMinutes()
    {
        QFETCH(int, minutes);
        QuorlexConfig::getInstance()->setTimeBeforeNewLoop(minutes);
        Quorlex scanner;
        scanner.startExtraction();
        const Pass pass = runPass(&scanner);
        QCOMPARE(pass.out, (QStringList{ruler(), u"No attachment to analyze"_s}));
        QVERIFY(scanner.timer().isActive());
        QVERIFY(scanner.timer().isSingleShot());
        QCOMPARE(scanner.timer().interval(), minutes * 60000);
    }

    void selection_data()
    {
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<bool>("selected");

        QTest::addRow("attachment") << QStringList{u"Content-Disposition: attachment"_s} << true;
        QTest::addRow("ATTACHMENT, any case") << QStringList{u"CONTENT-DISPOSITION: ATTACHMENT"_s} << true;
        QTest::addRow("filename, any case") << QStringList{u"Content-Type: application/pdf; FileName=a.pdf"_s}
                                            << true;
        QTest::addRow("inline only") << QStringList{u"Content-Disposition: inline"_s} << false;
        // A file name alone selects a part, but not when it stands in an inline header: that is
        // how logos in a message body stay out. The next row shows that the exclusion covers the
        // header and not the part, since a second header containing "attachment" still selects it.
        QTest::addRow("inline with its filename")
            << QStringList{u"Content-Disposition: inline; filename=\"logo.png\""_s} << false;
        QTest::addRow("inline with its filename, and another header naming an attachment")
            << QStringList{u"Content-Disposition: inline; filename=\"logo.png\""_s, u"X-Attachment-Id: 7"_s}
            << true;
        QTest::addRow("unrelated headers") << QStringList{u"Content-Type: text/plain"_s, u"Subject: hi"_s}
                                           << false;
        QTest::addRow("no header") << QStringList() << false;
    }

    void selection()
    {
        QFETCH(QStringList, headers);
        QFETCH(bool, selected);

        const qint64 part = m_store->addPart(u"a.txt"_s, "a", headers);
        QVERIFY2(part > 0, qPrintable(m_store->errorString()));
        auto connection = connect();
        // With nothing to scan the result is a null pointer and not an array of zero rows, so
        // callers must test the pointer before asking for its size.
        const std::shared_ptr<StructuredArray> rows = m_scanner->attachmentsToScan(connection.get());
        QCOMPARE(bool(rows), selected);
        if (selected) {
            QCOMPARE(rows->rowSize(), 1);
            bool ok = false;
            // Cells are addressed by column, then row. Column 0 holds the oid of the content and
            // column 1 the file name; the part's own id is not what column 0 gives.
            QCOMPARE(rows->at(0, 0)->toLong(&ok, 10), long(m_store->contentOf(part)));
            QVERIFY(ok);
            QCOMPARE(rows->at(1, 0)->toStr(-1), u"a.txt"_s);
        }
        connection->close();
    }

    void forceSelectsPartsThatHaveText()
    {
        const qint64 done = m_store->addPart(u"done.txt"_s, "done", {attachment});
        const qint64 todo = m_store->addPart(u"todo.txt"_s, "todo", {attachment});
        // A part counts as done as soon as its text is not NULL, whatever the text says. That is
        // why noExtractorStoresTheErrorOnce() can expect a stored error to keep a part from being
        // offered again.
        QVERIFY(m_store->setText(done, u"already extracted"_s));
        auto connection = connect();

        std::shared_ptr<StructuredArray> rows = m_scanner->attachmentsToScan(connection.get());
        QVERIFY(rows);
        QCOMPARE(rows->rowSize(), 1);
        QCOMPARE(rows->at(1, 0)->toStr(-1), u"todo.txt"_s);

        // The same scanner and the same session are used again: the flag is read at each
        // selection, so a change takes effect without a new Quorlex.
        QuorlexConfig::getInstance()->setForceAll(true);
        rows = m_scanner->attachmentsToScan(connection.get());
        QVERIFY(rows);
        QCOMPARE(rows->rowSize(), 2);
        connection->close();
        Q_UNUSED(todo);
    }

    void nullConnectionsAreRefused()
    {
        // Details have the form "signature -> reason". Console messages repeat them after the file
        // name, so other tests in this class depend on the same spelling.
        const QString undefined = u"Undefined SQL connection"_s;
        try {
            m_scanner->attachmentsToScan(nullptr);
            // Reached only when the call did not throw. QFAIL returns from the test function, so
            // the calls further down are then not tried.
            QFAIL("no exception");
        } catch (Exception &e) {
            QCOMPARE(e.detail(), u"StructuredArray Quorlex::attachmentsToScan(PgConnection*) -> "_s + undefined);
        }
        try {
            m_scanner->extractText(nullptr, 12);
            QFAIL("no exception");
        } catch (Exception &e) {
            QCOMPARE(e.detail(), u"void Quorlex::extractText(PgConnection*, long) -> "_s + undefined);
        }
        try {
            m_scanner->updatePartText(nullptr, 12, u"x"_s);
            QFAIL("no exception");
        } catch (Exception &e) {
            // Unlike the other two, this message includes the value of the identifier it was
            // called with, here 12.
            QCOMPARE(e.detail(), u"int Quorlex::updatePartText(PgConnection*, long=12, const QString&) -> "_s + undefined);
        }
    }

    // What a search finds: the metadata block between two rulers, with the
    // fixture's own title, author or the like on lines of their own, then
    // the text.
    void storedLayout_data()
    {
        // Each row gives the attachment, then lines that must occur whole in the metadata block,
        // then phrases that must occur in the text after it. The metadata lines are exact to the
        // last dot, so a change in the padding of labels fails here.
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("metadata");
        QTest::addColumn<QStringList>("words");

        QTest::addRow("plain text") << u"notes.txt"_s << QByteArray("first line\nsecond line\n")
                                    << QStringList{u"Line Count ............................. 2"_s} << QStringList{u"first line"_s, u"second line"_s};
        QTest::addRow("PDF with title and author")
            << u"report.pdf"_s << fixture(u"document.pdf"_s)
            << QStringList{u"Title .................................. Annual Orchard Census"_s, u"Author ................................. Grace Hopper"_s}
            << QStringList{u"The orchard holds ninety pear trees."_s};
        // An image without text still gets a stored value made of its metadata alone, so it can be
        // found and is not offered again. The empty word list means that nothing is asked of the
        // text after the block.
        QTest::addRow("image with metadata and no text")
            << u"photo.jpg"_s << fixture(u"photo.jpg"_s)
            << QStringList{u"Artist ................................. Dorothea Lange"_s, u"Description ............................ Migrant camp at noon"_s, u"Model .................................. FixtureCam"_s}
            << QStringList{};
        QTest::addRow("HTML") << u"page.html"_s << fixture(u"document.html"_s)
                              << QStringList{u"Title .................................. Quarterly Lighthouse Report"_s, u"Author ................................. Ada Lovelace"_s}
                              << QStringList{u"The lighthouse keeper counted seventeen herons near the harbour."_s};
        // The plain-text plugin joins lines with blanks: the line itself must come through untouched.
        QTest::addRow("quotes, backslashes and placeholders")
            << u"tricky.txt"_s << QByteArray("it's a \\ back'slash %1 %2 \"q\" '); DROP TABLE t_part; --\n")
            << QStringList{u"Line Count ............................. 1"_s}
            << QStringList{u"it's a \\ back'slash %1 %2 \"q\" '); DROP TABLE t_part; --"_s};
    }

    // Takes the stored value apart the way it was put together: opening ruler, metadata lines,
    // closing ruler, text. Metadata is looked for only inside the block and words only after it,
    // so a title that had slipped into the wrong half would not pass.
    void storedLayout()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, metadata);
        QFETCH(QStringList, words);
        QVERIFY2(!content.isEmpty(), "missing fixture");

        const qint64 part = m_store->addPart(fileName, content, {attachment});
        QVERIFY(part > 0);
        const Pass pass = runPass();
        QCOMPARE(pass.err, QStringList());
        QCOMPARE(pass.out,
                 (QStringList{ruler(), u"Number of attachments to process: 1"_s,
                              u"Extracting attachment: "_s + fileName}));

        const std::optional<QString> stored = m_store->text(part);
        QVERIFY(stored.has_value());
        QString text = *stored;
        if (!metadata.isEmpty()) {
            QVERIFY2(text.startsWith(ruler() + u'\n'), qPrintable(text));
            // The search starts at index 80, the line feed that ends the opening ruler, so that
            // ruler cannot be taken for the closing one. With a block of 42 characters, the block
            // starts at 81 and close is 123.
            const qsizetype close = text.indexOf(u'\n' + ruler() + u'\n', ruler().size());
            QVERIFY2(close > 0, qPrintable(text));
            const QStringList block = text.mid(ruler().size() + 1, close - ruler().size() - 1).split(u'\n');
            for (const QString &line : std::as_const(metadata)) {
                QVERIFY2(block.contains(line), qPrintable(line + u" missing in:\n"_s + block.join(u'\n')));
            }
            // Skips the line feed before the closing ruler, its 80 signs and the line feed after
            // it. With close at 123 the text starts at 123 + 80 + 2 = 205.
            text = text.mid(close + ruler().size() + 2);
        } else {
            QVERIFY2(!text.contains(ruler()), qPrintable(text));
        }
        for (const QString &word : std::as_const(words)) {
            QVERIFY2(text.contains(word), qPrintable(word + u" missing in:\n"_s + text));
        }

        // Done parts are not offered again.
        QCOMPARE(runPass().out, (QStringList{ruler(), u"No attachment to analyze"_s}));
    }

    void largeAttachmentStoresTheSameText_data()
    {
        QTest::addColumn<qsizetype>("size");
        // The rows sit on the edge of a read only while this equals the slice the scanner reads,
        // so the two have to change together. The last row is 2621447 bytes: two full slices and a
        // partial one.
        constexpr qsizetype slice = 1024 * 1024;
        QTest::addRow("one byte short of a read slice") << slice - 1;
        QTest::addRow("one read slice") << slice;
        QTest::addRow("one byte past a read slice") << slice + 1;
        QTest::addRow("two slices and a half") << slice * 5 / 2 + 7;
    }

    // Read slice by slice into the worker's file, the text is the one the
    // whole attachment in memory gives.
    void largeAttachmentStoresTheSameText()
    {
        QFETCH(qsizetype, size);
        QByteArray content;
        // The accented letters take two bytes each in UTF-8, so the end of a slice can fall inside
        // a character. Numbered lines make a slice that is lost, repeated or out of order change
        // the text.
        for (int line = 0; content.size() < size; ++line) {
            content += "ligne " + QByteArray::number(line) + " : les élèves étudient la forêt en été\n";
        }
        // The cut may leave half a character at the end. The comparison still holds, because both
        // extractions get the same bytes.
        content.truncate(size);
        const qint64 part = m_store->addPart(u"big.txt"_s, content, {attachment});
        QVERIFY(part > 0);
        // Counted after the part is added, since its content is a large object too. What remains
        // to be seen is whether the pass leaves one more.
        const QString objectsBefore = largeObjects();
        const Pass pass = runPass();
        QCOMPARE(pass.err, QStringList());

        // The reference is made from the same bytes by the same scanner's extractor, but handed
        // over in memory. Its result goes through storedText(), as the stored value has the layout
        // with the metadata block and not the bare text.
        const ExtractingResult whole = m_scanner->textExtractor()->extractFromBuffer(content, u"quorlex.txt"_s, true);
        QVERIFY2(whole.success, qPrintable(whole.error));
        const std::optional<QString> stored = m_store->text(part);
        QVERIFY(stored.has_value());
        // Sizes first: a text cut short then shows as two numbers. The contents are compared with
        // QVERIFY, which does not print megabytes of text on failure.
        QCOMPARE(stored->size(), storedText(whole).size());
        QVERIFY(*stored == storedText(whole));
        // A text staged in a large object on its way leaves none behind.
        QCOMPARE(largeObjects(), objectsBefore);
    }

    void noExtractorStoresTheErrorOnce()
    {
        // Bytes that look like no known format, yet are the same on each run: the formula starts
        // with 13, 151, 38 and repeats after 251 bytes. The content must stay one that no plugin
        // takes, or the test loses its subject.
        QByteArray noise(4096, '\0');
        for (int i = 0; i < noise.size(); ++i) {
            noise[i] = char((i * 7919 + 13) % 251);
        }
        const qint64 part = m_store->addPart(u"noise.bin"_s, noise, {attachment});
        const Pass pass = runPass();
        QCOMPARE(pass.err.size(), 1);
        QVERIFY2(pass.err.first().startsWith(
                     u"Failed to extract from file [noise.bin]: void Quorlex::extractText(PgConnection*, long) -> "
                     "Aucun extracteur pour le type "_s),
                 qPrintable(pass.err.first()));
        const std::optional<QString> stored = m_store->text(part);
        QVERIFY(stored.has_value());
        QVERIFY(stored->startsWith(u"Aucun extracteur pour le type "_s));
        // The console message has the file name and the signature in front, while the part gets
        // only the extractor's own words. The end of the one must be the whole of the other.
        QVERIFY(pass.err.first().endsWith(*stored));

        QCOMPARE(runPass().out, (QStringList{ruler(), u"No attachment to analyze"_s}));
    }

    void missingObjectIsRolledBackAndRetried()
    {
        // No large object has this oid, so the part points at content that cannot be read. Unlike
        // a type without an extractor, this leaves the text NULL, and the second round therefore
        // reports the very same failure.
        const qint64 gone = m_store->addPartWithContent(u"gone.pdf"_s, 987654321, {attachment});
        const qint64 good = m_store->addPart(u"good.txt"_s, "still extracted\n", {attachment});
        const QString failure = u"Failed to extract from file [gone.pdf]: void Quorlex::extractText(PgConnection*, "
                                "long) -> No data recorded in BLOB 987654321"_s;
        for (int round = 0; round < 2; ++round) {
            const Pass pass = runPass();
            QCOMPARE(pass.err, QStringList{failure});
            // A NULL text and a query that failed both come back as nullopt; ok tells them apart.
            // Without it, the check for "nothing stored" would also pass when the store could not
            // be read.
            bool ok = false;
            QCOMPARE(m_store->text(gone, &ok), std::nullopt);
            QVERIFY(ok);
        }
        // The failing part is the first one added, so this also shows that its failure does not
        // end the pass or undo the work on the other.
        QVERIFY(m_store->text(good).value_or(QString()).contains(u"still extracted"_s));
    }

    void unconvertibleContentIsSkipped()
    {
        // The part has no content oid at all, where the test above has one that leads nowhere. The
        // failure comes earlier, when the cell is turned into a number, which is why the message
        // differs and has no file name.
        const qint64 nothing = m_store->addPartWithContent(u"nothing.txt"_s, std::nullopt, {attachment});
        const qint64 good = m_store->addPart(u"good.txt"_s, "after the bad row\n", {attachment});
        const Pass pass = runPass();
        QCOMPARE(pass.err.size(), 1);
        QVERIFY2(pass.err.first().startsWith(u"Failed to convert shared_ptr<Value> ["_s), qPrintable(pass.err.first()));
        QVERIFY(pass.err.first().endsWith(u"] to a long integer"_s));
        // The name is printed before the oid is converted, so even the row that fails is
        // announced.
        QVERIFY(pass.out.contains(u"Extracting attachment: nothing.txt"_s));
        QVERIFY(pass.out.contains(u"Extracting attachment: good.txt"_s));
        QCOMPARE(m_store->text(nothing), std::nullopt);
        QVERIFY(m_store->text(good).value_or(QString()).contains(u"after the bad row"_s));
    }

    void partsSharingContentGetTheSameText()
    {
        const qint64 first = m_store->addPart(u"shared.txt"_s, "shared body\n", {attachment});
        // Both parts refer to one large object. The second must end with the same text and not be
        // left NULL because its content was already dealt with in this pass.
        const qint64 second = m_store->addPartWithContent(u"copy.txt"_s, m_store->contentOf(first), {attachment});
        // Each selected part is reported, the second one too.
        const Pass pass = runPass();
        QCOMPARE(pass.out, (QStringList{ruler(), u"Number of attachments to process: 2"_s,
                                        u"Extracting attachment: shared.txt"_s, u"Extracting attachment: copy.txt"_s}));
        QCOMPARE(pass.err, QStringList());
        const std::optional<QString> a = m_store->text(first);
        QVERIFY(a.has_value());
        QVERIFY(a->contains(u"shared body"_s));
        QCOMPARE(m_store->text(second), a);
    }

    // The text goes to the parts the pass selected, by c_id: another part
    // on the same content that is no attachment (an inline image's twin)
    // keeps its NULL text.
    void onlySelectedPartsGetTheText()
    {
        const qint64 selected = m_store->addPart(u"shared.txt"_s, "shared body\n", {attachment});
        const qint64 inlined = m_store->addPartWithContent(u"inline.txt"_s, m_store->contentOf(selected),
                                                           {u"Content-Disposition: inline"_s});
        const Pass pass = runPass();
        QCOMPARE(pass.err, QStringList());
        QVERIFY(m_store->text(selected).value_or(QString()).contains(u"shared body"_s));
        bool ok = false;
        QCOMPARE(m_store->text(inlined, &ok), std::nullopt);
        QVERIFY(ok);
    }

    // File names come from senders: a control character must not forge a
    // console line, nor an invisible format character (Unicode Cf: a
    // right-to-left override, isolates, a zero-width space, a tag character
    // beyond the BMP) reorder one.
    void fileNamesCannotForgeConsoleLines_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");

        // Line feed, carriage return and escape each become one blank, which gives the two blanks
        // before "[2J". What is left of the sequence is harmless as plain characters and stays
        // visible.
        QTest::addRow("line feed, carriage return, escape")
            << u"evil\n[01/01/2026 00:00:00] forged line\r\x1b[2J.txt"_s
            << u"Extracting attachment: evil [01/01/2026 00:00:00] forged line  [2J.txt"_s;
        // One blank replaces one character, not one UTF-16 unit: the tag character takes two units
        // but leaves a single blank before ".txt", while the isolate's end and the zero-width
        // space next to each other leave two.
        QTest::addRow("format characters")
            << u"invoice\u202Efdp.exe\u2066x\u2069\u200By"_s + QString::fromUcs4(U"\U000E0041") + u".txt"_s
            << u"Extracting attachment: invoice fdp.exe x  y .txt"_s;
        // A sender's name of 64 KiB is cut on the console, never inside a character.
        QTest::addRow("64 KiB name") << QString(64 * 1024, u'n') + u".txt"_s << u"Extracting attachment: "_s + QString(256, u'n') + u"…"_s;
        // The limit is 256 UTF-16 units. After 255 letters the next character needs two units, so
        // a cut at 256 would keep half a pair; the name ends at 255 instead.
        QTest::addRow("cut before a pair") << QString(255, u'n') + QString::fromUcs4(U"\U0001F600").repeated(100)
                                           << u"Extracting attachment: "_s + QString(255, u'n') + u"…"_s;
    }

    void fileNamesCannotForgeConsoleLines()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);

        const qint64 part = m_store->addPart(name, "x", {attachment});
        ConsoleCapture capture;
        QMetaObject::invokeMethod(m_scanner.get(), "onTimeout", Qt::DirectConnection);
        // The raw output is split here instead of using runPass(), because the number of physical
        // lines is the point. A pass on one part prints three: the ruler, the count and the name.
        // A line feed let through from the name would make a fourth.
        const QStringList out = capture.out().split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(out.size(), 3);
        QVERIFY2(out.at(2).endsWith(shown), qPrintable(out.at(2)));
        QVERIFY(m_store->text(part).has_value());
    }

    // The attachment's name reaches the type detection, and a name that
    // tells nothing costs no text: a legacy Excel file typed by content is a
    // bare OLE2 file, whose streams say which Office plugin reads it; Office
    // files that are zip archives are read by their own plugins, named or not.
    void attachmentExtensionGuidesDetection_data()
    {
        // The same fixture bytes are stored under different names, so a difference between rows
        // can come only from the name. The unusable extensions have a blank inside, as in "do cx".
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("missing");

        const QStringList figures{u"Quince"_s, u"Apricot"_s};
        QTest::addRow("DOCX named .docx") << u"zip-only.docx"_s << u"Quarterly report.docx"_s
                                          << QStringList{u"lagoon islands"_s} << QStringList{};
        QTest::addRow("XLSX named .XLSX") << u"zip-only.xlsx"_s << u"figures.XLSX"_s << QStringList{u"Mandolin"_s}
                                          << QStringList{};
        QTest::addRow("DOCX without extension") << u"zip-only.docx"_s << u"report"_s
                                                << QStringList{u"lagoon islands"_s} << QStringList{};
        QTest::addRow("DOCX with an unusable extension")
            << u"zip-only.docx"_s << u"report.do cx"_s << QStringList{u"lagoon islands"_s} << QStringList{};
        QTest::addRow("XLS named .xls") << u"spreadsheet.xls"_s << u"budget.xls"_s << figures << QStringList{};
        QTest::addRow("XLS without extension") << u"spreadsheet.xls"_s << u"budget"_s << figures << QStringList{};
        QTest::addRow("XLS with an unusable extension")
            << u"spreadsheet.xls"_s << u"budget.x ls"_s << figures << QStringList{};
    }

    void attachmentExtensionGuidesDetection()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QString, fileName);
        QFETCH(QStringList, words);
        QFETCH(QStringList, missing);

        const QByteArray content = fixture(fixtureName);
        QVERIFY2(!content.isEmpty(), "missing fixture");
        const qint64 part = m_store->addPart(fileName, content, {attachment});
        const Pass pass = runPass();
        QCOMPARE(pass.err, QStringList());
        const std::optional<QString> stored = m_store->text(part);
        QVERIFY(stored.has_value());
        // Runs of white space become single blanks, so a phrase is found even where the extractor
        // breaks the line or separates cells in its own way.
        const QString text = stored->simplified();
        for (const QString &word : std::as_const(words)) {
            QVERIFY2(text.contains(word), qPrintable(word + u" missing in: "_s + text));
        }
        for (const QString &word : std::as_const(missing)) {
            QVERIFY2(!text.contains(word), qPrintable(word + u" found in: "_s + text));
        }
    }

    void missingWorkerLeavesThePartForLater()
    {
        const qint64 part = m_store->addPart(u"later.txt"_s, "extract me later", {attachment});
        // The checks below return from the function when they fail, so the worker's path is put
        // back by a guard and not by a last line. Otherwise one failure here would leave later
        // scanners without a worker.
        const QByteArray worker = qgetenv("QUORLEX_EXTRACTOR");
        qputenv("QUORLEX_EXTRACTOR", "/nonexistent/quorlex-extractor");
        const auto restore = qScopeGuard([&] { qputenv("QUORLEX_EXTRACTOR", worker); });
        Quorlex scanner; // a fresh extractor, with no worker started yet
        // Never counted against the attachment: however many passes, it waits for the mended installation.
        for (int round = 0; round < 4; ++round) {
            // Four rounds go one beyond the three after which hostFaultStoredAfterThreeInARow()
            // finds a fault stored. A missing worker must not end that way, so the text is still
            // NULL after the fourth.
            const Pass pass = runPass(&scanner);
            QCOMPARE(pass.err.size(), 1);
            QVERIFY2(pass.err.first().startsWith(u"Failed to extract from file [later.txt]: void "
                                                 "Quorlex::extractText(PgConnection*, long) -> "_s),
                     qPrintable(pass.err.first()));
            bool ok = false;
            QCOMPARE(m_store->text(part, &ok), std::nullopt);
            QVERIFY(ok);
        }
    }

    // A claim held by another session (another worker or instance) makes
    // the pass leave that attachment silently; the next pass takes it.
    void claimedElsewhereWaitsForTheNextPass()
    {
        const qint64 claimed = m_store->addPart(u"claimed.txt"_s, "claimed elsewhere\n", {attachment});
        const qint64 free = m_store->addPart(u"free.txt"_s, "free to take\n", {attachment});
        auto other = connect();
        // The keys come from AttachmentClaim itself, so the lock taken here is the one the scanner
        // will try for this content. They are made from the content's oid, not from the part's id.
        const PgParameters keys{QString::number(AttachmentClaim::keySpace),
                                QString::number(AttachmentClaim::objectKey(long(m_store->contentOf(claimed))))};
        // An advisory lock of this kind belongs to the session and not to a transaction. It lasts
        // until the unlock below or until the session ends, so it spans the whole first pass.
        other->readSql(u"SELECT pg_advisory_lock($1::int4, $2::int4)"_s, keys);

        Pass pass = runPass();
        QCOMPARE(pass.err, QStringList());
        // The count includes the claimed part, as it was selected, but its name is not printed:
        // the claim is tried before the attachment is announced.
        QCOMPARE(pass.out, (QStringList{ruler(), u"Number of attachments to process: 2"_s,
                                        u"Extracting attachment: free.txt"_s}));
        QCOMPARE(m_store->text(claimed), std::nullopt);
        QVERIFY(m_store->text(free).has_value());

        other->readSql(u"SELECT pg_advisory_unlock($1::int4, $2::int4)"_s, keys);
        pass = runPass();
        // Only one part is left this time, because free.txt got its text in the first pass.
        QCOMPARE(pass.out, (QStringList{ruler(), u"Number of attachments to process: 1"_s,
                                        u"Extracting attachment: claimed.txt"_s}));
        QVERIFY(m_store->text(claimed).value_or(QString()).contains(u"claimed elsewhere"_s));
        other->close();
    }

    // A text stored by someone else since the selection stays, unless
    // everything is to be done again.
    void storedMeanwhileIsKept_data()
    {
        QTest::addColumn<bool>("force");
        QTest::addRow("kept") << false;
        QTest::addRow("replaced under forceAll") << true;
    }

    void storedMeanwhileIsKept()
    {
        QFETCH(bool, force);
        const qint64 part = m_store->addPart(u"a.txt"_s, "a", {attachment});
        // Stands in for the text another session stores between the selection and the store step.
        // updatePartText() is then called directly, since a full pass would not select this part
        // unless forceAll is set.
        QVERIFY(m_store->setText(part, u"stored meanwhile"_s));
        QuorlexConfig::getInstance()->setForceAll(force);
        auto connection = connect();
        // The result is the number of parts updated: 0 when the condition on a NULL text kept the
        // other text, 1 when forceAll lifted it. The function takes the content's oid.
        QCOMPARE(m_scanner->updatePartText(connection.get(), long(m_store->contentOf(part)), u"ours"_s), force ? 1 : 0);
        QCOMPARE(m_store->text(part), std::optional<QString>(force ? u"ours"_s : u"stored meanwhile"_s));
        connection->close();
    }

    // A part the mail server keeps locked fails after the lock timeout (the
    // store tried again a few times), instead of stalling the pass; the
    // others are stored.
    void lockedRowFailsOnlyThatAttachment()
    {
        const qint64 locked = m_store->addPart(u"locked.txt"_s, "locked row\n", {attachment});
        const qint64 free = m_store->addPart(u"free.txt"_s, "free row\n", {attachment});
        auto mailServer = connect();
        mailServer->exec(u"SET lock_timeout = 0"_s);
        mailServer->startTransaction(SqlEnums::ReadCommitted);
        // The row stays locked until the commit below. runPass() blocks this thread, so the lock
        // cannot go away during the pass and each attempt at storing runs into its timeout. The
        // test therefore takes several times 5 s.
        mailServer->readSql(u"SELECT c_id FROM t_part WHERE c_id = $1 FOR UPDATE"_s, {QString::number(locked)});

        const Pass pass = runPass();
        // The server's message may run over several lines; it is still one report.
        const QString err = pass.err.join(u'\n');
        QVERIFY2(err.startsWith(u"Failed to extract from file [locked.txt]: "_s), qPrintable(err));
        QVERIFY2(err.count(u"Failed to extract from file"_s) == 1, qPrintable(err));
        QVERIFY2(err.contains(u"lock timeout"_s), qPrintable(err));
        QCOMPARE(m_store->text(locked), std::nullopt);
        // The other part is stored in the same pass, while the lock is still held: the wait is
        // bounded and costs only the locked part.
        QVERIFY(m_store->text(free).has_value());

        mailServer->commit();
        mailServer->close();
        QCOMPARE(runPass().err, QStringList());
        QVERIFY(m_store->text(locked).has_value());
    }

    // A fault of the machine that keeps striking one attachment is likelier
    // the attachment's: the third time in a row its error is stored. A
    // success in between starts the count again.
    void hostFaultStoredAfterThreeInARow()
    {
        const qint64 part = m_store->addPart(u"again.txt"_s, "extract me again", {attachment});
        const QByteArray temporary = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", temporary); });
        const QString fault = u"Failed to extract from file [again.txt]: void Quorlex::extractText(PgConnection*, long) -> "
                              "Impossible de créer un dossier temporaire"_s;
        // The count of faults is kept by the scanner, so the passes of this test must share one,
        // and a new one starts without counts from other tests.
        Quorlex scanner;
        // Runs a pass with or without a usable temporary folder. The folder named in the failing
        // case is never created, so the extractor cannot make its working directory there: a fault
        // that has nothing to do with the attachment.
        const auto pass = [&](bool temporaryFolder) {
            if (temporaryFolder) {
                qputenv("TMPDIR", temporary);
            } else {
                qputenv("TMPDIR", QFile::encodeName(m_dir.filePath(u"no-such-folder"_s)));
            }
            return runPass(&scanner);
        };

        for (int round = 1; round <= 2; ++round) {
            const Pass failed = pass(false);
            QCOMPARE(failed.err, QStringList{fault + u" (a fault of this machine, %1 in a row: left for a later pass; "
                                                     "stored at 3)"_s.arg(round)});
            QCOMPARE(m_store->text(part), std::nullopt);
        }
        const Pass third = pass(false);
        // At the third fault the message loses its remark about a later pass, and the extractor's
        // words are stored without the signature in front.
        QCOMPARE(third.err, QStringList{fault});
        QCOMPARE(m_store->text(part), std::optional<QString>(u"Impossible de créer un dossier temporaire"_s));

        // Counted per attachment and in a row only.
        QVERIFY(m_store->setText(part, std::nullopt));
        // Setting the text back to NULL puts the part on offer again. Storing the error has ended
        // the series, so the count starts at 1 and not at 4.
        QVERIFY(pass(false).err.first().endsWith(u"1 in a row: left for a later pass; stored at 3)"_s));
        QVERIFY(pass(true).err.isEmpty());
        QVERIFY(m_store->text(part).value_or(QString()).contains(u"extract me again"_s));
        QVERIFY(m_store->setText(part, std::nullopt));
        // The fault before the success was number 1. A count that survived the success would now
        // say 2.
        QVERIFY(pass(false).err.first().endsWith(u"1 in a row: left for a later pass; stored at 3)"_s));
    }

    // A fault of the machine is counted per content object: two parts
    // failing in turn each reach the count of three on their own.
    void hostFaultsCountedPerAttachment()
    {
        const qint64 first = m_store->addPart(u"first.txt"_s, "first attachment", {attachment});
        const qint64 second = m_store->addPart(u"second.txt"_s, "second attachment", {attachment});
        const QByteArray temporary = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", temporary); });
        qputenv("TMPDIR", QFile::encodeName(m_dir.filePath(u"no-such-folder"_s)));
        const QString fault = u"Failed to extract from file [%1]: void Quorlex::extractText(PgConnection*, long) -> "
                              "Impossible de créer un dossier temporaire"_s;
        Quorlex scanner;
        // With one count for the whole scanner, the first pass would say 1 and 2 and the second
        // would already reach 3. With a count that restarts whenever another attachment fails,
        // neither part would get past 1. Expected is 1 and 1, then 2 and 2.
        for (int round = 1; round <= 2; ++round) {
            const QString count = u" (a fault of this machine, %1 in a row: left for a later pass; stored at 3)"_s.arg(round);
            const Pass pass = runPass(&scanner);
            QCOMPARE(pass.err, (QStringList{fault.arg(u"first.txt"_s) + count, fault.arg(u"second.txt"_s) + count}));
            QCOMPARE(m_store->text(first), std::nullopt);
            QCOMPARE(m_store->text(second), std::nullopt);
        }
        const Pass third = runPass(&scanner);
        // Both parts reach three in the same pass, and each gets the error stored as its own text.
        QCOMPARE(third.err, (QStringList{fault.arg(u"first.txt"_s), fault.arg(u"second.txt"_s)}));
        for (const qint64 part : {first, second}) {
            QCOMPARE(m_store->text(part), std::optional<QString>(u"Impossible de créer un dossier temporaire"_s));
        }
    }

    // The store step, refused by the database with a chosen SQLSTATE (a
    // trigger raises it for texts that ask for it).
    void storeRefusals_data()
    {
        // The two flags describe the expected course. With retriedWithQuestionMarks the store is
        // first tried again with replaced characters; with permanent a notice is stored in place
        // of the text, so the part is done. With neither, nothing is stored and the part waits.
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("retriedWithQuestionMarks");
        QTest::addColumn<bool>("permanent");

        QTest::addRow("a character the encoding cannot hold") << u"22P05"_s << true << true;
        QTest::addRow("an invalid character") << u"22021"_s << true << true;
        QTest::addRow("beyond the server's limits") << u"54000"_s << false << true;
        QTest::addRow("a serialization failure") << u"40001"_s << false << false;
        QTest::addRow("a check") << u"23514"_s << false << false;
    }

    void storeRefusals()
    {
        QFETCH(QString, state);
        QFETCH(bool, retriedWithQuestionMarks);
        QFETCH(bool, permanent);

        // The text itself says which error to raise: in "refuse with 22P05" the five characters
        // after the words become the SQLSTATE. The trigger fires on updates only, so adding the
        // part is not affected. A second try with question marks still contains the words and is
        // refused again, while the notice stored at the end does not contain them and gets
        // through.
        QVERIFY2(m_server.psql(u"CREATE FUNCTION refuse_text() RETURNS trigger LANGUAGE plpgsql AS $$\n"
                               "BEGIN\n"
                               "  IF NEW.c_text LIKE '%refuse with _____%' THEN\n"
                               "    RAISE EXCEPTION 'refused for the test' USING ERRCODE = substring(NEW.c_text FROM "
                               "'refuse with (.....)');\n"
                               "  END IF;\n"
                               "  RETURN NEW;\n"
                               "END $$;\n"
                               "CREATE TRIGGER refuse_text BEFORE UPDATE ON t_part FOR EACH ROW EXECUTE FUNCTION "
                               "refuse_text();"_s,
                               database),
                 qPrintable(m_server.errorString()));
        // The drop can be asked for twice, in the middle of the test and by the guard at its end.
        // The flag keeps the second call from dropping what is already gone, and tells the test
        // whether the drop worked.
        bool dropped = false;
        const auto drop = [&] {
            if (!dropped) {
                dropped = m_server.psql(u"DROP TRIGGER refuse_text ON t_part; DROP FUNCTION refuse_text();"_s, database);
            }
        };
        // Without the guard, a check failing early would leave the trigger in place, and CREATE
        // FUNCTION would then fail in the next row because the function exists.
        const auto cleanUp = qScopeGuard(drop);

        const qint64 part = m_store->addPart(u"refused.txt"_s, "refuse with " + state.toLatin1() + "\n", {attachment});
        const QString blob = QString::number(m_store->contentOf(part));
        const Pass pass = runPass();
        QCOMPARE(pass.out, (QStringList{ruler(), u"Number of attachments to process: 1"_s,
                                        u"Extracting attachment: refused.txt"_s}));
        if (permanent) {
            const QString notice = u"Texte extrait impossible à enregistrer dans la base (SQLSTATE %1)"_s.arg(state);
            QStringList expected;
            // For the two character errors two messages are expected in this order: first the try
            // with question marks, then, as the trigger refuses that too, the notice. For 54000
            // only the second appears, since other characters would not make a text smaller.
            if (retriedWithQuestionMarks) {
                expected << u"The database refused the text of BLOB %1 (SQLSTATE %2): the characters it cannot hold "
                            "are stored as \"?\""_s.arg(blob, state);
            }
            expected << u"The database refused the text of BLOB %1 (SQLSTATE %2); stored instead: %3"_s.arg(blob, state,
                                                                                                          notice);
            QCOMPARE(pass.err, expected);
            QCOMPARE(m_store->text(part), std::optional<QString>(notice));
            // Done: not offered again.
            QCOMPARE(runPass().out, (QStringList{ruler(), u"No attachment to analyze"_s}));
        } else {
            // Nothing stored: the part waits for a pass that can store it.
            const QString err = pass.err.join(u'\n');
            QVERIFY2(err.startsWith(u"Failed to extract from file [refused.txt]: "_s), qPrintable(err));
            QVERIFY2(err.contains(u"refused for the test"_s), qPrintable(err));
            QCOMPARE(err.count(u"Failed to extract from file"_s), 1);
            QVERIFY2(!err.contains(u"The database refused"_s), qPrintable(err));
            bool ok = false;
            QCOMPARE(m_store->text(part, &ok), std::nullopt);
            QVERIFY(ok);
            // With the trigger gone, the same part goes through unchanged. Its stored text still
            // contains "refuse with" and the state, which shows that the real text was stored and
            // not a notice.
            drop();
            QVERIFY(dropped);
            QCOMPARE(runPass().err, QStringList());
            QVERIFY(m_store->text(part).value_or(QString()).contains(u"refuse with "_s + state));
        }
    }

    // Large-object identifiers are unsigned 32-bit oids; the claim's second
    // key is the same 32 bits as a signed int4. Keys and the pg_locks query
    // of the operators' guide are written out here as the guide gives them.
    void claimsOnLargeIdentifiers_data()
    {
        QTest::addColumn<qint64>("oid");
        QTest::addColumn<qint64>("key");

        QTest::addRow("2^31 - 1") << qint64(2147483647) << qint64(2147483647);
        QTest::addRow("2^31") << qint64(2147483648) << qint64(-2147483648);
        // Above 2^31 - 1 the key is the oid minus 2^32: 3000000000 - 4294967296 = -1294967296. The
        // rows on both sides of 2^31 show where the sign changes.
        QTest::addRow("3000000000") << qint64(3000000000) << qint64(-1294967296);
        QTest::addRow("2^32 - 2") << qint64(4294967294) << qint64(-2);
    }

    void claimsOnLargeIdentifiers()
    {
        QFETCH(qint64, oid);
        QFETCH(qint64, key);

        // lo_from_bytea fails when the oid is taken, so an object left from before is removed
        // first; the FROM clause makes lo_unlink run only if there is one. The last statement
        // hands the object to the scanner's role, which has to read it.
        QVERIFY2(m_server.psql(u"SELECT lo_unlink(%1) FROM pg_largeobject_metadata WHERE oid = %1;\n"
                               "SELECT lo_from_bytea(%1, convert_to('claimed by its high oid', 'UTF8'));\n"
                               "ALTER LARGE OBJECT %1 OWNER TO %2;"_s.arg(oid).arg(role),
                               database),
                 qPrintable(m_server.errorString()));
        const qint64 part = m_store->addPartWithContent(u"high.txt"_s, oid, {attachment});
        QVERIFY(part > 0);

        // Held by another session: the pass leaves it.
        auto other = connect();
        const PgParameters keys{u"1364347992"_s, QString::number(key)};
        other->readSql(u"SELECT pg_advisory_lock($1::int4, $2::int4)"_s, keys);
        QCOMPARE(runPass().out, (QStringList{ruler(), u"Number of attachments to process: 1"_s}));
        QCOMPARE(m_store->text(part), std::nullopt);
        // Released before the second half, as the claim taken there on another session would
        // otherwise not be held.
        other->readSql(u"SELECT pg_advisory_unlock($1::int4, $2::int4)"_s, keys);

        // Held by this one: the others see it under the object's own oid.
        auto own = connect();
        {
            // The inner braces end the claim before the connection it was made on is closed.
            const AttachmentClaim claim(*own, long(oid));
            QVERIFY(claim.held());
            QString seen;
            QVERIFY(m_server.psql(u"SELECT l.objid, l.objsubid FROM pg_locks l JOIN pg_stat_activity a USING (pid) "
                                  "WHERE l.locktype = 'advisory' AND l.classid = 1364347992;"_s,
                                  database, &seen));
            // pg_locks shows the second key as an unsigned oid, so key -2 reads as 4294967294 and
            // can be compared with the object's identifier directly. The 2 in objsubid marks a
            // lock taken with two int4 keys, as opposed to one bigint.
            QCOMPARE(seen, u"%1|2"_s.arg(oid));
            // The try variant answers at once, where pg_advisory_lock would wait for a claim that
            // this same thread holds and so never return.
            const std::shared_ptr<StructuredArray> taken =
                other->readSql(u"SELECT pg_try_advisory_lock($1::int4, $2::int4)"_s, keys);
            QCOMPARE(taken->at(0, 0)->toStr(-1), u"f"_s);
        }
        own->close();
        other->close();

        QCOMPARE(runPass().err, QStringList());
        QVERIFY(m_store->text(part).value_or(QString()).contains(u"claimed by its high oid"_s));
        QVERIFY(m_server.psql(u"SELECT lo_unlink(%1);"_s.arg(oid), database));
    }

    // A claim that the session no longer holds when it is released (as
    // behind a pooler, where another client's transaction ran on the
    // session in between) says so: the pass then stops.
    void releaseTellsAClaimNotHeld()
    {
        const qint64 part = m_store->addPart(u"claimed.txt"_s, "claimed", {attachment});
        const long identifier = long(m_store->contentOf(part));
        auto connection = connect();
        {
            // The ordinary course first: a claim that is held reports a successful release. It
            // also leaves the key free for the second claim on the same content.
            AttachmentClaim claim(*connection, identifier);
            QVERIFY(claim.held());
            QVERIFY(claim.release());
        }
        AttachmentClaim claim(*connection, identifier);
        QVERIFY(claim.held());
        // The lock is taken away behind the claim's back. This has to happen on the claim's own
        // connection, because a session can release only the advisory locks it holds itself.
        connection->readSql(u"SELECT pg_advisory_unlock($1::int4, $2::int4)"_s,
                            {QString::number(AttachmentClaim::keySpace), QString::number(AttachmentClaim::objectKey(identifier))});
        QVERIFY(!claim.release());
        connection->close();
    }

    // The partial index of sql/quorlex-indexes.sql serves the selection
    // only while its predicate is the selection's condition word for word.
    void selectionUsesTheIndex_data()
    {
        QTest::addColumn<bool>("force");
        QTest::addRow("parts without text") << false;
        QTest::addRow("every part, under forceAll") << true;
    }

    void selectionUsesTheIndex()
    {
        QFETCH(bool, force);

        // The script is run as it stands in the file, so a change to an index's condition there,
        // or to the selection in the code, shows up here when the other is not changed with it.
        QFile file(QStringLiteral(QUORLEX_INDEXES_SQL));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(m_server.psql(QString::fromUtf8(file.readAll()), database), qPrintable(m_server.errorString()));
        // The indexes are removed even after a failed check; the next row runs the script again.
        const auto drop = qScopeGuard([&] {
            m_server.psql(u"DROP INDEX t_part_content_idx; DROP INDEX t_header_attachment_idx;"_s, database);
        });
        auto connection = connect();
        // Whatever the tables' size, a usable index is then the cheaper plan.
        connection->exec(u"SET enable_seqscan = off"_s);
        // EXPLAIN is put in front of the text that selection() returns, so the plan is that of the
        // real statement and not of a copy kept in the test. The plan comes back as one row for
        // each line.
        const std::shared_ptr<StructuredArray> plan = connection->readSql(u"EXPLAIN "_s + Quorlex::selection(force));
        QVERIFY(plan);
        QStringList lines;
        for (int row = 0; row < plan->rowSize(); ++row) {
            lines << plan->at(0, row)->toStr(-1);
        }
        QVERIFY2(lines.join(u'\n').contains(u"t_header_attachment_idx"_s), qPrintable(lines.join(u'\n')));
        connection->close();
    }

    // The session's own timeouts win over the ones the role is given; it
    // never ends for being idle while a job runs, and the server notices a
    // client host that vanished within half a minute.
    void sessionSettingsOverrideTheRole()
    {
        // Settings given to a role apply to sessions opened afterwards, so this comes before
        // connect(). The values are far from the expected ones: an expected value in the result
        // cannot have come from the role.
        QVERIFY(m_server.psql(u"ALTER ROLE %1 SET lock_timeout = '1h'; ALTER ROLE %1 SET statement_timeout = '2h';"
                              "ALTER ROLE %1 SET idle_session_timeout = '1s'; ALTER ROLE %1 SET tcp_keepalives_idle = 7200;"_s
                                  .arg(role)));
        // The role is shared by the whole class, so its settings are taken back even when a check
        // fails.
        const auto reset = qScopeGuard([&] { m_server.psql(u"ALTER ROLE %1 RESET ALL;"_s.arg(role)); });
        auto connection = connect();
        const std::shared_ptr<StructuredArray> rows =
            connection->readSql(u"SELECT current_setting('lock_timeout'), current_setting('statement_timeout'), "
                                "current_setting('idle_session_timeout'), current_setting('tcp_keepalives_idle'), "
                                "current_setting('tcp_keepalives_interval'), current_setting('tcp_keepalives_count'), "
                                "current_setting('client_connection_check_interval')"_s);
        QVERIFY(rows);
        // In the order of the columns above. An idle_session_timeout of 0 switches that limit off.
        // For a vanished client, keepalive needs 10 s of silence and then 3 probes 5 s apart: 10 +
        // 3 × 5 = 25 s, within the half minute.
        const QStringList expected{u"5s"_s, u"5min"_s, u"0"_s, u"10"_s, u"5"_s, u"3"_s, u"10s"_s};
        for (int column = 0; column < int(expected.size()); ++column) {
            QCOMPARE(rows->at(column, 0)->toStr(-1), expected.at(column));
        }
        connection->close();
    }

    // Last: stops the server.
    void unreachableDatabaseFailsEachPass()
    {
        // Earlier tests leave the period at 60 minutes. With 1 minute set here, an interval of
        // 60000 ms shows that the failing pass armed the timer itself and that it is not left from
        // an earlier one.
        QuorlexConfig::getInstance()->setTimeBeforeNewLoop(1);
        // Qt Test runs the slots in the order of their declaration, so a test that needs the
        // server has to be declared above this one.
        m_server.stop();
        for (int round = 0; round < 2; ++round) {
            const Pass pass = runPass();
            // Only the ruler is printed: the connection is opened before anything is counted or
            // announced.
            QCOMPARE(pass.out, QStringList{ruler()});
            // libpq's message may run over several lines; it is still one report.
            const QString err = pass.err.join(u'\n');
            QVERIFY2(err.startsWith(u"Error encountered: void PgConnection::open() -> "_s), qPrintable(err));
            QCOMPARE(err.count(u"Error encountered: "_s), 1);
            // The message is made of the connection library's own words, which end up on the
            // console, so the test makes sure that the password is not among them.
            QVERIFY(!err.contains(password));
            // A failed pass must arm the next one as a good pass does, or a database that is down
            // for a while would stop the scanner for good. The second round shows the same result
            // again.
            QVERIFY(m_scanner->timer().isActive());
            QCOMPARE(m_scanner->timer().interval(), 60000);
        }
    }
};

QTEST_GUILESS_MAIN(TestScanner)
#include "tst_scanner.moc"
