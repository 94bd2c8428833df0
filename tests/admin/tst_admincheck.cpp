// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex-admin check on a real server: the keys of the file that the
// service does not read, with the nearest one it does; how the connection
// is protected; the privileges of the operator's guide, granted one by one,
// the large objects included; and the indexes of quorlex-indexes.sql,
// missing, present, present under another name, or left invalid by a
// concurrent build that failed.

#include "ConfigFile.h"
#include "PassFixture.h"
#include "QuorlexRun.h"
#include "TestCertificates.h"

#include <QFile>
#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;

namespace
{
// The fixture sets up the store with this role, and the tests that are not about privileges run
// check as it, so that no missing privilege changes their exit code.
const QString owner = u"quorlex_owner"_s;
const QString ownerPassword = u"Owner-Pa55 word"_s;
const QString database = u"mailstore"_s;

// The codes of check that the data rows use. A connection that fails gives 3, which
// unknownKeysWhenTheConnectionFails() compares directly.
enum ExitStatus {
    Ok = 0,
    BadConfiguration = 2,
    NoPrivilege = 4,
};

// "label ..... value" as check writes it, whatever the dots in between.
bool hasLine(const QString &output, const QString &label, const QString &value)
{
    // Cuts out what stands between the label and the space before the value, and accepts only dots
    // there. For "  CONNECT on database mailstore ..... yes" the sizes are 41 - 31 - 3 - 1 = 6,
    // which leaves " ....."; trimmed, its 5 characters are 5 dots. Looking for the value "2" in a
    // line that ends with "all 2" fails, as letters remain in between.
    for (const QString &line : output.split(u'\n')) {
        if (line.startsWith(label) && line.endsWith(u' ' + value)) {
            const QString between = line.mid(label.size(), line.size() - label.size() - value.size() - 1);
            if (between.isEmpty() || between.trimmed().count(u'.') == between.trimmed().size()) {
                return true;
            }
        }
    }
    return false;
}

// Empty lines are dropped so that the last entry is the last line written, and not the empty piece
// after the final line feed. The list is empty for an empty text, so check the output before
// asking for its last entry.
QStringList lines(const QString &text)
{
    return text.split(u'\n', Qt::SkipEmptyParts);
}
} // namespace

// Each test builds a configuration with config(), changes a few keys, runs the program through
// check() and reads its report line by line. The server, its certificates and the two parts are
// shared, and so are the indexes: the rows of indexes() build on one another. privileges() gives
// each row a fresh role instead, because grants would pile up on a shared one.
class TestAdminCheck : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    // Path of the authority's certificate, set once by initTestCase(). config() and a row of
    // unknownKeys_data() need it, so neither may be used earlier.
    QString m_ca;
    // Number of roles created so far; it makes the next role name unique on the shared server.
    int m_roles = 0;

    // Overwrites the same check.json on each call, so one run must end before the next begins.
    // Returns null when the program does not end in time, and leaves the exit code to the caller.
    std::unique_ptr<QuorlexRun> check(const QJsonObject &config, const QString &lang = u"en_US.UTF-8"_s)
    {
        const QString path = writeConfigFile(m_dir.filePath(u"check.json"_s), config);
        auto run = std::make_unique<QuorlexRun>(
            QStringLiteral(QUORLEX_ADMIN), quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp, QString(), lang));
        run->start({u"check"_s, path});
        if (!run->finish()) {
            return {};
        }
        return run;
    }

    QJsonObject config(const QString &role, const QString &rolePassword) const
    {
        // The letter C goes before a password written in clear, where the encrypted form has an E.
        // The result is a plain object, which the tests change before they hand it to check().
        QJsonObject json = mailStoreConfig(m_server.host(), m_server.port(), role, u"C"_s + rolePassword, database, true);
        // The system's roots would not know the throwaway authority.
        json.insert(u"dbSslRootCert"_s, m_ca);
        return json;
    }

    // Shows the server's own message when the statement fails, since the caller's QVERIFY would
    // report no more than false. Not for SQL that is meant to fail; indexes() calls psql directly
    // for that.
    bool superuserSql(const QString &sql)
    {
        if (!m_server.psql(sql, database)) {
            qWarning("%s", qPrintable(m_server.errorString()));
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // libpq takes these variables as defaults for what a connection does not set, so values
        // from the developer's shell could change the protection that connection() expects to see.
        for (const char *name : {"PGSSLMODE", "PGSSLROOTCERT", "PGREQUIREAUTH"}) {
            qunsetenv(name);
        }
        QString error;
        // The server has to run before TLS can be switched on, and the certificates go to the
        // directory the fixture made.
        QVERIFY2(startPassFixture(owner, ownerPassword, database, &error), qPrintable(error));
        TestCertificates certificates(m_dir.path());
        QVERIFY2(certificates.makeAuthority(u"ca"_s), qPrintable(certificates.errorString()));
        // verify-full compares the host the client connects to with the names in the certificate,
        // so the address has to appear there as an IP entry.
        QVERIFY2(certificates.makeSigned(u"server"_s, u"127.0.0.1"_s, u"ca"_s, u"IP:127.0.0.1"_s),
                 qPrintable(certificates.errorString()));
        QVERIFY2(m_server.enableTls(certificates.certificate(u"server"_s), certificates.key(u"server"_s)),
                 qPrintable(m_server.errorString()));
        // Set last, once the server presents a certificate signed by this authority.
        m_ca = certificates.certificate(u"ca"_s);
        // Two parts, so that a unique index on their header fails to build.
        for (int i = 0; i < 2; ++i) {
            // Both parts carry the same header value, which is the duplicate the unique index
            // meets. Their number also appears in privileges_data(), in "all 2" and "0 of 2", so a
            // third part would change those rows.
            QVERIFY(m_store->addPart(u"a.txt"_s, "some text", {u"Content-Disposition: attachment"_s}) > 0);
        }
    }

    // The expected lines are in the order of the report, which is not that of the row: a
    // QJsonObject keeps its keys sorted and capitals come before small letters, so [Period] comes
    // before [extractTimout].
    void unknownKeys_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("status");

        // Shows that config() itself holds no unknown key, without which the other rows would
        // prove little.
        QTest::addRow("every key known") << u"en_US.UTF-8"_s << QJsonObject{} << QStringList{} << int(Ok);
        QTest::addRow("libpq's names, written as libpq spells them")
            << u"en_US.UTF-8"_s << QJsonObject{{u"sslmode"_s, u"verify-full"_s}, {u"sslrootcert"_s, m_ca}}
            << QStringList{u"[sslmode] (nearest known key: [dbSslMode])"_s,
                           u"[sslrootcert] (nearest known key: [dbSslRootCert])"_s}
            << int(BadConfiguration);
        // Keys are compared with their letter case: Period is not period, and it is reported
        // although the two differ in one letter's case alone.
        QTest::addRow("a typing slip and a letter case")
            << u"en_US.UTF-8"_s << QJsonObject{{u"extractTimout"_s, 10}, {u"Period"_s, 5}}
            << QStringList{u"[Period] (nearest known key: [period])"_s,
                           u"[extractTimout] (nearest known key: [extractTimeout])"_s}
            << int(BadConfiguration);
        // The key and its suggestion stay as they are in French; just the words around them are
        // translated.
        QTest::addRow("in French") << u"fr_FR.UTF-8"_s << QJsonObject{{u"dbSSLMode"_s, u"require"_s}}
                                   << QStringList{u"[dbSSLMode] (clé connue la plus proche : [dbSslMode])"_s}
                                   << int(BadConfiguration);
    }

    void unknownKeys()
    {
        QFETCH(QString, lang);
        QFETCH(QJsonObject, extra);
        QFETCH(QStringList, expected);
        QFETCH(int, status);

        QJsonObject json = config(owner, ownerPassword);
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
            json.insert(it.key(), it.value());
        }
        const auto run = check(json, lang);
        QVERIFY(run);
        // Unknown keys belong to the report on standard output; they are not printed as errors,
        // even though the exit code is 2.
        QCOMPARE(run->errors().trimmed(), QString());
        // The label depends on the language, so a new language in the rows needs its label here.
        const QString label = lang.startsWith(u"fr"_s) ? u"Clé que quorlex ne lit pas"_s : u"Key that quorlex does not read"_s;
        QStringList found;
        for (const QString &line : lines(run->out())) {
            if (line.startsWith(label)) {
                // Keeps the text from the first bracket on, for example "[Period] (nearest known
                // key: [period])". The search includes the space before the bracket and the + 1
                // skips it. If there were no bracket, -1 + 1 = 0 would keep the whole line and the
                // comparison would fail.
                found << line.mid(line.indexOf(u" ["_s) + 1);
            }
        }
        // Compares the whole list, so a key reported twice, or one too many, fails as well.
        QCOMPARE(found, expected);
        QCOMPARE(run->exitCode(), status);
        // The rest of the check still runs: the operator sees everything at once.
        QVERIFY2(run->out().contains(lang.startsWith(u"fr"_s) ? u"Index de quorlex-indexes.sql"_s
                                                              : u"Indexes of quorlex-indexes.sql"_s),
                 qPrintable(run->out()));
    }

    // The connection fails, perhaps for the very key misspelt: the keys are named all the same.
    void unknownKeysWhenTheConnectionFails()
    {
        QJsonObject json = config(owner, ownerPassword);
        // Nothing is expected to listen on this port, so the connection is refused whatever the
        // other keys say.
        json.insert(u"dbPort"_s, PgServer::freeLoopbackPort());
        json.insert(u"sslmode"_s, u"verify-full"_s);
        const auto run = check(json);
        QVERIFY(run);
        // The failed connection decides the exit code: 3, and not the 2 that an unknown key gives
        // by itself.
        QCOMPARE(run->exitCode(), 3);
        // The keys go to standard output and the connection error to standard error, so both reach
        // the operator.
        QVERIFY2(run->out().contains(u"[sslmode] (nearest known key: [dbSslMode])"_s), qPrintable(run->out()));
        QVERIFY2(run->errors().startsWith(u"quorlex-admin: Cannot connect to the mail store: "_s), qPrintable(run->errors()));
    }

    // A null value in a row tells connection() to remove the key, which an inserted value could
    // not express. The other values replace or add keys.
    void connection_data()
    {
        QTest::addColumn<QJsonObject>("keys");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("clearPassword");

        // Runs the configuration of config() unchanged.
        QTest::addRow("verify-full") << QJsonObject{}
                                     << u"server certificate and host name verified (sslmode verify-full)"_s
                                     << u"refused"_s;
        // The root certificate has to go as well: with one given, libpq makes require check the
        // server's certificate as verify-ca does, and the connection would no longer be
        // unverified.
        QTest::addRow("require") << QJsonObject{{u"dbSslRootCert"_s, QJsonValue()}, {u"dbSslMode"_s, u"require"_s}}
                                 << u"server NOT verified (sslmode require): anyone on the way can pose as the server"_s
                                 << u"refused"_s;
        // Without TLS the password would travel readable, hence the key that allows it.
        QTest::addRow("disable, the clear password allowed")
            << QJsonObject{{u"dbSslRootCert"_s, QJsonValue()},
                           {u"dbSslMode"_s, u"disable"_s},
                           {u"dbAllowClearPassword"_s, true}}
            << u"NOT encrypted (sslmode disable)"_s << u"allowed (dbAllowClearPassword)"_s;
        // libpq takes a host that begins with a slash as the directory of a Unix socket. The line
        // on the clear password differs here, because it never leaves the machine.
        QTest::addRow("the local socket")
            << QJsonObject{{u"dbSslRootCert"_s, QJsonValue()}, {u"dbHost"_s, m_server.socketDirectory()}}
            << u"local socket, not encrypted (none needed)"_s << u"allowed over the local socket"_s;
    }

    void connection()
    {
        QFETCH(QJsonObject, keys);
        QFETCH(QString, expected);
        QFETCH(QString, clearPassword);

        QJsonObject json = config(owner, ownerPassword);
        for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
            if (it.value().isNull()) {
                json.remove(it.key());
            } else {
                json.insert(it.key(), it.value());
            }
        }
        const auto run = check(json);
        QVERIFY(run);
        QString shown;
        for (const QString &line : lines(run->out())) {
            // Keeps the whole line, as the text before the expected ending holds the TLS version
            // that is checked next.
            if (line.startsWith(u"Connection to the mail store"_s)) {
                shown = line;
            }
        }
        QVERIFY2(shown.endsWith(expected), qPrintable(run->out()));
        // Applies to both rows that use TLS, since "NOT verified" contains "verified" too; the
        // other two rows pass without the test. The version is cut after "TLSv1." so that 1.2 and
        // 1.3 both fit.
        QVERIFY2(!expected.contains(u"verified"_s) || shown.contains(u"encrypted (TLSv1."_s), qPrintable(shown));
        QVERIFY2(hasLine(run->out(), u"Password in clear to a server not verified"_s, clearPassword),
                 qPrintable(run->out()));
    }

    // %1 is replaced by the role of the row. "LARGE OBJECTS" is no SQL but a mark that makes
    // privileges() run the grants file.
    void privileges_data()
    {
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<QString>("largeObjects");
        QTest::addColumn<int>("status");

        const QString tables = u"GRANT SELECT ON t_part, t_header, r_part_header TO %1"_s;
        const QString update = u"GRANT UPDATE (c_text) ON t_part TO %1"_s;
        // The empty largeObjects means that the line must be absent from the report, not that its
        // value is empty.
        QTest::addRow("nothing granted")
            << QStringList{}
            << QStringList{u"SELECT on t_part"_s, u"UPDATE (c_text) on t_part"_s, u"SELECT on t_header"_s,
                           u"SELECT on r_part_header"_s}
            << QString() << int(NoPrivilege);
        // The large objects are in order here, so the exit code 4 comes from the one missing
        // UPDATE.
        QTest::addRow("the tables, not the text")
            << QStringList{tables, u"LARGE OBJECTS"_s} << QStringList{u"UPDATE (c_text) on t_part"_s} << u"all 2"_s
            << int(NoPrivilege);
        // The list of missing table privileges is empty, yet the exit code is still 4: unreadable
        // large objects count as a missing privilege.
        QTest::addRow("the tables, not the large objects")
            << QStringList{tables, update} << QStringList{} << u"0 of 2; MISSING on 2 (quorlex-grants.sql grants them)"_s
            << int(NoPrivilege);
        QTest::addRow("everything the operator's guide lists")
            << QStringList{tables, update, u"LARGE OBJECTS"_s} << QStringList{} << u"all 2"_s << int(Ok);
    }

    void privileges()
    {
        QFETCH(QStringList, grants);
        QFETCH(QStringList, missing);
        QFETCH(QString, largeObjects);
        QFETCH(int, status);

        // A role of its own per row: what it holds is what the row granted.
        const QString role = u"quorlex_check_%1"_s.arg(++m_roles);
        const QString rolePassword = u"Check-Pa55 %1"_s.arg(m_roles);
        QVERIFY2(m_server.createRole(role, rolePassword), qPrintable(m_server.errorString()));
        for (const QString &grant : grants) {
            // The mark has to be caught before the other branch, which would send it to the server
            // as a statement.
            if (grant == u"LARGE OBJECTS"_s) {
                // As the operator's guide has them granted: by the file made for it.
                QFile file(QStringLiteral(QUORLEX_GRANTS_SQL));
                QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
                // The file takes the role from a psql variable. The line feed is needed, as \set
                // reads up to the end of its line. arg() applies to the first string alone, so a
                // percent sign in the file stays untouched.
                QVERIFY(superuserSql(u"\\set role %1\n"_s.arg(role) + QString::fromUtf8(file.readAll())));
            } else {
                QVERIFY(superuserSql(grant.arg(role)));
            }
        }
        const auto run = check(config(role, rolePassword));
        QVERIFY(run);
        QCOMPARE(run->exitCode(), status);
        QVERIFY2(run->out().contains(u"Privileges of the role [%1]"_s.arg(role)), qPrintable(run->out()));
        // Expected even when the row grants nothing, because PostgreSQL lets any role connect to a
        // new database by default.
        QVERIFY2(hasLine(run->out(), u"  CONNECT on database mailstore"_s, u"yes"_s), qPrintable(run->out()));
        for (const QString &privilege : {u"SELECT on t_part"_s, u"UPDATE (c_text) on t_part"_s, u"SELECT on t_header"_s,
                                         u"SELECT on r_part_header"_s}) {
            // Checks the four privileges in each row, so one that is wrongly reported as missing
            // fails just like one wrongly reported as held.
            QVERIFY2(hasLine(run->out(), u"  "_s + privilege, missing.contains(privilege) ? u"MISSING"_s : u"yes"_s),
                     qPrintable(privilege + u"\n"_s + run->out()));
        }
        if (largeObjects.isEmpty()) {
            QVERIFY2(!run->out().contains(u"large objects of the parts"_s), qPrintable(run->out()));
        } else {
            QVERIFY2(hasLine(run->out(), u"  SELECT on the large objects of the parts"_s, largeObjects),
                     qPrintable(run->out()));
        }
        // The closing line sums up the report: it names the section to change, or says that there
        // is nothing to do.
        QCOMPARE(lines(run->out()).constLast(), status == Ok ? u"Nothing to change"_s
                                                           : u"To change: Privileges of the role [%1]"_s.arg(role));
    }

    // The rows depend on their order. Each starts from the indexes the one before left: the file
    // creates both, the third row replaces the first index, and the fourth still expects
    // parts_by_content while it spoils the second. A row run alone would not find this state.
    void indexes_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("attachment");

        // No index has been created yet, and the report says what that costs the pass.
        QTest::addRow("none") << QString() << u"MISSING: the pass reads the whole of t_part"_s
                              << u"MISSING: the pass reads the whole of t_header"_s;
        QTest::addRow("the operator's guide's") << u"FILE"_s << u"present"_s << u"present"_s;
        // The index is recognized by the column it covers, and the report gives the name found.
        QTest::addRow("another name, the same column")
            << u"DROP INDEX t_part_content_idx; CREATE INDEX parts_by_content ON t_part (c_content);"_s
            << u"present, as parts_by_content"_s << u"present"_s;
        // A concurrent build that fails leaves its index behind, never used.
        QTest::addRow("left invalid by a failed concurrent build")
            << u"DROP INDEX t_header_attachment_idx;\n"
               "CREATE UNIQUE INDEX CONCURRENTLY t_header_attachment_idx ON t_header (c_value);"_s
            << u"present, as parts_by_content"_s
            << u"INVALID (t_header_attachment_idx, a concurrent build that failed: drop it and run quorlex-indexes.sql again)"_s;
    }

    void indexes()
    {
        QFETCH(QString, sql);
        QFETCH(QString, content);
        QFETCH(QString, attachment);

        // FILE is a mark for the script the operator runs, an empty text leaves the store as it
        // is, and anything else is run as SQL.
        if (sql == u"FILE"_s) {
            QFile file(QStringLiteral(QUORLEX_INDEXES_SQL));
            QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
            QVERIFY(superuserSql(QString::fromUtf8(file.readAll())));
        } else if (!sql.isEmpty()) {
            // The failed build is the point of its row: its error is expected.
            m_server.psql(sql, database);
        }
        // Runs as the owner, who lacks no privilege, so the exit code below depends on the indexes
        // alone.
        const auto run = check(config(owner, ownerPassword));
        QVERIFY(run);
        // The label is the name used in quorlex-indexes.sql, even when the index found has another
        // one.
        QVERIFY2(hasLine(run->out(), u"  t_part_content_idx"_s, content), qPrintable(run->out()));
        QVERIFY2(hasLine(run->out(), u"  t_header_attachment_idx"_s, attachment), qPrintable(run->out()));
        // Advice, not a fault: a small store does well without them.
        QCOMPARE(run->exitCode(), int(Ok));
    }
};

// A test without a window system; the moc file has to be included here since the Q_OBJECT class
// has no header of its own.
QTEST_GUILESS_MAIN(TestAdminCheck)
#include "tst_admincheck.moc"
