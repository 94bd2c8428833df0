// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConfigFile.h"
#include "Exception.h"
#include "PgServer.h"
#include "QuorlexConfig.h"

#include <kwt/Helpers.h>
#include <cipher/InternalKeys.h>
#include <kwt/Translator.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// Checks the text of QuorlexConfig::toString() line by line, in English and French, after loading
// a real configuration file against a running PostgreSQL server. initTestCase() prepares the
// server and loads the configuration once; summary() then varies the loaded singleton through its
// setters and compares each line by position. Passwords are compared by decrypting what is shown,
// as the encrypted text differs from call to call. emptyHost() loads a second configuration over
// the first, so it has to stay the last test: the others expect the first one's path, role and
// password.
const QString role = QStringLiteral("quorlex_reader");
const QString password = QStringLiteral("Summary pw 7");
const QString database = QStringLiteral("mailstore");

// Expected texts for one language. Both constants below fill it by position, so a field added or
// moved here must be added or moved in both lists.
struct Labels {
    QString configFile, oneShot, wait, forceAll, server, schema, user, password, yes, no;
};

const Labels english = {
    QStringLiteral("Configuration file name"),
    QStringLiteral("Single-run mode (no loop)"),
    QStringLiteral("Wait time at the end of a loop iteration"),
    QStringLiteral("Force text extraction from all attachments"),
    QStringLiteral("Database server connection point"),
    QStringLiteral("Database schema name"),
    QStringLiteral("Database account"),
    QStringLiteral("Database account password"),
    QStringLiteral("Yes"),
    QStringLiteral("No"),
};

const Labels french = {
    QStringLiteral("Nom du fichier de configuration"),
    QStringLiteral("Lecture unique (pas de boucle)"),
    QStringLiteral("Délai d'attente à la fin de l'exécution d'un boucle"),
    QStringLiteral("Force l'extraction de texte de toutes les pièces jointes"),
    QStringLiteral("Point de connexion au serveur de données"),
    QStringLiteral("Nom du schéma en base de données"),
    QStringLiteral("Compte de base de données"),
    QStringLiteral("Mot de passe du compte de base de données"),
    QStringLiteral("Oui"),
    QStringLiteral("Non"),
};

// May be called again to change language in the middle of the run, which summary() does for each
// of its rows.
void useLanguage(const QString &code)
{
    Translator::getInstance()->insertBundle(
        LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), QStringLiteral("quorlex"), code));
}

QStringList linesOf(const QString &summary)
{
    // The summary ends with a line feed, so "a\nb\n" splits into "a", "b" and an empty piece,
    // which is dropped.
    QStringList lines = summary.split(QLatin1Char('\n'));
    lines.removeLast(); // after the final line feed
    return lines;
}

// A label filled with dots to column 80, a blank, then the value.
void verifyLine(const QString &line, const QString &label, const QString &value)
{
    // A failed check returns from this helper only; the calling test goes on with its next line.
    QCOMPARE(line, Text::justifyLabel(label, 80, true, QLatin1Char('.')) + QLatin1Char(' ') + value);
    // Checks the columns without relying on justifyLabel(): index 79 is the 80th column and holds
    // the last dot, index 80 the blank, and the value starts at 81. For "Database schema name", 20
    // characters long, the blank is at index 20 and the first dot at 21.
    QVERIFY2(line.startsWith(label + QStringLiteral(" .")) && line.at(79) == QLatin1Char('.')
                 && line.at(80) == QLatin1Char(' '),
             qPrintable(line));
}

// The shown password must be a fresh encryption of the clear one.
void verifyPasswordLine(const QString &line, const QString &label, const QString &clear)
{
    // The encrypted text cannot be predicted, so only the label and the leading E are compared
    // here; the rest is proved by decrypting it.
    QVERIFY2(line.startsWith(Text::justifyLabel(label, 80, true, QLatin1Char('.')) + QStringLiteral(" E")),
             qPrintable(line));
    QVERIFY2(!line.contains(clear), "the clear password is shown");
    // Skips the 80 label columns and the blank but keeps the E, because decryptPrefixedPassword()
    // takes the value with its prefix.
    const QString shown = line.mid(81);
    QCOMPARE(InternalKeys::decryptPrefixedPassword(shown), clear);
}
} // namespace

class TestConfigSummary : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void summary_data();
    void summary();
    void passwordEncryptedAfresh();
    void emptyHost();

private:
    QString writeConfig(const QJsonObject &object);

    QTemporaryDir m_dir;
    PgServer m_server;
    // Path of the file loaded by initTestCase(), which the first summary line must show.
    QString m_path;
    // Encrypted password as written to that file, without the E prefix; passwordEncryptedAfresh()
    // compares against it.
    QString m_encrypted;
};

void TestConfigSummary::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Set before InternalKeys is first used, so that the key file named is one in the temporary
    // directory.
    qputenv("QUORLEX_KEY_FILE", QFile::encodeName(m_dir.filePath(QStringLiteral("quorlex.key"))));
    useLanguage(QStringLiteral("en_US"));

    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.createRole(role, password), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.createDatabase(database, role), qPrintable(m_server.errorString()));

    InternalKeys keys;
    keys.encrypt(password, m_encrypted);
    // The password's first letter tells its form: E before an encrypted one, as here, and C before
    // a clear one, as in emptyHost().
    m_path = writeConfig({{QStringLiteral("dbHost"), m_server.host()},
                          {QStringLiteral("dbPort"), m_server.port()},
                          {QStringLiteral("dbUser"), role},
                          {QStringLiteral("dbPassword"), QLatin1Char('E') + m_encrypted},
                          {QStringLiteral("dbSchema"), database},
                          {QStringLiteral("period"), 5},
                          {QStringLiteral("oneShot"), false},
                          {QStringLiteral("forceAll"), false}});
    // The loader reports failure by throwing, and the catch turns that into a test failure that
    // shows the detail.
    try {
        QuorlexConfig::loadConfig(m_path, false);
    } catch (Exception &e) {
        QFAIL(qPrintable(e.detail()));
    }
}

void TestConfigSummary::init()
{
    // Runs before each data row as well as each function, so a French row does not leave its
    // language to the next test.
    useLanguage(QStringLiteral("en_US"));
}

QString TestConfigSummary::writeConfig(const QJsonObject &object)
{
    // The counter gives each call its own file, config-1.json then config-2.json, so a later
    // configuration does not overwrite the one behind m_path.
    static int serial = 0;
    const QString path = writeConfigFile(m_dir.filePath(QStringLiteral("config-%1.json").arg(++serial)), object);
    if (path.isEmpty()) {
        // The QVERIFY and QFAIL macros return without a value, which does not compile in a
        // function returning a string, so a failed write ends the program instead.
        qFatal("cannot write the test configuration %d", serial);
    }
    return path;
}

void TestConfigSummary::summary_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("oneShot");
    QTest::addColumn<bool>("forceAll");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("wait");

    // The rows cover both ends of the accepted range, 1 and 60, and the change from singular to
    // plural between 1 and 2. Single-run rows leave the wait text empty because it is not
    // compared.
    QTest::addRow("English, loop of 1 minute") << QStringLiteral("en_US") << false << false << 1
                                               << QStringLiteral("1 minute");
    QTest::addRow("English, loop of 2 minutes, forced") << QStringLiteral("en_US") << false << true << 2
                                                        << QStringLiteral("2 minutes");
    QTest::addRow("English, loop of 60 minutes") << QStringLiteral("en_US") << false << false << 60
                                                 << QStringLiteral("60 minutes");
    QTest::addRow("English, single run") << QStringLiteral("en_US") << true << true << 5 << QString();
    QTest::addRow("French, loop of 1 minute, forced") << QStringLiteral("fr_FR") << false << true << 1
                                                      << QStringLiteral("1 minute");
    QTest::addRow("French, loop of 5 minutes") << QStringLiteral("fr_FR") << false << false << 5
                                               << QStringLiteral("5 minutes");
    QTest::addRow("French, single run") << QStringLiteral("fr_FR") << true << false << 5 << QString();
}

void TestConfigSummary::summary()
{
    QFETCH(QString, language);
    QFETCH(bool, oneShot);
    QFETCH(bool, forceAll);
    QFETCH(int, minutes);
    QFETCH(QString, wait);

    useLanguage(language);
    const Labels &l = language == QStringLiteral("fr_FR") ? french : english;
    QuorlexConfig *config = QuorlexConfig::getInstance();
    // The setters change the configuration already loaded, so no row needs a file or a connection
    // of its own.
    config->setOneShot(oneShot);
    config->setForceAll(forceAll);
    config->setTimeBeforeNewLoop(minutes);

    const QString summary = config->toString();
    QVERIFY(summary.endsWith(QLatin1Char('\n')));
    QVERIFY(!summary.contains(password));
    const QStringList lines = linesOf(summary);
    // A single run has no wait between loops, so its line is left out and seven remain of eight.
    QCOMPARE(lines.size(), oneShot ? 7 : 8);

    // A running index copes with the optional wait line: the server line is at index 4 in loop
    // mode and at 3 in a single run.
    int i = 0;
    verifyLine(lines.at(i++), l.configFile, m_path);
    verifyLine(lines.at(i++), l.oneShot, oneShot ? l.yes : l.no);
    if (!oneShot) {
        verifyLine(lines.at(i++), l.wait, wait);
    }
    verifyLine(lines.at(i++), l.forceAll, forceAll ? l.yes : l.no);
    verifyLine(lines.at(i++), l.server, QStringLiteral("[%1:%2]").arg(m_server.host()).arg(m_server.port()));
    verifyLine(lines.at(i++), l.schema, database);
    verifyLine(lines.at(i++), l.user, role);
    verifyPasswordLine(lines.at(i++), l.password, password);
}

void TestConfigSummary::passwordEncryptedAfresh()
{
    QuorlexConfig *config = QuorlexConfig::getInstance();
    // The password is the last line here because the loaded file has no TLS keys, whose lines
    // would follow it.
    const QString first = linesOf(config->toString()).last().mid(81);
    const QString second = linesOf(config->toString()).last().mid(81);

    QVERIFY(first != second);
    // The summary must not simply repeat the encrypted text stored in the file either.
    QVERIFY(first != QLatin1Char('E') + m_encrypted);
    QCOMPARE(InternalKeys::decryptPrefixedPassword(first), password);
    QCOMPARE(InternalKeys::decryptPrefixedPassword(second), password);
}

// An empty host leaves the choice to libpq, which follows PGHOST to the
// cluster's socket, where the superuser is trusted.
void TestConfigSummary::emptyHost()
{
    qputenv("PGHOST", QFile::encodeName(m_server.socketDirectory()));
    const QString path = writeConfig({{QStringLiteral("dbHost"), QString()},
                                      {QStringLiteral("dbPort"), m_server.port()},
                                      {QStringLiteral("dbUser"), m_server.superuser()},
                                      {QStringLiteral("dbPassword"), QStringLiteral("Cunused")},
                                      {QStringLiteral("dbSchema"), QStringLiteral("postgres")},
                                      {QStringLiteral("period"), 5},
                                      {QStringLiteral("oneShot"), false},
                                      {QStringLiteral("forceAll"), false}});
    try {
        QuorlexConfig::loadConfig(path, false);
    } catch (Exception &e) {
        // QFAIL returns at once, so the variable has to be cleared on this path too.
        qunsetenv("PGHOST");
        QFAIL(qPrintable(e.detail()));
    }
    qunsetenv("PGHOST");

    const QStringList lines = linesOf(QuorlexConfig::getInstance()->toString());
    // The file sets oneShot to false, so all eight lines are back even though the last row of
    // summary() left single-run mode on.
    QCOMPARE(lines.size(), 8);
    // Nothing stands before the colon when the host is empty: port 5432 would show as "[:5432]".
    verifyLine(lines.at(4), english.server, QStringLiteral("[:%1]").arg(m_server.port()));
    verifyPasswordLine(lines.at(7), english.password, QStringLiteral("unused"));
}

QTEST_GUILESS_MAIN(TestConfigSummary)
#include "tst_configsummary.moc"
