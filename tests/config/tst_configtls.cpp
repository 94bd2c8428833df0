// SPDX-License-Identifier: GPL-3.0-or-later
//
// The TLS keys of the configuration file on real servers: one with TLS,
// whose certificate a throwaway authority signed, and one that offers no
// TLS and asks a role for its password in clear. What the loader refuses
// before connecting, what the connection is (encrypted, verified), and that
// a password goes in clear only to a server its certificate vouches for.

#include "ConfigFile.h"
#include "Exception.h"
#include "PgServer.h"
#include "QuorlexConfig.h"
#include "TestCertificates.h"

#include <kwt/Translator.h>
#include <pgsql/PgConnection.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;

namespace
{
// Writes JSON configurations to a temporary file, loads them through QuorlexConfig::loadConfig()
// and checks either the message thrown or the connection obtained. initTestCase() makes the
// certificates first, then gives both servers the same roles and database and sets their access
// rules; the data functions take their file paths from those certificates. A row adds its own keys
// to a valid base configuration, so its outcome comes from those keys, the role, the host and the
// server chosen. The file and the singleton are reused, so a test loads its own configuration
// before it reads the singleton.
const QString database = u"mailstore"_s;
// The role decides how the server authenticates: the access rules added in initTestCase() name the
// clear and the certificate roles, while this one has no rule of its own there.
const QString scramRole = u"quorlex_scram"_s;
const QString clearRole = u"quorlex_clear"_s;
const QString certRole = u"quorlex_cert"_s;
// Shared by the three roles on both servers, so a refused login is not due to a wrong password.
const QString password = u"Tls-Pa55 word"_s;

// An exception's detail starts with the signature of the function that threw it, so a match also
// proves that the loader itself refused, not the connection code.
QString loaderMessage(const QString &text)
{
    return u"QuorlexConfig* QuorlexConfig::loadConfig(const QString&, bool) -> "_s + text;
}

// Turns a throwing call into a value that can be compared: the exception's detail, or an empty
// string when nothing was thrown. Only Exception is caught; another type would pass through.
QString thrownBy(const std::function<void()> &call)
{
    try {
        call();
    } catch (Exception &e) {
        return e.detail();
    }
    return QString();
}

// Names a server in a data row; config() turns the name into the member object and its port.
enum class Server { Tls, Plain };

// What the connection must be once open.
struct Protection {
    bool tls = false;
    bool certificateVerified = false;
    bool hostVerified = false;
    QString sslMode;
};
} // namespace
// Lets Server be a test data column for addColumn() and QFETCH. The macro specialises a Qt
// template, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Server)

class TestConfigTls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void refusedBeforeConnecting_data();
    void refusedBeforeConnecting();
    void connection_data();
    void connection();
    void refusedConnection_data();
    void refusedConnection();
    void summary();
    void everyKeyKnownIsDocumented();

private:
    // The default host is the address written in the server's certificate. Passing "localhost"
    // reaches the same server under a name the certificate does not hold.
    QJsonObject config(Server server, const QString &role, const QString &host = u"127.0.0.1"_s) const;
    QString load(const QJsonObject &json);

    QTemporaryDir m_dir;
    // Initialised from m_dir, so m_dir must stay declared before it: members are built in
    // declaration order.
    TestCertificates m_certificates{m_dir.path()};
    PgServer m_tlsServer;
    PgServer m_plainServer;
};

void TestConfigTls::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The caller's libpq settings must not decide what is tested.
    for (const char *name : {"PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY", "PGREQUIREAUTH", "PGHOST"}) {
        qunsetenv(name);
    }
    qputenv("HOME", QFile::encodeName(m_dir.path())); // no ~/.postgresql of the caller's
    qputenv("QUORLEX_KEY_FILE", QFile::encodeName(m_dir.filePath(u"quorlex.key"_s)));
    Translator::getInstance()->insertBundle(
        LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), u"quorlex"_s, u"en_US"_s));

    // Two authorities: "ca" signs the server's and the good client's certificates, "other-ca" only
    // the stranger's. Naming the wrong one makes verification fail although the files themselves
    // are well formed.
    QVERIFY2(m_certificates.makeAuthority(u"ca"_s), qPrintable(m_certificates.errorString()));
    QVERIFY2(m_certificates.makeAuthority(u"other-ca"_s), qPrintable(m_certificates.errorString()));
    // The certificate is issued for the IP address only, which is what lets the rows using
    // "localhost" fail the host check alone.
    QVERIFY2(m_certificates.makeSigned(u"server"_s, u"127.0.0.1"_s, u"ca"_s, u"IP:127.0.0.1"_s),
             qPrintable(m_certificates.errorString()));
    // PostgreSQL's cert method compares the certificate's common name with the role, so the name
    // given here is the role's. The stranger's certificate bears the same name and differs by its
    // authority.
    QVERIFY2(m_certificates.makeSigned(u"client"_s, certRole, u"ca"_s), qPrintable(m_certificates.errorString()));
    QVERIFY2(m_certificates.makeSigned(u"stranger"_s, certRole, u"other-ca"_s),
             qPrintable(m_certificates.errorString()));

    for (PgServer *server : {&m_tlsServer, &m_plainServer}) {
        QVERIFY2(server->start(), qPrintable(server->errorString()));
        for (const QString &role : {scramRole, clearRole, certRole}) {
            QVERIFY2(server->createRole(role, password), qPrintable(server->errorString()));
        }
        // The database is created once per server, for the SCRAM role; the other two roles connect
        // to the same one.
        QVERIFY2(server->createDatabase(database, scramRole), qPrintable(server->errorString()));
    }
    // The authority is handed over along with the server's own pair because the server needs it to
    // check client certificates.
    QVERIFY2(m_tlsServer.enableTls(m_certificates.certificate(u"server"_s), m_certificates.key(u"server"_s),
                                   m_certificates.certificate(u"ca"_s)),
             qPrintable(m_tlsServer.errorString()));
    // PostgreSQL applies the first rule that matches. The clear role meets the password rule over
    // TLS; without TLS the hostssl line does not apply and it falls to the reject. The certificate
    // role gets in over TLS only with a certificate.
    QVERIFY2(m_tlsServer.addHbaRules(u"hostssl all %1 127.0.0.1/32 cert\n"
                                     "hostssl all %2 127.0.0.1/32 password\n"
                                     "host all %2 127.0.0.1/32 reject\n"_s.arg(certRole, clearRole)),
             qPrintable(m_tlsServer.errorString()));
    // The server of an impostor, or an old one: no TLS, and the password asked in clear.
    QVERIFY2(m_plainServer.addHbaRules(u"host all %1 127.0.0.1/32 password\n"_s.arg(clearRole)),
             qPrintable(m_plainServer.errorString()));
}

QJsonObject TestConfigTls::config(Server server, const QString &role, const QString &host) const
{
    const PgServer &target = server == Server::Tls ? m_tlsServer : m_plainServer;
    // The C prefix marks the password as written in clear in the file, so no encryption key is
    // needed to load it.
    return mailStoreConfig(host, target.port(), role, u"C"_s + password, database, true);
}

// Loads @p json as the service does at start; the loader's message, or empty.
QString TestConfigTls::load(const QJsonObject &json)
{
    // The same file is overwritten at each call, so only the latest configuration exists on disk.
    const QString path = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), json);
    if (path.isEmpty()) {
        // This text is neither empty nor a message that a test expects, so a failed write cannot
        // pass for a successful load or for the right refusal.
        return u"<the configuration could not be written>"_s;
    }
    return thrownBy([&] { QuorlexConfig::loadConfig(path, false); });
}

void TestConfigTls::refusedBeforeConnecting_data()
{
    // Keys laid over a valid configuration; the message is compared whole, not by fragment.
    QTest::addColumn<QJsonObject>("keys");
    QTest::addColumn<QString>("message");

    const QString ca = m_certificates.certificate(u"ca"_s);
    const QString cert = m_certificates.certificate(u"client"_s);
    const QString key = m_certificates.key(u"client"_s);
    // The underscore is the error: libpq spells the mode "verify-full".
    QTest::addRow("a mode libpq does not know")
        << QJsonObject{{u"dbSslMode"_s, u"verify_full"_s}}
        << loaderMessage(u"Invalid value for parameter [dbSslMode=verify_full]; required condition: "
                         "disable|allow|prefer|require|verify-ca|verify-full"_s);
    // A value of the wrong JSON type gets the same message as an absent property, as the last row
    // also shows for a string in place of a boolean.
    QTest::addRow("a mode that is not a string")
        << QJsonObject{{u"dbSslMode"_s, true}} << loaderMessage(u"Undefined JSON property [dbSslMode]"_s);
    QTest::addRow("a root certificate file that is not there")
        << QJsonObject{{u"dbSslRootCert"_s, m_dir.filePath(u"missing.crt"_s)}}
        << loaderMessage(u"Cannot read file [%1] (dbSslRootCert)"_s.arg(m_dir.filePath(u"missing.crt"_s)));
    // An empty path counts as a file that cannot be read, not as a key left out.
    QTest::addRow("an empty root certificate path")
        << QJsonObject{{u"dbSslRootCert"_s, QString()}} << loaderMessage(u"Cannot read file [] (dbSslRootCert)"_s);
    QTest::addRow("a root certificate with a mode that never reads it")
        << QJsonObject{{u"dbSslMode"_s, u"require"_s}, {u"dbSslRootCert"_s, ca}}
        << loaderMessage(u"The key [dbSslRootCert] is used only with [dbSslMode] verify-ca or verify-full, not [require]"_s);
    QTest::addRow("a client certificate without its key")
        << QJsonObject{{u"dbSslCert"_s, cert}} << loaderMessage(u"The key [dbSslCert] needs the key [dbSslKey] as well"_s);
    QTest::addRow("a client key without its certificate")
        << QJsonObject{{u"dbSslKey"_s, key}} << loaderMessage(u"The key [dbSslKey] needs the key [dbSslCert] as well"_s);
    // The path exists, so this row needs more than an existence check to be refused.
    QTest::addRow("a client key file that is a folder")
        << QJsonObject{{u"dbSslCert"_s, cert}, {u"dbSslKey"_s, m_dir.path()}}
        << loaderMessage(u"Cannot read file [%1] (dbSslKey)"_s.arg(m_dir.path()));
    QTest::addRow("a clear-password switch that is not a boolean")
        << QJsonObject{{u"dbAllowClearPassword"_s, u"yes"_s}}
        << loaderMessage(u"Undefined JSON property [dbAllowClearPassword]"_s);
}

void TestConfigTls::refusedBeforeConnecting()
{
    QFETCH(QJsonObject, keys);
    QFETCH(QString, message);
    // A port nobody listens on: the message must come before any connection.
    QJsonObject json = mailStoreConfig(u"127.0.0.1"_s, PgServer::freeLoopbackPort(), scramRole, u"C"_s + password,
                                       database, true);
    // insert() replaces a key that is already there, so a row can override the base configuration
    // as well as add to it.
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        json.insert(it.key(), it.value());
    }
    QCOMPARE(load(json), message);
}

void TestConfigTls::connection_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QJsonObject>("keys");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("certificateVerified");
    QTest::addColumn<bool>("hostVerified");
    QTest::addColumn<QString>("sslMode");

    const QString ca = m_certificates.certificate(u"ca"_s);
    const QString ip = u"127.0.0.1"_s;
    // The three booleans after the keys are, in order, tls, certificateVerified and hostVerified.
    QTest::addRow("verify-full with the server's authority")
        << Server::Tls << scramRole << ip << QJsonObject{{u"dbSslMode"_s, u"verify-full"_s}, {u"dbSslRootCert"_s, ca}}
        << true << true << true << u"verify-full"_s;
    // Later rows rely on this rule: they give only dbSslRootCert and expect the behaviour of
    // verify-full.
    QTest::addRow("a root certificate alone means verify-full")
        << Server::Tls << scramRole << ip << QJsonObject{{u"dbSslRootCert"_s, ca}} << true << true << true
        << u"verify-full"_s;
    // The chain leads to the right authority but "localhost" is not in the certificate, so the
    // certificate is verified and the host is not: true, true, false.
    QTest::addRow("verify-ca does not check the host name")
        << Server::Tls << scramRole << u"localhost"_s
        << QJsonObject{{u"dbSslMode"_s, u"verify-ca"_s}, {u"dbSslRootCert"_s, ca}} << true << true << false
        << u"verify-ca"_s;
    QTest::addRow("require: encrypted, not verified")
        << Server::Tls << scramRole << ip << QJsonObject{{u"dbSslMode"_s, u"require"_s}} << true << false << false
        << u"require"_s;
    // prefer tries TLS first and accepts a connection without it, so the mode is the same here as
    // in the last row while the tls flag differs.
    QTest::addRow("no key: libpq's prefer takes the TLS offered")
        << Server::Tls << scramRole << ip << QJsonObject{} << true << false << false << u"prefer"_s;
    QTest::addRow("a client certificate the server trusts")
        << Server::Tls << certRole << ip
        << QJsonObject{{u"dbSslRootCert"_s, ca},
                       {u"dbSslCert"_s, m_certificates.certificate(u"client"_s)},
                       {u"dbSslKey"_s, m_certificates.key(u"client"_s)}}
        << true << true << true << u"verify-full"_s;
    // Same server and role as the refused row that uses "require"; what changes is that the
    // certificate is verified, and then the password may go in clear.
    QTest::addRow("a password in clear to a verified server")
        << Server::Tls << clearRole << ip << QJsonObject{{u"dbSslRootCert"_s, ca}} << true << true << true
        << u"verify-full"_s;
    // Without this key the same role on the same server is refused, as refusedConnection() checks.
    QTest::addRow("a password in clear, allowed by the file, to a server without TLS")
        << Server::Plain << clearRole << ip << QJsonObject{{u"dbAllowClearPassword"_s, true}} << false << false
        << false << u"prefer"_s;
    // SCRAM proves knowledge of the password without sending it, so no permission is needed even
    // on an unencrypted connection.
    QTest::addRow("SCRAM to a server without TLS, as before")
        << Server::Plain << scramRole << ip << QJsonObject{} << false << false << false << u"prefer"_s;
}

void TestConfigTls::connection()
{
    QFETCH(Server, server);
    QFETCH(QString, role);
    QFETCH(QString, host);
    QFETCH(QJsonObject, keys);
    QFETCH(bool, tls);
    QFETCH(bool, certificateVerified);
    QFETCH(bool, hostVerified);
    QFETCH(QString, sslMode);

    QJsonObject json = config(server, role, host);
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        json.insert(it.key(), it.value());
    }
    // Loading already connects once, so an empty message means that the server accepted this
    // configuration; openConnection() then gives the connection to inspect.
    QCOMPARE(load(json), QString());
    const std::unique_ptr<PgConnection> connection = QuorlexConfig::getInstance()->openConnection();
    const PgSecurity security = connection->security();
    QCOMPARE(security.tls, tls);
    QCOMPARE(security.certificateVerified, certificateVerified);
    QCOMPARE(security.hostVerified, hostVerified);
    QCOMPARE(security.sslMode, sslMode);
    // The prefix accepts TLSv1.2 as well as TLSv1.3, since the version depends on what both ends
    // negotiate. A plain connection has no such values to check.
    if (tls) {
        QVERIFY2(security.protocol.startsWith(u"TLSv1."_s), qPrintable(security.protocol));
        QVERIFY(!security.cipher.isEmpty());
    }
    // What the server sees: its own record of the session.
    const auto seen = connection->readSql(u"SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"_s);
    QVERIFY(seen);
    // PostgreSQL writes a boolean as "t" or "f" in text form.
    QCOMPARE(seen->at(0, 0)->toStr(-1), QString::fromLatin1(tls ? "t" : "f"));
    connection->close();
}

void TestConfigTls::refusedConnection_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QJsonObject>("keys");
    // Only a fragment of the message: the wording around it comes from libpq, the TLS library or
    // the server.
    QTest::addColumn<QString>("reason");

    const QString ca = m_certificates.certificate(u"ca"_s);
    const QString ip = u"127.0.0.1"_s;
    QTest::addRow("verify-full with another authority")
        << Server::Tls << scramRole << ip
        << QJsonObject{{u"dbSslMode"_s, u"verify-full"_s}, {u"dbSslRootCert"_s, m_certificates.certificate(u"other-ca"_s)}}
        << u"certificate verify failed"_s;
    // libpq gives "system" a special meaning, the trusted roots of the TLS library, rather than a
    // file of that name. The loader must therefore let it through its check for a readable file.
    QTest::addRow("the system's roots do not hold a private authority")
        << Server::Tls << scramRole << ip << QJsonObject{{u"dbSslRootCert"_s, u"system"_s}}
        << u"certificate verify failed"_s;
    // Same host and authority as the accepted verify-ca row; without a mode the loader uses
    // verify-full, and the name is checked too.
    QTest::addRow("verify-full with a host name the certificate does not name")
        << Server::Tls << scramRole << u"localhost"_s << QJsonObject{{u"dbSslRootCert"_s, ca}}
        << u"does not match host name \"localhost\""_s;
    // verify-full demands TLS, so libpq gives up instead of going on unencrypted as prefer would.
    QTest::addRow("verify-full to a server without TLS")
        << Server::Plain << scramRole << ip << QJsonObject{{u"dbSslRootCert"_s, ca}}
        << u"server does not support SSL"_s;
    QTest::addRow("no client certificate where the server wants one")
        << Server::Tls << certRole << ip << QJsonObject{{u"dbSslRootCert"_s, ca}} << u"certificate"_s;
    // This certificate has the right role name, so only its signer can be the cause; the server
    // makes the refusal and the client reports it.
    QTest::addRow("a client certificate of another authority")
        << Server::Tls << certRole << ip
        << QJsonObject{{u"dbSslRootCert"_s, ca},
                       {u"dbSslCert"_s, m_certificates.certificate(u"stranger"_s)},
                       {u"dbSslKey"_s, m_certificates.key(u"stranger"_s)}}
        << u"unknown ca"_s;
    QTest::addRow("a password in clear to a server that offers no TLS")
        << Server::Plain << clearRole << ip << QJsonObject{} << u"server requested a cleartext password"_s;
    // The link is encrypted, but "require" does not establish who is at the other end, so the
    // password is held back.
    QTest::addRow("a password in clear over TLS that nothing verified")
        << Server::Tls << clearRole << ip << QJsonObject{{u"dbSslMode"_s, u"require"_s}}
        << u"server requested a cleartext password"_s;
}

void TestConfigTls::refusedConnection()
{
    QFETCH(Server, server);
    QFETCH(QString, role);
    QFETCH(QString, host);
    QFETCH(QJsonObject, keys);
    QFETCH(QString, reason);

    QJsonObject json = config(server, role, host);
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        json.insert(it.key(), it.value());
    }
    const QString message = load(json);
    // The signature shows that the failure came while connecting: the loader had accepted the
    // keys.
    QVERIFY2(message.startsWith(u"void PgConnection::open() -> "_s), qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    QVERIFY2(!message.contains(password), "the password is never shown");
}

void TestConfigTls::summary()
{
    // Without TLS keys the summary keeps its eight lines; with them, theirs follow.
    QJsonObject json = config(Server::Plain, scramRole);
    // A single run leaves out the wait line, so loop mode is set to get all eight.
    json.insert(u"oneShot"_s, false);
    QCOMPARE(load(json), QString());
    // Each line ends with a line feed, so counting them counts the lines.
    QCOMPARE(QuorlexConfig::getInstance()->toString().count(u'\n'), 8);

    // No dbSslMode is given, yet the summary must show the mode in effect, verify-full.
    json = config(Server::Tls, certRole);
    json.insert(u"oneShot"_s, false);
    json.insert(u"dbSslRootCert"_s, m_certificates.certificate(u"ca"_s));
    json.insert(u"dbSslCert"_s, m_certificates.certificate(u"client"_s));
    json.insert(u"dbSslKey"_s, m_certificates.key(u"client"_s));
    QCOMPARE(load(json), QString());
    const QStringList lines = QuorlexConfig::getInstance()->toString().split(u'\n');
    // Eight usual lines, four for TLS and the empty piece after the last line feed: 13.
    QCOMPARE(lines.size(), 8 + 4 + 1);
    QVERIFY2(lines.at(7).startsWith(u"Database account password"_s), qPrintable(lines.at(7)));
    const QStringList values{u"verify-full"_s, m_certificates.certificate(u"ca"_s),
                             m_certificates.certificate(u"client"_s), m_certificates.key(u"client"_s)};
    // The TLS lines follow the password at index 7: mode at 8, root certificate at 9, client
    // certificate at 10, key at 11. The ". " is the last filler dot and the blank, so the value
    // has to fill the rest of the line.
    for (int i = 0; i < values.size(); ++i) {
        QVERIFY2(lines.at(8 + i).endsWith(u". "_s + values.at(i)), qPrintable(lines.at(8 + i)));
    }
    QVERIFY(lines.at(8).startsWith(u"Database TLS mode (sslmode)"_s));
}

// quorlex-admin check calls every other key unknown: the list it checks
// against is the operator's guide's table, no more and no less.
void TestConfigTls::everyKeyKnownIsDocumented()
{
    QFile guide(QStringLiteral(QUORLEX_OPERATIONS_MD));
    QVERIFY(guide.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(guide.readAll());
    const qsizetype start = text.indexOf(u"## The configuration file"_s);
    // Searching from start + 1 finds the next heading of the same level; "\n## " does not match
    // "\n### ", so subsections stay inside. Were this the guide's last section, end would be -1
    // and the check below would fail.
    const qsizetype end = text.indexOf(u"\n## "_s, start + 1);
    QVERIFY(start >= 0 && end > start);
    QStringList documented;
    for (const QString &line : text.mid(start, end - start).split(u'\n')) {
        // Takes the table rows whose first cell opens with a quoted key: in | "dbHost" | the text
        // between the first two quotes is dbHost.
        if (line.startsWith(u"| \""_s)) {
            documented << line.section(u'"', 1, 1);
        }
    }
    QStringList known = QuorlexConfig::knownKeys();
    // A set drops duplicates, so the sizes differ if a key is listed twice.
    QCOMPARE(known.size(), QSet<QString>(known.cbegin(), known.cend()).size());
    // Both lists are sorted because only their content must agree; the guide may present the keys
    // in its own order.
    known.sort();
    documented.sort();
    QCOMPARE(documented, known);
}

QTEST_GUILESS_MAIN(TestConfigTls)
#include "tst_configtls.moc"
