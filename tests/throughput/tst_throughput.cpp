// SPDX-License-Identifier: GPL-3.0-or-later
//
// Several extraction workers in one quorlex, and several quorlex instances
// on one store, against a real PostgreSQL server: every attachment is
// stored exactly once and as a single worker stores it, no claim outlives
// its worker however the service ends, and a lost or timed-out session
// costs one attachment at most.

#include "TestFiles.h"
#include "ConfigFile.h"
#include "MailStore.h"
#include "PassFixture.h"
#include "PgServer.h"
#include "QuorlexRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_reader"_s;
const QString password = u"Throughput-Pa55"_s;
const QString database = u"mailstore"_s;
const QStringList attachment{u"Content-Disposition: attachment"_s};
const QString extracting = u"Extracting attachment: %1"_s;
const QString failure = u"Failed to extract from file [%1]: "_s;

QByteArray fixture(const QString &name)
{
    return testFile(QStringLiteral(QUORLEX_EXTRACTOR_DATA "/") + name);
}
} // namespace

class TestThroughput : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    QProcessEnvironment environment() const
    {
        return quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp, QStringLiteral(QUORLEX_FAULT_WORKER));
    }

    QString writeConfig(int workers, bool oneShot = true)
    {
        QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, oneShot);
        config.insert(u"extractTimeout"_s, 600);
        config.insert(u"extractWorkers"_s, workers);
        return writeConfigFile(m_dir.filePath(u"quorlex-%1.json"_s.arg(workers)), config);
    }

    std::unique_ptr<QuorlexRun> newRun()
    {
        return std::make_unique<QuorlexRun>(QStringLiteral(QUORLEX_BINARY), environment());
    }

    QString scalar(const QString &sql)
    {
        QString output;
        if (!m_server.psql(sql, database, &output)) {
            qWarning("%s", qPrintable(m_server.errorString()));
            return u"?"_s;
        }
        return output.trimmed();
    }

    int claims()
    {
        return scalar(u"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"_s).toInt();
    }

    int sessions()
    {
        return scalar(u"SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quorlex'"_s).toInt();
    }

    // The second column of @p query by the first, a part's c_id.
    QMap<qint64, QString> byPart(const QString &query)
    {
        QString output;
        m_server.psql(query, database, &output);
        QMap<qint64, QString> result;
        for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts)) {
            result.insert(line.section(u'|', 0, 0).toLongLong(), line.section(u'|', 1));
        }
        return result;
    }

    // Every part's text, NULL as "<NULL>", by c_id.
    QMap<qint64, QString> texts()
    {
        return byPart(u"SELECT c_id, coalesce(encode(convert_to(c_text, 'UTF8'), 'hex'), '<NULL>') FROM t_part"_s);
    }

    // How many times each part's text was written, by c_id.
    QMap<qint64, int> updates()
    {
        QMap<qint64, int> result;
        const QMap<qint64, QString> counts =
            byPart(u"SELECT p.c_id, (SELECT count(*) FROM part_updates u WHERE u.c_id = p.c_id) FROM t_part p"_s);
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            result.insert(it.key(), it.value().toInt());
        }
        return result;
    }

    bool forgetTexts()
    {
        return m_server.psql(u"UPDATE t_part SET c_text = NULL; TRUNCATE part_updates"_s, database);
    }

    // A part per name, in this order.
    QMap<QString, qint64> addParts(const QList<std::pair<QString, QByteArray>> &parts)
    {
        QMap<QString, qint64> ids;
        for (const auto &[name, content] : parts) {
            const qint64 id = m_store->addPart(name, content, attachment);
            if (id <= 0) {
                qFatal("cannot add a part: %s", qPrintable(m_store->errorString()));
            }
            ids.insert(name, id);
        }
        return ids;
    }

    void runToEnd(QuorlexRun &run, const QString &config)
    {
        run.start({config});
        QVERIFY(finishReleasing(run));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
    }

    // The workers held inside a "handshake" attachment right now, by the file each made beside its job's.
    QStringList jobsHeld() const
    {
        QStringList held;
        QDirIterator it(m_tmp, {u"in-job"_s}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            held << it.next();
        }
        return held;
    }

    // Lets every held worker go on.
    void releaseJobs() const
    {
        for (const QString &held : jobsHeld()) {
            QFile::remove(held);
        }
    }

    // Waits for the end of @p run, letting each held job go on as it comes.
    bool finishReleasing(QuorlexRun &run)
    {
        return QTest::qWaitFor(
            [&] {
                releaseJobs();
                return run.finish(0);
            },
            300000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));

        // Each write of a part's text leaves a row here, whoever makes it.
        QVERIFY2(m_server.psql(u"CREATE TABLE part_updates (c_id bigint NOT NULL);"
                               "CREATE FUNCTION count_part_update() RETURNS trigger LANGUAGE plpgsql "
                               "SECURITY DEFINER AS $$ BEGIN INSERT INTO part_updates VALUES (NEW.c_id); "
                               "RETURN NEW; END $$;"
                               "CREATE TRIGGER count_part_update AFTER UPDATE OF c_text ON t_part "
                               "FOR EACH ROW EXECUTE FUNCTION count_part_update();"_s,
                               database),
                 qPrintable(m_server.errorString()));
    }

    void init()
    {
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
        QVERIFY(m_server.psql(u"TRUNCATE part_updates"_s, database));
        QCOMPARE(claims(), 0);
    }

    void cleanup()
    {
        QDir(m_tmp).removeRecursively();
        QDir().mkpath(m_tmp);
    }

    void sharedWork_data()
    {
        QTest::addColumn<int>("instances");
        QTest::addColumn<int>("workers");
        QTest::addRow("two workers") << 1 << 2;
        QTest::addRow("two instances") << 2 << 1;
        QTest::addRow("two instances of three workers") << 2 << 3;
    }

    // Each attachment is extracted and stored once, whoever takes it, and
    // stored exactly as a single worker stores it.
    void sharedWork()
    {
        QFETCH(int, instances);
        QFETCH(int, workers);

        // Enough held ones at the head for every worker of every instance to hold one at once.
        QList<std::pair<QString, QByteArray>> parts;
        for (int i = 0; i < 8; ++i) {
            parts.append({u"slow-%1.txt"_s.arg(i), faultAttachment("handshake")});
        }
        for (int i = 0; i < 12; ++i) {
            parts.append({u"note-%1.txt"_s.arg(i), "note number " + QByteArray::number(i) + "\n"});
        }
        parts.append({u"report.pdf"_s, fixture(u"document.pdf"_s)});
        parts.append({u"letter.odt"_s, fixture(u"document.odt"_s)});
        parts.append({u"noise.bin"_s, fixture(u"random.bin"_s)});
        QMap<QString, qint64> ids = addParts(parts);
        // Two parts on one large object: its text is made once, for both.
        const qint64 copy =
            m_store->addPartWithContent(u"copy.txt"_s, m_store->contentOf(ids.value(u"note-0.txt"_s)), attachment);
        QVERIFY(copy > 0);

        // The reference: one instance, one worker.
        {
            auto reference = newRun();
            runToEnd(*reference, writeConfig(1));
        }
        const QMap<qint64, QString> expected = texts();
        QVERIFY(!expected.values().contains(u"<NULL>"_s));
        QVERIFY(forgetTexts());

        const QString config = writeConfig(workers);
        std::vector<std::unique_ptr<QuorlexRun>> runs;
        for (int i = 0; i < instances; ++i) {
            runs.push_back(newRun());
            runs.back()->start({config});
        }
        // The workers really overlap: each holds an attachment, with its session open, all at once.
        const int together = instances * workers;
        QVERIFY2(QTest::qWaitFor([&] { return jobsHeld().size() >= together && sessions() >= together; }, 300000),
                 "the workers never ran together");
        for (const auto &run : runs) {
            QVERIFY(finishReleasing(*run));
            QCOMPARE(run->exitStatus(), QProcess::NormalExit);
            QCOMPARE(run->exitCode(), 0);
        }

        QCOMPARE(texts(), expected);
        const QMap<qint64, int> written = updates();
        for (auto it = written.cbegin(); it != written.cend(); ++it) {
            QVERIFY2(it.value() == 1, qPrintable(u"part %1 written %2 times"_s.arg(it.key()).arg(it.value())));
        }

        // Each attachment announced once over all instances, its failure reported once.
        QString out;
        QString err;
        for (const auto &run : runs) {
            QVERIFY2(run->out().contains(extracting.arg(u""_s)), "an instance did no work");
            out += run->out();
            err += run->errors();
        }
        for (const auto &[name, content] : std::as_const(parts)) {
            if (name == u"note-0.txt"_s) {
                continue;
            }
            QVERIFY2(out.count(extracting.arg(name) + u'\n') == 1, qPrintable(name));
        }
        // The shared object: once if another instance had stored it when
        // the second part came up, twice if one pass had both parts (a pass
        // reports every part it selected, as a single instance does).
        const qsizetype shared =
            out.count(extracting.arg(u"note-0.txt"_s) + u'\n') + out.count(extracting.arg(u"copy.txt"_s) + u'\n');
        QVERIFY2(shared == 1 || shared == 2, qPrintable(QString::number(shared)));
        QCOMPARE(err.count(failure.arg(u"noise.bin"_s)), 1);
        QCOMPARE(err.count(u"Failed"_s), 1);
        QVERIFY2(!err.contains(u"Error encountered"_s), qPrintable(err));
        QCOMPARE(claims(), 0);
    }

    // While one attachment is extracted, only its claim is held: the
    // earlier ones were released on their success and failure paths alike,
    // and none is left once the pass is over and the service waits.
    void claimsLastOneAttachment()
    {
        m_store->addPartWithContent(u"gone.pdf"_s, 987654321, attachment);
        const QMap<QString, qint64> ids = addParts({{u"noise.bin"_s, fixture(u"random.bin"_s)},
                                                    {u"good.txt"_s, "a good one\n"},
                                                    {u"slow.txt"_s, faultAttachment("handshake")}});
        auto run = newRun();
        run->start({writeConfig(1, false), u"-o"_s, u"0"_s});
        QVERIFY2(QTest::qWaitFor([&] { return !jobsHeld().isEmpty(); }, 300000), qPrintable(run->errors()));
        QCOMPARE(scalar(u"SELECT string_agg(objid::text, ',') FROM pg_locks WHERE locktype = 'advisory'"_s),
                 QString::number(m_store->contentOf(ids.value(u"slow.txt"_s))));
        releaseJobs();

        QVERIFY(QTest::qWaitFor([&] { return m_store->text(ids.value(u"slow.txt"_s)).has_value(); }, 120000));
        QVERIFY(QTest::qWaitFor([&] { return sessions() == 0; }, 60000));
        QVERIFY(run->running());
        QCOMPARE(claims(), 0);

        run->signal(SIGTERM);
        QVERIFY(run->finish());
        QCOMPARE(run->exitCode(), 0);
        QCOMPARE(run->errors().count(u"Failed to extract from file"_s), 2);
        QCOMPARE(claims(), 0);
    }

    // Workers that share a pass take the largest attachments first, so that
    // none is left alone at the end with a long one; a content the server
    // has no size for comes last, and the pass goes on.
    void largestFirstWithSeveralWorkers()
    {
        m_store->addPartWithContent(u"gone.pdf"_s, 987654321, attachment);
        QList<std::pair<QString, QByteArray>> parts;
        for (int i = 0; i < 4; ++i) {
            parts.append({u"note-%1.txt"_s.arg(i), "note " + QByteArray::number(i) + "\n"});
        }
        // Held in their job until released: while both are, nothing else can have begun.
        parts.append({u"middle.txt"_s, faultAttachment("handshake") + QByteArray(100 * 1024, 'm')});
        parts.append({u"largest.txt"_s, faultAttachment("handshake") + QByteArray(300 * 1024, 'l')});
        addParts(parts);

        auto run = newRun();
        run->start({writeConfig(2)});
        QVERIFY2(QTest::qWaitFor([&] { return jobsHeld().size() == 2; }, 300000), qPrintable(run->errors()));
        run->finish(0); // takes in what it wrote so far
        QVERIFY2(!run->out().contains(u"note-"_s), qPrintable(run->out()));
        QVERIFY(finishReleasing(*run));
        QCOMPARE(run->exitCode(), 0);
        QCOMPARE(run->out().count(extracting.arg(u""_s)), parts.size() + 1);
        QCOMPARE(run->errors().count(u"Failed to extract from file [gone.pdf]"_s), 1);
        QCOMPARE(scalar(u"SELECT count(*) FROM t_part WHERE c_text IS NULL AND c_filename <> 'gone.pdf'"_s), u"0"_s);
    }

    // A stop waits for the pass, all workers included.
    void stopWaitsForEveryWorker()
    {
        QList<std::pair<QString, QByteArray>> parts;
        for (int i = 0; i < 4; ++i) {
            parts.append({u"slow-%1.txt"_s.arg(i), faultAttachment("sleep")});
        }
        for (int i = 0; i < 10; ++i) {
            parts.append({u"note-%1.txt"_s.arg(i), "note " + QByteArray::number(i) + "\n"});
        }
        addParts(parts);
        auto run = newRun();
        run->start({writeConfig(2, false), u"-o"_s, u"0"_s});
        QVERIFY2(run->waitForOut(extracting.arg(u"slow-"_s)), qPrintable(run->errors()));
        run->signal(SIGTERM);
        QVERIFY(run->finish());
        QCOMPARE(run->exitStatus(), QProcess::NormalExit);
        QCOMPARE(run->exitCode(), 0);
        QCOMPARE(run->out().count(extracting.arg(u""_s)), parts.size());
        QVERIFY(run->out().trimmed().endsWith(u"Stopping the attachment text extractor"_s));
        QVERIFY2(run->errors().isEmpty(), qPrintable(run->errors()));
        QCOMPARE(scalar(u"SELECT count(*) FROM t_part WHERE c_text IS NULL"_s), u"0"_s);
        QCOMPARE(claims(), 0);
    }

    // A killed instance's sessions end, and their claims with them: the
    // attachment it was extracting is free for the next run.
    void killedInstanceReleasesItsClaims()
    {
        const QMap<QString, qint64> ids =
            addParts({{u"slow.txt"_s, faultAttachment("handshake")}, {u"slow-too.txt"_s, faultAttachment("handshake")}});
        auto run = newRun();
        run->start({writeConfig(2, false), u"-o"_s, u"0"_s});
        // Both workers inside their attachment.
        QVERIFY2(QTest::qWaitFor([&] { return jobsHeld().size() == 2; }, 300000), qPrintable(run->errors()));
        QCOMPARE(claims(), 2);
        run->signal(SIGKILL);
        QVERIFY(run->finish());
        QCOMPARE(run->exitStatus(), QProcess::CrashExit);
        QVERIFY2(QTest::qWaitFor([&] { return claims() == 0; }, 60000), "a claim outlived its instance");
        QCOMPARE(m_store->text(ids.value(u"slow.txt"_s)), std::nullopt);
        QCOMPARE(m_store->text(ids.value(u"slow-too.txt"_s)), std::nullopt);

        auto next = newRun();
        runToEnd(*next, writeConfig(2));
        QVERIFY2(next->errors().isEmpty(), qPrintable(next->errors()));
        for (const qint64 id : ids) {
            QVERIFY(m_store->text(id).value_or(QString()).contains(u"QUORLEX-FAULT:handshake"_s));
        }
    }

    // The role's idle-in-transaction limit ends sessions that sit in a
    // transaction; a pass opens none while it extracts.
    void idleTransactionLimitIsNoConcern()
    {
        QVERIFY(m_server.psql(u"ALTER ROLE %1 SET idle_in_transaction_session_timeout = '1s'"_s.arg(role)));
        const auto restore = qScopeGuard([&] {
            m_server.psql(u"ALTER ROLE %1 RESET idle_in_transaction_session_timeout"_s.arg(role));
        });
        const QMap<QString, qint64> ids =
            addParts({{u"slow-1.txt"_s, faultAttachment("sleep")}, {u"slow-2.txt"_s, faultAttachment("sleep")}, {u"last.txt"_s, "last\n"}});
        auto run = newRun();
        runToEnd(*run, writeConfig(1));
        QVERIFY2(run->errors().isEmpty(), qPrintable(run->errors()));
        for (const qint64 id : ids) {
            QVERIFY(m_store->text(id).has_value());
        }
    }

    // The service's session ended by the server mid-pass: a new session
    // takes the attachment in hand again, in the same pass, and the rest.
    void lostSessionIsReplaced()
    {
        const QMap<QString, qint64> ids = addParts({{u"slow.txt"_s, faultAttachment("handshake")},
                                                    {u"a.txt"_s, "first after\n"},
                                                    {u"b.txt"_s, "second after\n"},
                                                    {u"c.txt"_s, "third after\n"}});
        auto run = newRun();
        run->start({writeConfig(1)});
        QVERIFY2(QTest::qWaitFor([&] { return !jobsHeld().isEmpty(); }, 300000), qPrintable(run->errors()));
        QCOMPARE(scalar(u"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                        "WHERE application_name = 'quorlex'"_s),
                 u"1"_s);
        QVERIFY(finishReleasing(*run));
        QCOMPARE(run->exitCode(), 0);

        QCOMPARE(run->errors(), QString());
        for (const QString &name : {u"slow.txt"_s, u"a.txt"_s, u"b.txt"_s, u"c.txt"_s}) {
            QVERIFY2(m_store->text(ids.value(name)).has_value(), qPrintable(name));
        }
        QCOMPARE(claims(), 0);
    }
};

QTEST_GUILESS_MAIN(TestThroughput)
#include "tst_throughput.moc"
