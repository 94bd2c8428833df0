// SPDX-License-Identifier: GPL-3.0-or-later
//
// A TLS setting written under libpq's name in the configuration file is
// not read, as no unknown key is: the real program says so once at start,
// on standard error, with the key it reads, and goes on. Other unknown
// keys stay quiet.

#include "ConfigFile.h"
#include "PassFixture.h"
#include "QuorlexRun.h"

#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_keys"_s;
const QString password = u"Keys-Pa55 word"_s;
const QString database = u"mailstore"_s;
} // namespace

class TestTlsKeysNotRead : public QObject, protected PassFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
    }

    void saidAtStart_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QStringList>("said");

        QTest::addRow("libpq's names") << QJsonObject{{u"sslmode"_s, u"verify-full"_s}, {u"sslrootcert"_s, u"/etc/ca.crt"_s}}
                                       << QStringList{u"[sslmode] is not read: the connection does without it (nearest key read: [dbSslMode])"_s,
                                                      u"[sslrootcert] is not read: the connection does without it (nearest key read: [dbSslRootCert])"_s};
        QTest::addRow("a letter case") << QJsonObject{{u"dbSSLMode"_s, u"verify-full"_s}}
                                       << QStringList{u"[dbSSLMode] is not read: the connection does without it (nearest key read: [dbSslMode])"_s};
        QTest::addRow("a key of another kind") << QJsonObject{{u"comment"_s, u"quorlex on the mail host"_s}} << QStringList{};
        QTest::addRow("the keys quorlex reads") << QJsonObject{{u"dbSslMode"_s, u"prefer"_s}} << QStringList{};
    }

    void saidAtStart()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(QStringList, said);

        QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, true);
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
            config.insert(it.key(), it.value());
        }
        const QString path = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config);
        QVERIFY(!path.isEmpty());
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY),
                       quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp, QStringLiteral(QUORLEX_EXTRACTOR)));
        run.start({path});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        // A pass all the same: the key's absence is not a fault of the file.
        QVERIFY2(run.out().contains(u"No attachment to analyze"_s), qPrintable(run.out()));

        QStringList lines;
        for (const QString &line : run.errors().split(u'\n', Qt::SkipEmptyParts)) {
            lines << line;
        }
        QCOMPARE(lines.size(), said.size());
        for (qsizetype i = 0; i < said.size(); ++i) {
            // One console line each: a timestamp, then the text.
            QVERIFY2(lines.at(i).startsWith(u'['), qPrintable(lines.at(i)));
            QVERIFY2(lines.at(i).endsWith(u"] The configuration key "_s + said.at(i)), qPrintable(lines.at(i)));
        }
    }
};

QTEST_GUILESS_MAIN(TestTlsKeysNotRead)
#include "tst_tlskeysnotread.moc"
