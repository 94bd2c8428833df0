// SPDX-License-Identifier: GPL-3.0-or-later
//
// What a pass costs the database per attachment, counted on the server: its
// log of every statement quorlex's role sends (log_statement = all). Each
// statement is a round trip that libpq waits for unless it is pipelined, so
// on a remote store this count is what bounds a pass. The test holds it to
// its figure: a change that adds statements per attachment fails here.
//
// Two passes over stores of different sizes, so that what a pass costs
// whatever its size (the connection, the selection) cancels out.
#include "ConfigFile.h"
#include "MailStore.h"
#include "PassFixture.h"
#include "PgServer.h"
#include "QuorlexRun.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_counted"_s;
const QString password = u"Statements-Pa55"_s;
const QString database = u"mailstore"_s;
const QStringList attachment{u"Content-Disposition: attachment"_s};

// The most statements one attachment may cost the one-instance path today:
// the claim with what it reads, the content, the text, the release.
constexpr double statementsPerAttachment = 4;
// What each further instance may add per attachment: a part another one
// holds or has done costs it one statement, or two when it took the claim
// just as the other let go of a stored part.
constexpr double statementsPerOtherInstance = 2;
} // namespace

class TestStatements : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    QString logFile() const
    {
        return m_server.socketDirectory() + u"/server.log"_s;
    }

    qint64 logSize() const
    {
        return QFileInfo(logFile()).size();
    }

    // The statements the role sent since @p offset of the log, each logged
    // once: simple queries as "statement:", the extended protocol's as "execute".
    int statementsSince(qint64 offset) const
    {
        QFile log(logFile());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(offset)) {
            return -1;
        }
        const QString text = QString::fromUtf8(log.readAll());
        const QRegularExpression statement(u"^\\[%1\\] LOG:  (statement|execute [^:]*):"_s.arg(role),
                                           QRegularExpression::MultilineOption);
        int count = 0;
        for (auto it = statement.globalMatch(text); it.hasNext(); it.next()) {
            ++count;
        }
        return count;
    }

    // One single pass of the real program in each of @p instances at once; the statements they sent.
    int pass(int instances)
    {
        const QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, true);
        const QString file = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config);
        // The server writes its log as it goes: what it has not flushed yet comes with the next line.
        const qint64 offset = logSize();
        std::vector<std::unique_ptr<QuorlexRun>> runs;
        for (int i = 0; i < instances; ++i) {
            runs.push_back(std::make_unique<QuorlexRun>(QStringLiteral(QUORLEX_BINARY),
                                                        quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp)));
            runs.back()->start({file});
        }
        for (const auto &run : runs) {
            if (!run->finish() || run->exitCode() != 0) {
                qWarning("the pass failed: %s", qPrintable(run->errors()));
                return -1;
            }
        }
        // A statement of our own after the pass: once it is in the log, so is everything before it.
        // Logged under the superuser's name, so never counted; looked for
        // after this pass's start only, past an earlier pass's mark.
        m_server.psql(u"SET log_statement = 'all'; SELECT 'quorlex-statements-mark'"_s, database);
        const bool logged = QTest::qWaitFor([&] {
            QFile log(logFile());
            return log.open(QIODevice::ReadOnly) && log.seek(offset) && log.readAll().contains("quorlex-statements-mark");
        });
        if (!logged) {
            qWarning("the server's log never showed the statement after the pass");
            return -1;
        }
        return statementsSince(offset);
    }

    void addParts(int count)
    {
        for (int i = 0; i < count; ++i) {
            const QByteArray content = "Relevé numéro " + QByteArray::number(i) + " du verger.\n";
            QVERIFY2(m_store->addPart(u"releve-%1.txt"_s.arg(i), content, attachment) > 0, qPrintable(m_store->errorString()));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
        // The role's statements alone, each line naming it.
        QVERIFY2(m_server.psql(u"ALTER SYSTEM SET log_line_prefix = '[%u] '"_s), qPrintable(m_server.errorString()));
        QVERIFY2(m_server.psql(u"ALTER ROLE %1 SET log_statement = 'all'"_s.arg(role)), qPrintable(m_server.errorString()));
        QVERIFY2(m_server.psql(u"SELECT pg_reload_conf()"_s), qPrintable(m_server.errorString()));
    }

    void perAttachment_data()
    {
        QTest::addColumn<int>("instances");
        QTest::addRow("one instance") << 1;
        QTest::addRow("four instances") << 4;
    }

    void perAttachment()
    {
        QFETCH(int, instances);
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
        addParts(5);
        const int small = pass(instances);
        QVERIFY(small > 0);
        addParts(25);
        const int large = pass(instances);
        QVERIFY(large > 0);
        // Every part has its text, whoever stored it.
        QString left;
        QVERIFY(m_server.psql(u"SELECT count(*) FROM t_part WHERE c_text IS NULL"_s, database, &left));
        QCOMPARE(left.trimmed(), u"0"_s);
        // The second pass reads the 25 new parts only: the 5 before have their text.
        const double perAttachment = double(large - small) / 20;
        const double most = statementsPerAttachment + (instances - 1) * statementsPerOtherInstance;
        qInfo("%d instance(s), statements: %d for 5 attachments, %d for 25: %.2f per attachment", instances, small, large,
              perAttachment);
        QVERIFY2(perAttachment <= most, qPrintable(u"%1 statements per attachment, more than %2"_s.arg(perAttachment).arg(most)));
    }
};

QTEST_GUILESS_MAIN(TestStatements)
#include "tst_statements.moc"
