// SPDX-License-Identifier: GPL-3.0-or-later
//
// The real quorlex binary and a real PostgreSQL server, on a machine that
// fails it: a full or unwritable temporary folder, no extraction worker.
// Such faults never mark an attachment as done, unless they keep happening
// to the same one. And the limits that bound the service's memory, texts
// the database cannot hold, and console lines a file name cannot inflate.

#include "ConfigFile.h"
#include "MailStore.h"
#include "PassFixture.h"
#include "PgServer.h"
#include "QuorlexRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <optional>

#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_limits"_s;
const QString password = u"Limits-Pa55 word"_s;
const QString database = u"mailstore"_s;
const QStringList attachment{u"Content-Disposition: attachment"_s};
constexpr uid_t nobody = 65534;

const QString failurePrefix = u"Failed to extract from file [%1]: void Quorlex::extractText(PgConnection*, long) -> "_s;
const QString leftForLater = u"(a fault of this machine, %1 in a row: left for a later pass; stored at 3)"_s;

// Plain text of at least @p size bytes, whole lines of accented words.
QByteArray plainText(qsizetype size)
{
    const QByteArray line("Les élèves étudient la forêt en été, et la rivière aussi.\n");
    QByteArray text;
    text.reserve(size + line.size());
    while (text.size() < size) {
        text += line;
    }
    return text;
}
// Exactly @p size bytes of ASCII text, whose last line is "last harbour".
QByteArray exactText(qsizetype size)
{
    const QByteArray line("harbour lights\n");
    const QByteArray last("last harbour\n");
    QByteArray text;
    text.reserve(size);
    while (text.size() + line.size() <= size - last.size()) {
        text += line;
    }
    text += QByteArray(size - last.size() - text.size(), ' ');
    return text + last;
}
} // namespace

class TestPassLimits : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    enum class Machine { Ordinary, FullTemporaryFolder, UnwritableTemporaryFolder, NoWorker };

    struct Pass {
        int exitCode = -1;
        QString out;
        QString err;
    };

    // One single-run pass of the real program, with @p limits added to the configuration.
    Pass runPass(Machine machine, const QJsonObject &limits = {}, const QString &databaseName = database)
    {
        QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, databaseName, true);
        config.insert(u"extractTimeout"_s, 30);
        for (auto it = limits.begin(); it != limits.end(); ++it) {
            config.insert(it.key(), it.value());
        }
        const QString configPath = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config);
        ::chmod(QFile::encodeName(configPath).constData(), 0644);

        QProcessEnvironment env =
            quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp, QStringLiteral(QUORLEX_FAULT_WORKER));

        QString program = QStringLiteral(QUORLEX_BINARY);
        QStringList arguments{configPath};
        if (machine == Machine::NoWorker) {
            env.insert(u"QUORLEX_EXTRACTOR"_s, m_dir.filePath(u"no-such-worker"_s));
        } else if (machine == Machine::UnwritableTemporaryFolder) {
            // As the unprivileged account the unit uses, with a key of its
            // own and a temporary folder that belongs to root.
            env.insert(u"QUORLEX_KEY_FILE"_s, m_dir.filePath(u"nobody.key"_s));
            arguments = QStringList{u"--reuid=%1"_s.arg(nobody), u"--regid=%1"_s.arg(nobody), u"--clear-groups"_s,
                                    program, configPath};
            program = u"setpriv"_s;
        }

        QuorlexRun run(program, env);
        run.start(arguments);
        Pass pass;
        if (!run.finish()) {
            qWarning("the pass did not end");
            return pass;
        }
        pass.exitCode = run.exitCode();
        pass.out = run.out();
        pass.err = run.errors();
        return pass;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
        // Reached by the unprivileged account; the temporary folder stays root's.
        QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
        // The same key for the unprivileged account, as its own private file.
        const QString nobodyKey = m_dir.filePath(u"nobody.key"_s);
        QVERIFY(QFile::copy(m_dir.filePath(u"quorlex.key"_s), nobodyKey));
        QCOMPARE(::chown(QFile::encodeName(nobodyKey).constData(), nobody, nobody), 0);
        QCOMPARE(::chmod(QFile::encodeName(nobodyKey).constData(), 0600), 0);
    }

    void init()
    {
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
    }

    void cleanup()
    {
        ::umount2(QFile::encodeName(m_tmp).constData(), MNT_DETACH);
        QDir(m_tmp).removeRecursively();
        QDir().mkpath(m_tmp);
    }

    void hostFaultsLeaveThePartForLater_data()
    {
        QTest::addColumn<int>("machine");
        QTest::addColumn<QString>("error");

        QTest::addRow("full temporary folder") << int(Machine::FullTemporaryFolder)
                                               << u"Écriture du fichier temporaire impossible : No space left on device"_s;
        QTest::addRow("unwritable temporary folder") << int(Machine::UnwritableTemporaryFolder)
                                                     << u"Impossible de créer un dossier temporaire"_s;
    }

    // A fault of this machine leaves the part without text, pass after
    // pass. (A single run counts only its own faults: the count that ends
    // in storing the error lives in a running service, see the scanner's
    // tests.)
    void hostFaultsLeaveThePartForLater()
    {
        QFETCH(int, machine);
        QFETCH(QString, error);

        if (Machine(machine) == Machine::FullTemporaryFolder) {
            if (::mount("tmpfs", QFile::encodeName(m_tmp).constData(), "tmpfs", 0, "size=64k") != 0) {
                // Root can, and does run the other rows: there the test must not pass unseen.
                if (geteuid() == 0) {
                    QFAIL(qPrintable(u"cannot mount a small tmpfs as root: "_s + QString::fromLocal8Bit(strerror(errno))));
                }
                QSKIP("cannot mount a small tmpfs without being root");
            }
        }
        // Far larger than the small filesystem.
        const qint64 part = m_store->addPart(u"big.txt"_s, plainText(512 * 1024), attachment);
        QVERIFY2(part > 0, qPrintable(m_store->errorString()));

        for (int round = 0; round < 2; ++round) {
            const Pass pass = runPass(Machine(machine));
            QCOMPARE(pass.exitCode, 0);
            const QString line = failurePrefix.arg(u"big.txt"_s) + error + u' ' + leftForLater.arg(1);
            QVERIFY2(pass.err.contains(line), qPrintable(pass.err + u"\nexpected: "_s + line));
            bool ok = false;
            QCOMPARE(m_store->text(part, &ok), std::nullopt);
            QVERIFY(ok);
        }
        QCOMPARE(QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
    }

    // Without a worker nothing can be extracted: said once, and every part
    // stays for a pass after the installation is mended.
    void missingWorker()
    {
        const qint64 first = m_store->addPart(u"first.txt"_s, "first", attachment);
        const qint64 second = m_store->addPart(u"second.txt"_s, "second", attachment);
        const qint64 third = m_store->addPart(u"third.txt"_s, "third", attachment);
        for (int round = 0; round < 4; ++round) {
            const Pass pass = runPass(Machine::NoWorker);
            QCOMPARE(pass.exitCode, 0);
            QCOMPARE(pass.err.count(u"Démarrage de l'extracteur impossible"_s), 1);
            QVERIFY2(pass.err.contains(
                         u"The extraction worker cannot be used: the 2 remaining attachments are left for a later pass"_s),
                     qPrintable(pass.err));
            for (qint64 part : {first, second, third}) {
                QCOMPARE(m_store->text(part), std::nullopt);
            }
        }
        // Mended: all three are extracted.
        QCOMPARE(runPass(Machine::Ordinary).exitCode, 0);
        QVERIFY(m_store->text(third).value_or(QString()).contains(u"third"_s));
    }

    void limits_data()
    {
        QTest::addColumn<QJsonObject>("limits");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");

        const QByteArray text = plainText(1536 * 1024);
        // Never read: the server tells the size.
        QTest::addRow("attachment above the cap")
            << QJsonObject{{u"maxAttachmentMB"_s, 1}} << text
            << u"Pièce jointe trop volumineuse : 2 Mio, limite de 1 Mio"_s << QString();
        QTest::addRow("attachment at the cap") << QJsonObject{{u"maxAttachmentMB"_s, 2}} << text
                                               << u"Les élèves étudient"_s << u"la rivière aussi."_s;
        constexpr qsizetype mebibyte = 1024 * 1024;
        QTest::addRow("attachment of exactly the cap")
            << QJsonObject{{u"maxAttachmentMB"_s, 1}} << exactText(mebibyte) << u"harbour lights"_s
            << u"last harbour"_s;
        QTest::addRow("attachment one byte above the cap")
            << QJsonObject{{u"maxAttachmentMB"_s, 1}} << exactText(mebibyte + 1)
            << u"Pièce jointe trop volumineuse : 2 Mio, limite de 1 Mio"_s << QString();
        QTest::addRow("text above the cap") << QJsonObject{{u"maxTextMB"_s, 1}} << text << u"Les élèves étudient"_s
                                            << u"\n[Texte tronqué : limite de 1 Mio atteinte]"_s;
    }

    void limits()
    {
        QFETCH(QJsonObject, limits);
        QFETCH(QByteArray, content);
        QFETCH(QString, start);
        QFETCH(QString, end);

        const qint64 part = m_store->addPart(u"long.txt"_s, content, attachment);
        QVERIFY(part > 0);
        const Pass pass = runPass(Machine::Ordinary, limits);
        QCOMPARE(pass.exitCode, 0);
        const std::optional<QString> stored = m_store->text(part);
        QVERIFY(stored.has_value());
        if (end.isEmpty()) {
            QCOMPARE(*stored, start);
            QCOMPARE(pass.err.count(failurePrefix.arg(u"long.txt"_s) + start), 1);
        } else {
            QVERIFY2(stored->contains(start), qPrintable(stored->left(400)));
            QVERIFY2(stored->trimmed().endsWith(end), qPrintable(stored->right(200)));
            QVERIFY(stored->toUtf8().size() <= 2 * 1024 * 1024);
        }
    }

    // Every worker of a pass works under the same caps, not only the first.
    void textCapInEveryWorker()
    {
        const QByteArray content = plainText(1536 * 1024);
        QList<qint64> parts;
        for (int i = 0; i < 8; ++i) {
            const qint64 part = m_store->addPart(u"long-%1.txt"_s.arg(i), content, attachment);
            QVERIFY(part > 0);
            parts << part;
        }
        const Pass pass = runPass(Machine::Ordinary, QJsonObject{{u"maxTextMB"_s, 1}, {u"extractWorkers"_s, 2}});
        QCOMPARE(pass.exitCode, 0);
        for (const qint64 part : parts) {
            const std::optional<QString> stored = m_store->text(part);
            QVERIFY(stored.has_value());
            QVERIFY2(stored->trimmed().endsWith(u"\n[Texte tronqué : limite de 1 Mio atteinte]"_s),
                     qPrintable(stored->right(200)));
        }
    }

    void latin1Database_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QByteArray>("content");

        const QByteArray line("Prix : 5 € — naïve 日本 façade\n");
        QTest::addRow("short text") << u"latin1_store"_s << line;
        // Sent to the server in slices, through a large object of its own.
        QTest::addRow("text staged on its way") << u"latin1_staged"_s << line.repeated(2 * 1024 * 1024 / line.size());
    }

    // The database cannot hold some characters: the rest of the text is
    // stored, and the part is done.
    void latin1Database()
    {
        QFETCH(QString, database);
        QFETCH(QByteArray, content);
        const QString latin1 = database;
        QVERIFY2(m_server.psql(u"CREATE DATABASE %1 OWNER %2 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' "
                               "TEMPLATE template0"_s.arg(latin1, role)),
                 qPrintable(m_server.errorString()));
        QVERIFY2(m_server.createMailStore(latin1, role), qPrintable(m_server.errorString()));
        MailStore store(m_server, latin1);
        const qint64 part = store.addPart(u"prices.txt"_s, content, attachment);
        QVERIFY2(part > 0, qPrintable(store.errorString()));

        for (int round = 0; round < 2; ++round) {
            const Pass pass = runPass(Machine::Ordinary, {}, latin1);
            QCOMPARE(pass.exitCode, 0);
            // Once: the second pass finds the part done.
            QCOMPARE(pass.err.count(u"SQLSTATE 22P05"_s), round == 0 ? 1 : 0);
            QVERIFY2(pass.out.contains(round == 0 ? u"Number of attachments to process: 1"_s
                                                  : u"No attachment to analyze"_s),
                     qPrintable(pass.out));
        }
        const std::optional<QString> stored = store.text(part);
        QVERIFY(stored.has_value());
        QVERIFY2(stored->contains(u"Prix : 5 ? ? naïve ?? façade"_s), qPrintable(stored->left(400)));
        QCOMPARE(stored->count(u"Prix : 5 ? ? naïve ?? façade"_s), content.count("Prix"));
        // Nothing staged is left behind: the attachment is the only large object.
        QString objects;
        QVERIFY2(m_server.psql(u"SELECT count(*) FROM pg_catalog.pg_largeobject_metadata"_s, latin1, &objects),
                 qPrintable(m_server.errorString()));
        QCOMPARE(objects.trimmed(), u"1"_s);
    }

    // Each placeholder is replaced once: a name of placeholders stays a name
    // (cut on the console to its first 256 characters, as every long name).
    void placeholderFileName()
    {
        const QString name = u"%2"_s.repeated(4000) + u".bin"_s;
        const QString shown = u"%2"_s.repeated(128) + u"…"_s;
        const qint64 part = m_store->addPart(name, "QUORLEX-FAULT:segv\n", attachment);
        QVERIFY(part > 0);
        const Pass pass = runPass(Machine::Ordinary);
        QCOMPARE(pass.exitCode, 0);
        const QString crash = u"Arrêt brutal de l'extracteur : signal 11 (SIGSEGV)"_s;
        QCOMPARE(pass.err.count(crash), 1);
        QVERIFY(pass.err.contains(failurePrefix.arg(shown) + crash));
        QVERIFY(pass.err.size() < 20000);
        QCOMPARE(m_store->text(part), std::optional<QString>(crash));
    }
};

QTEST_GUILESS_MAIN(TestPassLimits)
#include "tst_passlimits.moc"
