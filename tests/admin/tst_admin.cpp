// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex-admin on a store that real passes filled with every kind of
// stored notice (the kinds no cheap pass makes are rows of their exact
// stored form): the counts of status, as text and as JSON; retry counts
// without --apply and changes nothing, with it only the chosen notices go,
// never an extracted text, and the next pass takes them; and the errors an
// operator meets.

#include "ConfigFile.h"
#include "MailStore.h"
#include "PassFixture.h"
#include "PgServer.h"
#include "QuorlexRun.h"
#include "TestFiles.h"

#include <StoredNotices.h>
#include <kwt/Helpers.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace
{
// The admin, pass and status runs below connect with this role and password. errors() also looks
// for the password in what the program prints, so it must stay a text that no message could hold
// by chance.
const QString role = u"quorlex_operator"_s;
const QString password = u"Admin-Pa55 word"_s;
const QString database = u"mailstore"_s;
// The header that makes a part one the pass selects. inline.png, added with another disposition,
// is the counterpart that stays out of the backlog.
const QStringList attachment{u"Content-Disposition: attachment"_s};
// This role is created without any grant, so its login succeeds and the first read of the tables
// is what fails: the "no privilege" row of errors().
const QString nobody = u"quorlex_nobody"_s;
const QString nobodyPassword = u"Nobody-Pa55 word"_s;

// QUORLEX_TEST_DATA must expand to a string literal, since it is joined to the slash at compile
// time.
QByteArray fixture(const QString &path)
{
    return testFile(QStringLiteral(QUORLEX_TEST_DATA "/") + path);
}

// The seed is fixed, so the bytes are the same on each run and a failure can be reproduced.
QByteArray randomBytes(qsizetype size)
{
    // The array may start uninitialized because the loop writes each byte before anything reads
    // it.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(20);
    for (char &byte : bytes) {
        // bounded(256) gives 0 to 255, the upper bound being excluded, so the cast covers each
        // byte value.
        byte = char(generator.bounded(256));
    }
    return bytes;
}

// A part the store holds and the kind its text must have after the pass (empty: an extracted text).
struct Part {
    QString name;
    QByteArray content;
    // Compared with the kind names of StoredNotices::kinds(), so it has to be spelt exactly as
    // there.
    QString kind;
};
} // namespace

// initTestCase() fills one store that the other slots share, and Qt Test runs the slots in the
// order of their declaration. The reading slots come first. retry() empties three texts and lets a
// pass write them again, and controlCharactersInTypes() leaves one more notice behind. Moving a
// slot that changes the store ahead of statusCounts() or statusText() would break the counts these
// expect.
class TestAdmin : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    // Part name to the id the store gave it. It has the same keys as m_kinds, and the two backlog
    // parts and the inline part are in neither, so the expected totals leave them out.
    QMap<QString, qint64> m_ids;
    // Part name to the notice kind expected, empty for an extracted text. The expected counts of
    // statusCounts() are computed from it.
    QMap<QString, QString> m_kinds;
    QString m_config;
    // Read again by environment() at each start of a program, so a test changes the language of
    // the next run by setting it and must put it back afterwards.
    QString m_lang = u"en_US.UTF-8"_s;

    QProcessEnvironment environment() const
    {
        return quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp, QStringLiteral(QUORLEX_FAULT_WORKER), m_lang);
    }

    // The limits are small so that the parts of initTestCase() can exceed them cheaply. They are
    // tied to the test data: the 10 of extractTimeout comes back in the notice statusCounts()
    // expects for hang.bin, and the sizes of huge.dat and long.txt are chosen around the 2 MB and
    // 1 MB set here.
    QString writeConfig(const QString &name, const QString &user, const QString &encryptedPassword, int port)
    {
        QJsonObject config = mailStoreConfig(m_server.host(), port, user, encryptedPassword, database, true);
        config.insert(u"extractTimeout"_s, 10);
        config.insert(u"extractMemoryMB"_s, 256);
        config.insert(u"maxAttachmentMB"_s, 2);
        config.insert(u"maxTextMB"_s, 1);
        return writeConfigFile(m_dir.filePath(name), config);
    }

    // Returns null when the program does not end in time, so callers check the pointer before
    // using it. The exit code is left to them, because several tests expect a failure.
    std::unique_ptr<QuorlexRun> admin(const QStringList &arguments)
    {
        auto run = std::make_unique<QuorlexRun>(QStringLiteral(QUORLEX_ADMIN), environment());
        run->start(arguments);
        if (!run->finish()) {
            return {};
        }
        return run;
    }

    // The count in the output proves that the pass selected what the test meant it to, not just
    // that it ended well. A failed check returns from this helper alone; the calling slot goes on
    // with its next line.
    void pass(int expected)
    {
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({m_config});
        // A longer limit than admin() uses, since one pass has to sit out the time limit of
        // hang.bin as well as handle the other parts.
        QVERIFY(run.finish(300000));
        QCOMPARE(run.exitCode(), 0);
        QVERIFY2(run.out().contains(u"Number of attachments to process: %1"_s.arg(expected)), qPrintable(run.out()));
    }

    // Every part's text, to tell what a command changed.
    QMap<QString, std::optional<QString>> texts()
    {
        // The optional keeps a part without text apart from one whose text is empty, which retry()
        // needs to see that a notice is really gone.
        QMap<QString, std::optional<QString>> all;
        for (auto it = m_ids.cbegin(); it != m_ids.cend(); ++it) {
            all.insert(it.key(), m_store->text(it.value()));
        }
        return all;
    }

    // Gives an empty object when the run fails, after printing its errors. Reading a count from
    // that object yields 0, so a comparison with a positive count fails too.
    QJsonObject status()
    {
        const std::unique_ptr<QuorlexRun> run = admin({u"status"_s, m_config, u"--json"_s});
        if (!run || run->exitCode() != 0) {
            qWarning("%s", qPrintable(run ? run->errors() : u"no end"_s));
            return {};
        }
        return QJsonDocument::fromJson(run->out().toUtf8()).object();
    }

    // An empty kind counts the extracted texts.
    qint64 kindCount(const QString &kind) const
    {
        return std::count(m_kinds.cbegin(), m_kinds.cend(), kind);
    }

private Q_SLOTS:
    // The order matters. The first pass must run before the ready-made notices and the backlog are
    // added: it would otherwise select the backlog, and its count would no longer be the size of
    // the parts list.
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
        // A role that may connect and nothing more.
        QVERIFY(m_server.createRole(nobody, nobodyPassword));
        // Written after the fixture has started, as it needs the server's port and the encrypted
        // password.
        m_config = writeConfig(u"quorlex.json"_s, role, m_encryptedPassword, m_server.port());
        QVERIFY(!m_config.isEmpty());

        QByteArray longText;
        while (longText.size() < 2 * 1024 * 1024) {
            longText += "Les élèves étudient la forêt en été.\n";
        }
        // Two sizes are picked to reach one limit and not the other. huge.dat has 2560 * 1024 =
        // 2621440 bytes, more than maxAttachmentMB = 2 allows. long.txt has 1900 * 1024 = 1945600
        // bytes, which fits under that limit, but its text exceeds maxTextMB = 1, so it is cut
        // instead of refused.
        const QList<Part> parts{
            {u"letter.txt"_s, "the first good attachment\n", QString()},
            {u"report.pdf"_s, fixture(u"extractor/document.pdf"_s), QString()},
            {u"crash.bin"_s, faultAttachment("segv"), u"crash"_s},
            // Its header and body were read before its attachment hung: they stay, the notice is the last line.
            {u"hang.bin"_s,
             "From: claire@example.org\nSubject: Hanging\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nThe body.\n"
             "--b\nContent-Disposition: attachment; filename=hang.bin\n\n" + faultAttachment("loop") + "--b--\n",
             u"time-limit"_s},
            {u"greedy.bin"_s, faultAttachment("alloc"), u"memory-limit"_s},
            {u"random.bin"_s, fixture(u"extractor/random.bin"_s), u"no-extractor"_s},
            {u"huge.dat"_s, randomBytes(2560 * 1024), u"too-large"_s},
            {u"long.txt"_s, longText.left(1900 * 1024), u"truncated"_s},
            {u"secret.zip"_s, fixture(u"plugins/containers/encrypted.zip"_s), u"encrypted"_s},
            {u"protected.pdf"_s, fixture(u"plugins/pdf/protected.pdf"_s), u"pdf-password"_s},
            {u"bomb.zip"_s, fixture(u"plugins/containers/nested-bomb.zip"_s), u"depth-limit"_s},
        };
        for (const Part &part : parts) {
            // An id that is not positive means the part was not stored, and the store's own error
            // is shown.
            const qint64 id = m_store->addPart(part.name, part.content, attachment);
            QVERIFY2(id > 0, qPrintable(m_store->errorString()));
            m_ids.insert(part.name, id);
            m_kinds.insert(part.name, part.kind);
        }
        // Takes the 11 parts above. Those that crash or hit a limit are expected to end with a
        // text as well, their notice, and the run still exits with 0.
        pass(int(parts.size()));

        // No cheap pass makes these: rows of their exact stored form.
        const QList<std::pair<Part, QString>> stored{
            {{u"refused.txt"_s, "x", u"refused"_s}, StoredNotices::refusedByDatabase(u"54000"_s)},
            {{u"disk.doc"_s, "x", u"host-fault"_s}, StoredNotices::temporaryWriteFailed(u"No space left on device"_s)},
            {{u"many.zip"_s, "x", u"members-limit"_s},
             u"=== a.txt ===\nsome text\n\n"_s + StoredNotices::membersLimit(10000) + u"\n"_s},
            {{u"big.7z"_s, "x", u"expanded-limit"_s}, u"first member\n"_s + StoredNotices::expandedLimit(1024) + u"\n"_s},
            {{u"deflate.zip"_s, "x", u"ratio-limit"_s}, StoredNotices::ratioLimit(100) + u"\n"_s},
            {{u"invite.ics"_s, "x", u"format-limit"_s}, u"Weekly meeting\n\n"_s + StoredNotices::overridesLimit(1000) + u"\n"_s},
            // Extracted texts that hold a notice without being one: never chosen.
            {{u"quoted.txt"_s, "x", QString()}, StoredNotices::timeLimit(2) + u" was the message"_s},
            {{u"inside.txt"_s, "x", QString()}, u"line\n"_s + StoredNotices::crashUnknown() + u"\nmore words"_s},
        };
        for (const auto &[part, text] : stored) {
            const qint64 id = m_store->addPart(part.name, part.content, attachment);
            // Setting the text right away keeps the part out of the backlog, so its one-byte
            // content does not matter here.
            QVERIFY2(id > 0 && m_store->setText(id, text), qPrintable(m_store->errorString()));
            m_ids.insert(part.name, id);
            m_kinds.insert(part.name, part.kind);
        }
        // The backlog: two attachments no pass has seen, and an inline part no pass selects.
        for (const QString &name : {u"later.pdf"_s, u"later.txt"_s}) {
            // The two names differ in their extension, which gives the backlog the two types that
            // statusCounts() expects. They are not recorded in m_ids.
            QVERIFY(m_store->addPart(name, "later\n", attachment) > 0);
        }
        QVERIFY(m_store->addPart(u"inline.png"_s, "png", {u"Content-Disposition: inline; filename=inline.png"_s}) > 0);
    }

    // With the data of initTestCase() the figures are 11 + 8 = 19 parts with text, of which 4 are
    // extracted texts (letter.txt, report.pdf, quoted.txt, inside.txt) and 15 are notices, one of
    // each kind.
    void statusCounts()
    {
        // Each part's text is what the pass was to make of it.
        for (auto it = m_kinds.cbegin(); it != m_kinds.cend(); ++it) {
            const std::optional<QString> text = m_store->text(m_ids.value(it.key()));
            QVERIFY2(text.has_value(), qPrintable(it.key()));
        }
        // What the hanging message's job had read is stored, its notice last.
        const QString hung = m_store->text(m_ids.value(u"hang.bin"_s)).value_or(QString());
        // The 10 is the extractTimeout of writeConfig(); change both together. endsWith also
        // proves that nothing follows the notice.
        QVERIFY2(hung.contains(u"Hanging"_s) && hung.contains(u"From: claire@example.org\n"_s) && hung.contains(u"The body."_s)
                     && hung.endsWith(u'\n' + StoredNotices::timeLimit(10)),
                 qPrintable(hung));
        const QJsonObject json = status();
        QVERIFY(!json.isEmpty());
        const QJsonObject backlog = json.value(u"backlog"_s).toObject();
        // inline.png has no text either, yet it must not be counted here.
        QCOMPARE(backlog.value(u"parts"_s).toInteger(), 2);
        QCOMPARE(backlog.value(u"types"_s).toArray().size(), 2);
        const QJsonObject withText = json.value(u"withText"_s).toObject();
        QCOMPARE(withText.value(u"parts"_s).toInteger(), m_kinds.size());
        QCOMPARE(withText.value(u"extracted"_s).toInteger(), kindCount(QString()));
        QCOMPARE(withText.value(u"notices"_s).toInteger(), m_kinds.size() - kindCount(QString()));

        const QJsonObject notices = json.value(u"notices"_s).toObject();
        QCOMPARE(notices.size(), StoredNotices::kinds().size());
        for (const StoredNotices::Kind &kind : StoredNotices::kinds()) {
            const QString name = QLatin1String(kind.name);
            // Guards the test data itself: a kind newly added to StoredNotices::kinds() fails here
            // until initTestCase() gets exactly one part for it.
            QVERIFY2(kindCount(name) == 1, qPrintable(name));
            QVERIFY2(notices.value(name).toObject().value(u"parts"_s).toInteger() == 1,
                     qPrintable(name + u": "_s + QString::fromUtf8(QJsonDocument(json).toJson())));
        }
        // The type a "no extractor" notice names, the extension's elsewhere.
        QCOMPARE(notices.value(u"no-extractor"_s).toObject().value(u"types"_s).toArray().at(0).toObject().value(u"type"_s).toString(),
                 u"application/octet-stream"_s);
        QCOMPARE(notices.value(u"pdf-password"_s).toObject().value(u"types"_s).toArray().at(0).toObject().value(u"type"_s).toString(),
                 u"application/pdf"_s);
    }

    // The label is translated, while the name in parentheses is the same in both languages: it is
    // the one to give to --notice.
    void statusText_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("backlog");
        QTest::addColumn<QString>("kind");
        QTest::addRow("English") << u"en_US.UTF-8"_s << u"Parts the next pass selects"_s << u"time limit (time-limit)"_s;
        QTest::addRow("French") << u"fr_FR.UTF-8"_s << u"Parties que le prochain passage sélectionne"_s
                                << u"temps d'extraction dépassé (time-limit)"_s;
    }

    void statusText()
    {
        QFETCH(QString, lang);
        QFETCH(QString, backlog);
        QFETCH(QString, kind);
        m_lang = lang;
        const std::unique_ptr<QuorlexRun> run = admin({u"status"_s, m_config});
        // Restored before the first check, because a failing QVERIFY or QCOMPARE leaves the
        // function at once and the later tests would then run in French.
        m_lang = u"en_US.UTF-8"_s;
        QVERIFY(run);
        QCOMPARE(run->exitCode(), 0);
        // The label is escaped since the kind labels hold parentheses. Filler dots and spaces may
        // have any length, but the number must be whole: " 2" followed by the line end does not
        // match 12 or 20.
        QVERIFY2(run->out().contains(QRegularExpression(QRegularExpression::escape(backlog) + u"[ .]* 2\\n"_s)), qPrintable(run->out()));
        QVERIFY2(run->out().contains(QRegularExpression(QRegularExpression::escape(kind) + u"[ .]* 1  "_s)), qPrintable(run->out()));
        QVERIFY(run->errors().trimmed().isEmpty());
    }

    // Runs last among the reading ones: it changes the store.
    void retry()
    {
        // The kinds the last of the three commands names. The first one asks for two of them only.
        const QStringList chosen{u"crash"_s, u"time-limit"_s, u"no-extractor"_s};
        const QMap<QString, std::optional<QString>> before = texts();

        // Without --apply. The answer 2 stands for crash.bin and hang.bin; quoted.txt, which
        // begins with a time-limit notice but goes on after it, would make it 3.
        std::unique_ptr<QuorlexRun> run =
            admin({u"retry"_s, m_config, u"--notice"_s, u"crash"_s, u"--notice"_s, u"time-limit"_s});
        QVERIFY(run);
        QCOMPARE(run->exitCode(), 0);
        QVERIFY2(run->out().contains(u"Parts that would wait for the next pass again: 2 "_s), qPrintable(run->out()));
        QCOMPARE(texts(), before);

        // A type no notice of the kind has: nothing.
        run = admin({u"retry"_s, m_config, u"--notice"_s, u"no-extractor"_s, u"--type"_s, u"application/pdf"_s, u"--apply"_s});
        QVERIFY(run);
        QVERIFY2(run->out().contains(u"Parts waiting for the next pass again: 0"_s), qPrintable(run->out()));
        QCOMPARE(texts(), before);

        // Several --type values widen the choice, and a value may be an exact type or a name
        // pattern. The three parts are crash.bin, hang.bin and random.bin. greedy.bin fits the
        // pattern too but stays, as its kind, memory-limit, is not asked for.
        run = admin({u"retry"_s, m_config, u"--notice"_s, u"crash"_s, u"--notice"_s, u"time-limit"_s, u"--notice"_s,
                     u"no-extractor"_s, u"--type"_s, u"application/octet-stream"_s, u"--type"_s, u"*.bin"_s, u"--apply"_s});
        QVERIFY(run);
        QCOMPARE(run->exitCode(), 0);
        QVERIFY2(run->out().contains(u"Parts waiting for the next pass again: 3"_s), qPrintable(run->out()));
        const QMap<QString, std::optional<QString>> after = texts();
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const bool retried = chosen.contains(m_kinds.value(it.key()));
            // A chosen part must have no text at all, and any other must keep its text unchanged.
            QVERIFY2(retried ? !after.value(it.key()).has_value() : after.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        // The two parts never processed plus the three just released.
        QCOMPARE(status().value(u"backlog"_s).toObject().value(u"parts"_s).toInteger(), 2 + 3);

        // The next pass takes them, with the backlog, and stores their notices again.
        pass(2 + 3);
        const QMap<QString, std::optional<QString>> again = texts();
        QCOMPARE(again, before);
    }

    void errors_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // Each cause has its own exit code, which a calling script can rely on. missing.json is a
        // file that no test writes.
        QTest::addRow("missing file") << u"missing.json"_s << 2 << u"quorlex-admin: Wrong configuration: "_s;
        QTest::addRow("refused connection") << u"closed.json"_s << 3 << u"quorlex-admin: Cannot connect to the mail store: "_s;
        QTest::addRow("no privilege") << u"reader.json"_s << 4
                                      << u"quorlex-admin: The database account [quorlex_nobody] lacks a privilege (SQLSTATE 42501): "_s;
    }

    // Both files are written for each row, whichever one the row reads, which keeps the rows
    // independent of each other.
    void errors()
    {
        QFETCH(QString, config);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QString encrypted;
        QVERIFY(InternalKeys().encrypt(nobodyPassword, encrypted));
        // The row counts on nothing listening on this port, so that the connection is refused.
        QVERIFY(!writeConfig(u"closed.json"_s, role, m_encryptedPassword, PgServer::freeLoopbackPort()).isEmpty());
        // The letter E goes before the encrypted password in the configuration; the password is
        // valid, so the failure comes from the missing privilege and not from the login.
        QVERIFY(!writeConfig(u"reader.json"_s, nobody, u"E"_s + encrypted, m_server.port()).isEmpty());

        const std::unique_ptr<QuorlexRun> run = admin({u"status"_s, m_dir.filePath(config)});
        QVERIFY(run);
        QCOMPARE(run->exitCode(), exitCode);
        QVERIFY2(run->errors().startsWith(message), qPrintable(run->errors()));
        // A failed status prints nothing on standard output, so a reader of its JSON never gets
        // half a report.
        QVERIFY(run->out().isEmpty());
        for (const QString &secret : {password, nobodyPassword}) {
            QVERIFY(!run->errors().contains(secret));
        }
    }

    // CONFIG is a placeholder that badCommandLine() replaces with the path of the real
    // configuration.
    void badCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // The expected text stops after the first kind of the list, so kinds added behind it do
        // not break the row.
        QTest::addRow("unknown kind") << QStringList{u"retry"_s, u"CONFIG"_s, u"--notice"_s, u"slow"_s}
                                      << u"quorlex-admin: Unknown notice kind [slow]; the kinds: time-limit, "_s;
        QTest::addRow("no kind") << QStringList{u"retry"_s, u"CONFIG"_s} << u"quorlex-admin: retry needs at least one --notice KIND"_s;
        QTest::addRow("unknown command") << QStringList{u"purge"_s, u"CONFIG"_s}
                                         << u"quorlex-admin: Unknown command [purge]: status, retry or check expected"_s;
    }

    void badCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        // Replaces the word inside any argument that contains it, so no other argument of a row
        // may hold CONFIG.
        arguments.replaceInStrings(u"CONFIG"_s, m_config);
        const std::unique_ptr<QuorlexRun> run = admin(arguments);
        QVERIFY(run);
        // 1 is kept for a wrong command line, apart from the 2, 3 and 4 of errors().
        QCOMPARE(run->exitCode(), 1);
        QVERIFY2(run->errors().contains(message), qPrintable(run->errors()));
    }

    // A type named in a stored notice is what a job or a mail said: the
    // plain report shows its control characters as the service's console
    // does, never sends them to the terminal. Last: it adds a part.
    void controlCharactersInTypes()
    {
        // Holds the sequence that clears a terminal, one that sets its window title, and a
        // carriage return that would let "forged" overwrite the start of the line. Each
        // hexadecimal escape ends at the next character because that is no hexadecimal digit; keep
        // this in mind when editing the string.
        const QString odd = u"application/x-\x1b[2J\x1b]0;owned\x07\rforged"_s;
        const qint64 id = m_store->addPart(u"odd.bin"_s, "x", attachment);
        // Makes a second no-extractor notice, where statusCounts() expects exactly one.
        QVERIFY2(id > 0 && m_store->setText(id, StoredNotices::noExtractor(odd)), qPrintable(m_store->errorString()));
        const std::unique_ptr<QuorlexRun> run = admin({u"status"_s, m_config});
        QVERIFY(run);
        QCOMPARE(run->exitCode(), 0);
        // The line feed is not in the list, as the report itself uses it to end its lines.
        for (const QChar control : {QChar(0x1b), QChar(0x07), QChar(u'\r')}) {
            QVERIFY2(!run->out().contains(control), qPrintable(run->out()));
        }
        // The type is still shown, in its visible form and with its count, and not just dropped.
        QVERIFY2(run->out().contains(Text::forConsole(odd) + u" 1"_s), qPrintable(run->out()));
    }
};

// The test needs no window system. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAdmin)
#include "tst_admin.moc"
