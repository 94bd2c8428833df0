// SPDX-License-Identifier: GPL-3.0-or-later
//
// The real program against a mail store that lives while it works: parts
// changed, rows locked, sessions ended and servers made read-only while an
// attachment is being extracted, and a real PgBouncer in front of the
// server. The test worker holds a job until the test lets it go, so each
// change lands inside the job.

#include "ConfigFile.h"
#include "MailStore.h"
#include "PassFixture.h"
#include "PgBouncer.h"
#include "PgServer.h"
#include "QuorlexRun.h"

#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QTest>
#include <QScopeGuard>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_live"_s;
const QString password = u"Live-Pa55 word"_s;
const QString database = u"livemail"_s;
const QStringList attachment{u"Content-Disposition: attachment"_s};
// What makes the test worker hold the job until the test removes its marker.
const QByteArray held("QUORLEX-FAULT:handshake\nheld while the store changes\n");
// The first key of quorlex's claims.
const QString claimKeys = u"1364347992"_s;
} // namespace

class TestLiveStore : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    enum Change { Unchanged, RewrittenInPlace, OidReused };
    enum Loss { Terminated, Restarted };

    struct Pass {
        int exitCode = -1;
        QString out;
        QString err;
    };

    // A single-run pass of the real program, on @p port (the server's unless given).
    std::unique_ptr<QuorlexRun> startPass(quint16 port = 0)
    {
        QJsonObject config = mailStoreConfig(m_server.host(), port ? port : m_server.port(), role, m_encryptedPassword,
                                             database, true);
        config.insert(u"extractTimeout"_s, 120);
        const QString configPath = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config);
        ::chmod(QFile::encodeName(configPath).constData(), 0600);
        auto run = std::make_unique<QuorlexRun>(
            QStringLiteral(QUORLEX_BINARY),
            quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp, QStringLiteral(QUORLEX_FAULT_WORKER)));
        run->start({configPath});
        if (!QTest::qWaitFor([&] { return run->running(); }, 10000)) {
            qWarning("quorlex did not start");
        }
        return run;
    }

    static Pass finish(QuorlexRun &run)
    {
        Pass pass;
        if (!run.finish()) {
            qWarning("the pass did not end");
            return pass;
        }
        pass.exitCode = run.exitCode();
        pass.out = run.out();
        pass.err = run.errors().trimmed();
        return pass;
    }

    Pass runPass(quint16 port = 0)
    {
        const auto run = startPass(port);
        return finish(*run);
    }

    // The marker of a job the worker holds, once there is one; empty when the run ended first.
    QString heldJob(QuorlexRun &run)
    {
        QString marker;
        (void)QTest::qWaitFor(
            [&] {
                QDirIterator it(m_tmp, {u"in-job"_s}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
                if (it.hasNext()) {
                    marker = it.next();
                    return true;
                }
                return !run.running();
            },
            60000);
        return marker;
    }

    // Lets every held job go, until the run ends.
    static void releaseAll(QuorlexRun &run, const QString &tmp)
    {
        (void)QTest::qWaitFor(
            [&] {
                QDirIterator it(tmp, {u"in-job"_s}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    QFile::remove(it.next());
                }
                return !run.running();
            },
            120000);
    }

    bool psql(const QString &sql, QString *output = nullptr)
    {
        return m_server.psql(sql, database, output);
    }

    // Claims that some session still holds on the server.
    QString claimsHeld()
    {
        QString count;
        psql(u"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = %1"_s.arg(claimKeys), &count);
        return count.trimmed();
    }

    std::unique_ptr<PgConnection> connect()
    {
        auto connection = std::make_unique<PgConnection>(
            PgConnectionSettings{database, role, password, m_server.host(), m_server.port(), {}});
        connection->open();
        return connection;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
    }

    void init()
    {
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
    }

    void changedWhileExtracting_data()
    {
        QTest::addColumn<int>("change");
        QTest::addRow("unchanged: stored") << int(Unchanged);
        QTest::addRow("content rewritten in place, text reset") << int(RewrittenInPlace);
        QTest::addRow("part expunged, its oid given to a new part") << int(OidReused);
    }

    // A text goes only to a part that still holds the content that was
    // read; a part that changed is left for the next pass, without a line.
    void changedWhileExtracting()
    {
        QFETCH(int, change);
        const qint64 part = m_store->addPart(u"held.txt"_s, held, attachment);
        QVERIFY2(part > 0, qPrintable(m_store->errorString()));
        const qint64 oid = m_store->contentOf(part);

        const auto run = startPass();
        const QString marker = heldJob(*run);
        QVERIFY2(!marker.isEmpty(), qPrintable(run->out() + run->rawErr()));
        qint64 newPart = part;
        if (change == RewrittenInPlace) {
            QVERIFY2(psql(u"SELECT lo_truncate(lo_open(%1, 393216), 0);"
                          "SELECT lo_put(%1, 0, convert_to('the rewritten content', 'UTF8'));"
                          "UPDATE t_part SET c_text = NULL WHERE c_id = %2;"_s.arg(oid).arg(part)),
                     qPrintable(m_server.errorString()));
        } else if (change == OidReused) {
            QVERIFY2(psql(u"DELETE FROM r_part_header WHERE c_part = %2; DELETE FROM t_part WHERE c_id = %2;"
                          "SELECT lo_unlink(%1);"
                          "SELECT lo_from_bytea(%1, convert_to('a new message on the old oid', 'UTF8'));"
                          "ALTER LARGE OBJECT %1 OWNER TO %3;"_s.arg(oid).arg(part).arg(role)),
                     qPrintable(m_server.errorString()));
            newPart = m_store->addPartWithContent(u"new.txt"_s, oid, attachment);
            QVERIFY(newPart > 0);
        }
        QFile::remove(marker);
        const Pass pass = finish(*run);
        QCOMPARE(pass.exitCode, 0);
        QCOMPARE(pass.err, QString());

        bool ok = false;
        const std::optional<QString> text = m_store->text(newPart, &ok);
        QVERIFY(ok);
        if (change == Unchanged) {
            QVERIFY(text.value_or(QString()).contains(u"held while the store changes"_s));
            return;
        }
        QCOMPARE(text, std::nullopt);
        // The next pass reads what the part holds now.
        const Pass next = runPass();
        QCOMPARE(next.err, QString());
        const QString now = m_store->text(newPart).value_or(QString());
        QVERIFY2(now.contains(change == RewrittenInPlace ? u"the rewritten content"_s : u"a new message on the old oid"_s),
                 qPrintable(now));
        QVERIFY(!now.contains(u"held while"_s));
    }

    // A row the mail server keeps locked past the lock timeout at the store
    // step: the store is tried again, and the text is stored once the lock
    // is gone, without a failure line.
    void lockedAtTheStoreIsRetried()
    {
        const qint64 part = m_store->addPart(u"locked.txt"_s, held, attachment);
        const auto run = startPass();
        const QString marker = heldJob(*run);
        QVERIFY(!marker.isEmpty());
        auto mailServer = connect();
        mailServer->exec(u"SET lock_timeout = 0"_s);
        mailServer->startTransaction(SqlEnums::ReadCommitted);
        mailServer->readSql(u"SELECT c_id FROM t_part WHERE c_id = $1 FOR UPDATE"_s, {QString::number(part)});
        QFile::remove(marker);
        // Past the 5 s lock timeout of one attempt.
        QTest::qWait(7000);
        QVERIFY(run->running());
        mailServer->commit();
        const Pass pass = finish(*run);
        QCOMPARE(pass.err, QString());
        QVERIFY(m_store->text(part).value_or(QString()).contains(u"held while the store changes"_s));
        QCOMPARE(claimsHeld(), u"0"_s);
    }

    void sessionLostMidJob_data()
    {
        QTest::addColumn<int>("loss");
        QTest::addRow("session terminated") << int(Terminated);
        QTest::addRow("server restarted") << int(Restarted);
    }

    // The session lost while the job runs: the attachment is taken again
    // on a new session in the same pass, and stored.
    void sessionLostMidJob()
    {
        QFETCH(int, loss);
        const qint64 part = m_store->addPart(u"lost.txt"_s, held, attachment);
        const qint64 other = m_store->addPart(u"other.txt"_s, "another attachment\n", attachment);
        const auto run = startPass();
        const QString marker = heldJob(*run);
        QVERIFY(!marker.isEmpty());
        if (loss == Terminated) {
            QVERIFY(m_server.psql(u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                                  "'quorlex'"_s));
            releaseAll(*run, m_tmp);
        } else {
            m_server.stop();
            QFile::remove(marker);
            // Down a little longer than the first reconnections.
            QTest::qWait(1500);
            QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
            releaseAll(*run, m_tmp);
        }
        const Pass pass = finish(*run);
        QCOMPARE(pass.exitCode, 0);
        QVERIFY(m_store->text(part).value_or(QString()).contains(u"held while the store changes"_s));
        QVERIFY(m_store->text(other).value_or(QString()).contains(u"another attachment"_s));
        QVERIFY2(!pass.err.contains(u"Failed to extract"_s), qPrintable(pass.err));
        if (loss == Restarted) {
            // The wait said once; the server's own words on its way down as console lines too.
            QCOMPARE(pass.err.count(u"The database connection was lost ("_s), 1);
            for (const QString &line : pass.err.split(u'\n')) {
                QVERIFY2(line.startsWith(u'['), qPrintable(pass.err));
            }
        } else {
            QCOMPARE(pass.err, QString());
        }
    }

    // A role's idle_session_timeout shorter than a job does not end the
    // session that waits for it.
    void idleSessionTimeoutShorterThanAJob()
    {
        QVERIFY(m_server.psql(u"ALTER ROLE %1 SET idle_session_timeout = '500ms';"_s.arg(role)));
        const auto reset = qScopeGuard([&] { m_server.psql(u"ALTER ROLE %1 RESET idle_session_timeout;"_s.arg(role)); });
        const qint64 part = m_store->addPart(u"slow.txt"_s, "QUORLEX-FAULT:sleep\nslow to extract\n", attachment);
        const Pass pass = runPass();
        QCOMPARE(pass.err, QString());
        QVERIFY(m_store->text(part).value_or(QString()).contains(u"slow to extract"_s));
    }

    void readOnlyServer_data()
    {
        QTest::addColumn<bool>("fromTheStart");
        QTest::addRow("read-only from the start") << true;
        QTest::addRow("read-only while the first job runs") << false;
    }

    // A server that takes no writes ends the pass at once, with one line;
    // nothing else is read or extracted, every part waits.
    void readOnlyServer()
    {
        QFETCH(bool, fromTheStart);
        const qint64 first = m_store->addPart(u"first.txt"_s, held, attachment);
        const qint64 second = m_store->addPart(u"second.txt"_s, held, attachment);
        const auto reset = qScopeGuard([&] {
            m_server.psql(u"ALTER SYSTEM RESET default_transaction_read_only; SELECT pg_reload_conf();"_s);
        });
        const QString readOnly = u"ALTER SYSTEM SET default_transaction_read_only = on; SELECT pg_reload_conf();"_s;
        if (fromTheStart) {
            QVERIFY(m_server.psql(readOnly));
        }
        const auto run = startPass();
        if (!fromTheStart) {
            const QString marker = heldJob(*run);
            QVERIFY(!marker.isEmpty());
            QVERIFY(m_server.psql(readOnly));
            QTest::qWait(300); // the reload reaches the sessions
            QFile::remove(marker);
        }
        const Pass pass = finish(*run);
        QCOMPARE(pass.exitCode, 0);
        QCOMPARE(pass.err.count(u'\n'), 0);
        QVERIFY2(pass.err.contains(u"The database server accepts no writes"_s), qPrintable(pass.err));
        QCOMPARE(pass.out.count(u"Extracting attachment:"_s), fromTheStart ? 0 : 1);
        QCOMPARE(m_store->text(first), std::nullopt);
        QCOMPARE(m_store->text(second), std::nullopt);
    }

    void pooler_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("poolSize");
        QTest::addColumn<bool>("works");
        QTest::addRow("session pooling") << u"session"_s << 2 << true;
        QTest::addRow("transaction pooling, one server session") << u"transaction"_s << 1 << false;
        QTest::addRow("transaction pooling, several server sessions") << u"transaction"_s << 4 << false;
        QTest::addRow("statement pooling") << u"statement"_s << 4 << false;
    }

    // Behind PgBouncer: in session mode as directly; in transaction or
    // statement mode, where claims cannot hold, nothing is claimed, read
    // or stored, and one line says what to change.
    void pooler()
    {
        QFETCH(QString, mode);
        QFETCH(int, poolSize);
        QFETCH(bool, works);
        PgBouncer bouncer;
        QVERIFY2(bouncer.start(m_server, database, role, password, mode, poolSize), qPrintable(bouncer.errorString()));
        const qint64 first = m_store->addPart(u"first.txt"_s, "first through the pooler\n", attachment);
        const qint64 second = m_store->addPart(u"second.txt"_s, "second through the pooler\n", attachment);

        const Pass pass = runPass(bouncer.port());
        QCOMPARE(pass.exitCode, 0);
        if (works) {
            QCOMPARE(pass.err, QString());
            QVERIFY(m_store->text(first).value_or(QString()).contains(u"first through the pooler"_s));
            QVERIFY(m_store->text(second).value_or(QString()).contains(u"second through the pooler"_s));
        } else {
            QCOMPARE(pass.err.count(u'\n'), 0);
            QVERIFY2(pass.err.contains(u"pool_mode = session"_s), qPrintable(pass.err));
            QVERIFY2(!pass.out.contains(u"Extracting attachment"_s), qPrintable(pass.out));
            QCOMPARE(m_store->text(first), std::nullopt);
            QCOMPARE(m_store->text(second), std::nullopt);
        }
        // No claim left on the pooler's server sessions.
        QCOMPARE(claimsHeld(), u"0"_s);
    }
};

QTEST_GUILESS_MAIN(TestLiveStore)
#include "tst_livestore.moc"
