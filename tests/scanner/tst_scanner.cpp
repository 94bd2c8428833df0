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
#include "extraction/TextExtractor.h"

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
const QString attachment = u"Content-Disposition: attachment; filename=\"x\""_s;

struct Pass {
    QStringList out;
    QStringList err;
};

QString ruler()
{
    return QString(80, u'=');
}

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QUORLEX_TEST_DATA_DIR "/extractor/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestScanner : public QObject
{
    Q_OBJECT

private:
    Pass runPass(Quorlex *scanner = nullptr)
    {
        ConsoleCapture capture;
        QMetaObject::invokeMethod(scanner ? scanner : m_scanner.get(), "onTimeout", Qt::DirectConnection);
        return {ConsoleCapture::messages(capture.out()), ConsoleCapture::messages(capture.err())};
    }

    std::unique_ptr<PgConnection> connect()
    {
        return QuorlexConfig::getInstance()->openConnection();
    }

    PgServer m_server;
    QTemporaryDir m_dir;
    std::unique_ptr<MailStore> m_store;
    std::unique_ptr<Quorlex> m_scanner;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("QUORLEX_KEY_FILE", m_dir.filePath(u"quorlex.key"_s).toUtf8());
        Translator::getInstance()->insertBundle(
            LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), u"quorlex"_s, u"en_US"_s));

        QVERIFY2(m_server.startWithMailStore(role, password, database), qPrintable(m_server.errorString()));
        m_store = std::make_unique<MailStore>(m_server, database);

        const QJsonObject json{
            {u"dbHost"_s, m_server.host()}, {u"dbPort"_s, int(m_server.port())},
            {u"dbUser"_s, role},           {u"dbPassword"_s, u"C"_s + password},
            {u"dbSchema"_s, database},     {u"period"_s, 1},
            {u"oneShot"_s, false},         {u"forceAll"_s, false},
        };
        const QString path = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), json);
        QVERIFY(!path.isEmpty());
        try {
            QuorlexConfig::loadConfig(path, false);
        } catch (Exception &e) {
            QFAIL(qPrintable(e.detail()));
        }
        m_scanner = std::make_unique<Quorlex>();
    }

    void init()
    {
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
        QuorlexConfig::getInstance()->setForceAll(false);
        QuorlexConfig::getInstance()->setOneShot(false);
    }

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
        const std::shared_ptr<StructuredArray> rows = m_scanner->attachmentsToScan(connection.get());
        QCOMPARE(bool(rows), selected);
        if (selected) {
            QCOMPARE(rows->rowSize(), 1);
            bool ok = false;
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
        QVERIFY(m_store->setText(done, u"already extracted"_s));
        auto connection = connect();

        std::shared_ptr<StructuredArray> rows = m_scanner->attachmentsToScan(connection.get());
        QVERIFY(rows);
        QCOMPARE(rows->rowSize(), 1);
        QCOMPARE(rows->at(1, 0)->toStr(-1), u"todo.txt"_s);

        QuorlexConfig::getInstance()->setForceAll(true);
        rows = m_scanner->attachmentsToScan(connection.get());
        QVERIFY(rows);
        QCOMPARE(rows->rowSize(), 2);
        connection->close();
        Q_UNUSED(todo);
    }

    void nullConnectionsAreRefused()
    {
        const QString undefined = u"Undefined SQL connection"_s;
        try {
            m_scanner->attachmentsToScan(nullptr);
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
            QCOMPARE(e.detail(), u"int Quorlex::updatePartText(PgConnection*, long=12, const QString&) -> "_s + undefined);
        }
    }

    void storedLayout_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");

        QTest::addRow("plain text") << u"notes.txt"_s << QByteArray("first line\nsecond line\n");
        QTest::addRow("PDF with title and author") << u"report.pdf"_s << fixture(u"document.pdf"_s);
        QTest::addRow("image with metadata and no text") << u"photo.jpg"_s << fixture(u"photo.jpg"_s);
        QTest::addRow("HTML") << u"page.html"_s << fixture(u"document.html"_s);
        QTest::addRow("quotes, backslashes and placeholders")
            << u"tricky.txt"_s << QByteArray("it's a \\ back'slash %1 %2 \"q\" '); DROP TABLE t_part; --\n");
    }

    void storedLayout()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QVERIFY2(!content.isEmpty(), "missing fixture");

        const qint64 part = m_store->addPart(fileName, content, {attachment});
        QVERIFY(part > 0);
        const Pass pass = runPass();
        QCOMPARE(pass.err, QStringList());
        QCOMPARE(pass.out,
                 (QStringList{ruler(), u"Number of attachments to process: 1"_s,
                              u"Extracting attachment: "_s + fileName}));

        TextExtractor extractor;
        const ExtractingResult expected = extractor.extractFromBuffer(
            content, u"quorlex."_s + fileName.section(u'.', -1), true);
        QVERIFY(expected.success);
        const std::optional<QString> stored = m_store->text(part);
        QVERIFY(stored.has_value());
        QCOMPARE(*stored, storedText(expected));
        if (!expected.properties.isEmpty()) {
            QVERIFY(stored->startsWith(ruler() + u'\n'));
            QVERIFY(stored->contains(u'\n' + ruler() + u'\n'));
        }
        if (fileName == u"tricky.txt"_s) {
            // The plain-text plugin joins lines with blanks: the line itself must come through untouched.
            QVERIFY2(stored->contains(QString::fromUtf8(content).trimmed()), qPrintable(*stored));
        }

        // Done parts are not offered again.
        QCOMPARE(runPass().out, (QStringList{ruler(), u"No attachment to analyze"_s}));
    }

    void noExtractorStoresTheErrorOnce()
    {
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
        QVERIFY(pass.err.first().endsWith(*stored));

        QCOMPARE(runPass().out, (QStringList{ruler(), u"No attachment to analyze"_s}));
    }

    void missingObjectIsRolledBackAndRetried()
    {
        const qint64 gone = m_store->addPartWithContent(u"gone.pdf"_s, 987654321, {attachment});
        const qint64 good = m_store->addPart(u"good.txt"_s, "still extracted\n", {attachment});
        const QString failure = u"Failed to extract from file [gone.pdf]: void Quorlex::extractText(PgConnection*, "
                                "long) -> No data recorded in BLOB 987654321"_s;
        for (int round = 0; round < 2; ++round) {
            const Pass pass = runPass();
            QCOMPARE(pass.err, QStringList{failure});
            bool ok = false;
            QCOMPARE(m_store->text(gone, &ok), std::nullopt);
            QVERIFY(ok);
        }
        QVERIFY(m_store->text(good).value_or(QString()).contains(u"still extracted"_s));
    }

    void unconvertibleContentIsSkipped()
    {
        const qint64 nothing = m_store->addPartWithContent(u"nothing.txt"_s, std::nullopt, {attachment});
        const qint64 good = m_store->addPart(u"good.txt"_s, "after the bad row\n", {attachment});
        const Pass pass = runPass();
        QCOMPARE(pass.err.size(), 1);
        QVERIFY2(pass.err.first().startsWith(u"Failed to convert shared_ptr<Value> ["_s), qPrintable(pass.err.first()));
        QVERIFY(pass.err.first().endsWith(u"] to a long integer"_s));
        QVERIFY(pass.out.contains(u"Extracting attachment: nothing.txt"_s));
        QVERIFY(pass.out.contains(u"Extracting attachment: good.txt"_s));
        QCOMPARE(m_store->text(nothing), std::nullopt);
        QVERIFY(m_store->text(good).value_or(QString()).contains(u"after the bad row"_s));
    }

    void partsSharingContentGetTheSameText()
    {
        const qint64 first = m_store->addPart(u"shared.txt"_s, "shared body\n", {attachment});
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

    void fileNamesCannotForgeConsoleLines()
    {
        const QString name = u"evil\n[01/01/2026 00:00:00] forged line\r\x1b[2J.txt"_s;
        const qint64 part = m_store->addPart(name, "x", {attachment});
        ConsoleCapture capture;
        QMetaObject::invokeMethod(m_scanner.get(), "onTimeout", Qt::DirectConnection);
        const QStringList out = capture.out().split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(out.size(), 3);
        QVERIFY(out.at(2).endsWith(u"Extracting attachment: evil [01/01/2026 00:00:00] forged line  [2J.txt"_s));
        QVERIFY(m_store->text(part).has_value());
    }

    void fileNamesCannotReorderConsoleLines()
    {
        // Right-to-left override, isolates, a zero-width space and a tag
        // character beyond the BMP: all invisible formatting (Cf).
        const QString name = u"invoice\u202Efdp.exe\u2066x\u2069\u200By"_s + QString::fromUcs4(U"\U000E0041") + u".txt"_s;
        const qint64 part = m_store->addPart(name, "x", {attachment});
        ConsoleCapture capture;
        QMetaObject::invokeMethod(m_scanner.get(), "onTimeout", Qt::DirectConnection);
        const QStringList out = capture.out().split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(out.size(), 3);
        QVERIFY2(out.at(2).endsWith(u"Extracting attachment: invoice fdp.exe x  y .txt"_s), qPrintable(out.at(2)));
        QVERIFY(m_store->text(part).has_value());
    }

    void attachmentExtensionGuidesDetection_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("extracted");

        QTest::addRow("DOCX named .docx") << u"zip-only.docx"_s << u"Quarterly report.docx"_s << true;
        QTest::addRow("XLSX named .xlsx") << u"zip-only.xlsx"_s << u"figures.XLSX"_s << true;
        // Typed as a plain zip, a document is still read by its own plugin, as its members show.
        QTest::addRow("DOCX without extension") << u"zip-only.docx"_s << u"report"_s << true;
        QTest::addRow("DOCX with an unusable extension") << u"zip-only.docx"_s << u"report.do cx"_s << true;
    }

    void attachmentExtensionGuidesDetection()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QString, fileName);
        QFETCH(bool, extracted);

        const QByteArray content = fixture(fixtureName);
        QVERIFY2(!content.isEmpty(), "missing fixture");
        const qint64 part = m_store->addPart(fileName, content, {attachment});
        const Pass pass = runPass();
        const std::optional<QString> stored = m_store->text(part);
        QVERIFY(stored.has_value());
        if (extracted) {
            QCOMPARE(pass.err, QStringList());
            QVERIFY2(!stored->startsWith(u"Aucun extracteur"_s), qPrintable(*stored));
        } else {
            QCOMPARE(*stored, u"Aucun extracteur pour le type application/zip"_s);
        }
    }

    void missingWorkerLeavesThePartForLater()
    {
        const qint64 part = m_store->addPart(u"later.txt"_s, "extract me later", {attachment});
        const QByteArray worker = qgetenv("QUORLEX_EXTRACTOR");
        qputenv("QUORLEX_EXTRACTOR", "/nonexistent/quorlex-extractor");
        const auto restore = qScopeGuard([&] { qputenv("QUORLEX_EXTRACTOR", worker); });
        Quorlex scanner; // a fresh extractor, with no worker started yet
        // Never counted against the attachment: however many passes, it waits for the mended installation.
        for (int round = 0; round < 4; ++round) {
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
        const PgParameters keys{QString::number(AttachmentClaim::keySpace),
                                QString::number(AttachmentClaim::objectKey(long(m_store->contentOf(claimed))))};
        other->readSql(u"SELECT pg_advisory_lock($1::int4, $2::int4)"_s, keys);

        Pass pass = runPass();
        QCOMPARE(pass.err, QStringList());
        QCOMPARE(pass.out, (QStringList{ruler(), u"Number of attachments to process: 2"_s,
                                        u"Extracting attachment: free.txt"_s}));
        QCOMPARE(m_store->text(claimed), std::nullopt);
        QVERIFY(m_store->text(free).has_value());

        other->readSql(u"SELECT pg_advisory_unlock($1::int4, $2::int4)"_s, keys);
        pass = runPass();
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
        QVERIFY(m_store->setText(part, u"stored meanwhile"_s));
        QuorlexConfig::getInstance()->setForceAll(force);
        auto connection = connect();
        QCOMPARE(m_scanner->updatePartText(connection.get(), long(m_store->contentOf(part)), u"ours"_s), force ? 1 : 0);
        QCOMPARE(m_store->text(part), std::optional<QString>(force ? u"ours"_s : u"stored meanwhile"_s));
        connection->close();
    }

    // A part the mail server keeps locked fails after the lock timeout,
    // instead of stalling the pass; the others are stored.
    void lockedRowFailsOnlyThatAttachment()
    {
        const qint64 locked = m_store->addPart(u"locked.txt"_s, "locked row\n", {attachment});
        const qint64 free = m_store->addPart(u"free.txt"_s, "free row\n", {attachment});
        auto mailServer = connect();
        mailServer->exec(u"SET lock_timeout = 0"_s);
        mailServer->startTransaction(SqlEnums::ReadCommitted);
        mailServer->readSql(u"SELECT c_id FROM t_part WHERE c_id = $1 FOR UPDATE"_s, {QString::number(locked)});

        const Pass pass = runPass();
        // The server's message may run over several lines; it is still one report.
        const QString err = pass.err.join(u'\n');
        QVERIFY2(err.startsWith(u"Failed to extract from file [locked.txt]: "_s), qPrintable(err));
        QVERIFY2(err.count(u"Failed to extract from file"_s) == 1, qPrintable(err));
        QVERIFY2(err.contains(u"lock timeout"_s), qPrintable(err));
        QCOMPARE(m_store->text(locked), std::nullopt);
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
        Quorlex scanner;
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
        QCOMPARE(third.err, QStringList{fault});
        QCOMPARE(m_store->text(part), std::optional<QString>(u"Impossible de créer un dossier temporaire"_s));

        // Counted per attachment and in a row only.
        QVERIFY(m_store->setText(part, std::nullopt));
        QVERIFY(pass(false).err.first().endsWith(u"1 in a row: left for a later pass; stored at 3)"_s));
        QVERIFY(pass(true).err.isEmpty());
        QVERIFY(m_store->text(part).value_or(QString()).contains(u"extract me again"_s));
        QVERIFY(m_store->setText(part, std::nullopt));
        QVERIFY(pass(false).err.first().endsWith(u"1 in a row: left for a later pass; stored at 3)"_s));
    }

    // Last: stops the server.
    void unreachableDatabaseFailsEachPass()
    {
        QuorlexConfig::getInstance()->setTimeBeforeNewLoop(1);
        m_server.stop();
        for (int round = 0; round < 2; ++round) {
            const Pass pass = runPass();
            QCOMPARE(pass.out, QStringList{ruler()});
            // libpq's message may run over several lines; it is still one report.
            const QString err = pass.err.join(u'\n');
            QVERIFY2(err.startsWith(u"Error encountered: void PgConnection::open() -> "_s), qPrintable(err));
            QCOMPARE(err.count(u"Error encountered: "_s), 1);
            QVERIFY(!err.contains(password));
            QVERIFY(m_scanner->timer().isActive());
            QCOMPARE(m_scanner->timer().interval(), 60000);
        }
    }
};

QTEST_GUILESS_MAIN(TestScanner)
#include "tst_scanner.moc"
