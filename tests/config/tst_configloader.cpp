// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConfigFile.h"
#include "Exception.h"
#include "PgServer.h"
#include "QuorlexConfig.h"

#include <cipher/InternalKeys.h>
#include <pgsql/PgConnection.h>
#include <kwt/Translator.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
// Runs the configuration loader against real files and a PostgreSQL server started for the test,
// and compares both the outcome and the exact error text. Data functions build JSON variants from
// one valid set of settings. The test functions write them to a temporary directory, load them as
// a start (false) or as a reload (true), and then read the process-wide QuorlexConfig instance.
// Since that instance outlives each test, tests that compare old and new values first load a known
// base. Expected connection and decryption errors are obtained by calling the same libraries
// directly, so their wording is not copied here.
const QString roleA = QStringLiteral("quorlex_reader");
const QString passwordA = QStringLiteral("Reader pw: 42 é");
const QString databaseA = QStringLiteral("mailstore");
const QString roleB = QStringLiteral("quorlex_other");
const QString passwordB = QStringLiteral("0ther-Secret");
const QString databaseB = QStringLiteral("mailstore_other");

// Puts the loader's own signature in front of the text, as its exceptions do in their detail. A
// change to the signature of loadConfig therefore has to be made here as well. With an empty text
// it gives the bare prefix, which acceptedPortBounds uses to tell loader errors from library
// errors.
QString loaderMessage(const QString &text)
{
    return QStringLiteral("QuorlexConfig* QuorlexConfig::loadConfig(const QString&, bool) -> ") + text;
}

// Serves for an absent key and for one with the wrong JSON type, because the loader is expected to
// report both alike.
QString undefined(const QString &key)
{
    return loaderMessage(QStringLiteral("Undefined JSON property [%1]").arg(key));
}

// The multi-argument arg() fills the three places in one pass, so a percent sign inside a value
// would not be taken for another placeholder.
QString illegal(const QString &key, const QString &value, const QString &condition)
{
    return loaderMessage(
        QStringLiteral("Invalid value for parameter [%1=%2]; required condition: %3").arg(key, value, condition));
}

QString illegalPort(const QString &value)
{
    return illegal(QStringLiteral("dbPort"), value, QStringLiteral("> 1023 && < 65536"));
}

QString illegalPeriod(const QString &value)
{
    return illegal(QStringLiteral("period"), value, QStringLiteral("> 0 && < 61"));
}

// Turns an exception into text so that it can be compared like any other value. Only Exception is
// caught; another type passes through to the caller. The marker returned when nothing is thrown is
// compared literally in storedAsChecked, so the two texts must stay equal.
QString thrownBy(const std::function<void()> &call)
{
    try {
        call();
    } catch (Exception &e) {
        return e.detail();
    }
    return QStringLiteral("<nothing thrown>");
}

// What the database library itself says for these settings.
QString connectionFailure(const QString &database, const QString &user, const QString &password, const QString &host,
                          quint16 port)
{
    return thrownBy([&] {
        // PgConnection is given the password in its prefixed form, so the C that marks a clear
        // password is added here and callers pass the bare text.
        PgConnection connection(0, database, user, QLatin1Char('C') + password, host, port);
        connection.open();
        connection.exec(QStringLiteral("SET client_min_messages=warning"));
        connection.close();
    });
}


// Compact output starts with the brace directly followed by the first member, and withRaw relies
// on this when it inserts text at position 1.
QByteArray toJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The object is taken by value, so the caller's settings stay as they were and calls can be nested
// to change several keys. An existing key is replaced.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

QJsonObject without(QJsonObject object, const QString &key)
{
    object.remove(key);
    return object;
}

// The member written exactly as given, for numbers such as 30.0 that the
// JSON writer would print differently.
QByteArray withRaw(QJsonObject object, const QString &key, const QByteArray &raw)
{
    // The old member goes first, otherwise the key would appear twice in the text. For example
    // {"dbPort":5000,"period":5} with period given as 30.0 becomes {"period":30.0,"dbPort":5000}.
    object.remove(key);
    const QByteArray member = '"' + key.toUtf8() + "\":" + raw;
    // Without this case an object left empty would end up as a member followed by a comma and the
    // closing brace, which is not valid JSON.
    if (object.isEmpty()) {
        return '{' + member + '}';
    }
    return toJson(object).insert(1, member + ',');
}

// Encodes the UTF-8 bytes, so the é in passwordA takes two bytes before the base64 step.
QByteArray base64(const QString &text)
{
    return text.toUtf8().toBase64();
}

// The settings in loader order, password in clear.
QVariantList settings()
{
    // The order is a contract: entry i belongs to settingNames[i], storedAsChecked counts how many
    // leading entries have changed, and reload treats the first five as the database block.
    QuorlexConfig *config = QuorlexConfig::getInstance();
    return {config->dbHost(),   config->dbPort(),           config->dbUser(),    config->dbPassword(),
            config->dbSchema(), config->timeBeforeNewLoop(), config->isOneShot(), config->forceAll()};
}

// Runs parallel to settings(). Its size, 8, is also the count that storedAsChecked takes to mean a
// complete load.
const QStringList settingNames = {QStringLiteral("dbHost"),   QStringLiteral("dbPort"),
                                  QStringLiteral("dbUser"),   QStringLiteral("dbPassword"),
                                  QStringLiteral("dbSchema"), QStringLiteral("period"),
                                  QStringLiteral("oneShot"),  QStringLiteral("forceAll")};
} // namespace

// Qt Test calls the private slots in declaration order after initTestCase, and runs each _data
// function just before the test of the same name. Data functions can therefore use the server's
// port and the encrypted password.
class TestConfigLoader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void failure_data();
    void failure();
    void success_data();
    void success();
    void limits();
    void acceptedPortBounds_data();
    void acceptedPortBounds();
    void storedAsChecked_data();
    void storedAsChecked();
    void reload_data();
    void workerSettings_data();
    void workerSettings();
    void reload();
    void startOnlyKeysKeptOnReload_data();
    void startOnlyKeysKeptOnReload();
    void extractWorkers_data();
    void extractWorkers();

private:
    QJsonObject configA() const;
    QJsonObject configB() const;
    QString writeFile(const QString &name, const QByteArray &content);
    void loadBase();

    // Holds the configuration files and the path given for the key file; the directory is deleted
    // with the test object.
    QTemporaryDir m_dir;
    PgServer m_server;
    // passwordA as encrypted by InternalKeys, without the E prefix. The rows that use it add the
    // prefix themselves.
    QString m_encryptedA;
};

// A failed check here makes Qt Test skip all the test functions, so they can count on the server,
// both roles and both databases being there.
void TestConfigLoader::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Set before InternalKeys is used below, so that the encryption here and the decryption in
    // later loads run with the same key path.
    qputenv("QUORLEX_KEY_FILE", QFile::encodeName(m_dir.filePath(QStringLiteral("quorlex.key"))));
    // The expected messages are written in English, so the en_US texts must be in place before the
    // first load that throws.
    Translator::getInstance()->insertBundle(
        LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), QStringLiteral("quorlex"), QStringLiteral("en_US")));

    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    // Each role is created before its database, since createDatabase names the role.
    QVERIFY2(m_server.createRole(roleA, passwordA), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.createDatabase(databaseA, roleA), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.createRole(roleB, passwordB), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.createDatabase(databaseB, roleB), qPrintable(m_server.errorString()));

    InternalKeys keys;
    keys.encrypt(passwordA, m_encryptedA);
    QVERIFY(!m_encryptedA.isEmpty());
}

// The base of nearly every row: it has all eight required keys and none of the optional ones, so a
// load gives the defaults for the limits. Rows change one key at a time, which ties a failure to
// that key.
QJsonObject TestConfigLoader::configA() const
{
    return {{QStringLiteral("dbHost"), m_server.host()},
            {QStringLiteral("dbPort"), m_server.port()},
            {QStringLiteral("dbUser"), roleA},
            {QStringLiteral("dbPassword"), QLatin1Char('C') + passwordA},
            {QStringLiteral("dbSchema"), databaseA},
            {QStringLiteral("period"), 5},
            {QStringLiteral("oneShot"), false},
            {QStringLiteral("forceAll"), false}};
}

// Differs from configA in every setting but the port; "localhost" reaches
// the same loopback server.
QJsonObject TestConfigLoader::configB() const
{
    // The password is in base64 form with the B prefix, so loading this set also goes through
    // another decoding than configA does. Base64 text is plain ASCII, which makes the Latin-1
    // conversion lossless.
    return {{QStringLiteral("dbHost"), QStringLiteral("localhost")},
            {QStringLiteral("dbPort"), m_server.port()},
            {QStringLiteral("dbUser"), roleB},
            {QStringLiteral("dbPassword"), QString::fromLatin1('B' + base64(passwordB))},
            {QStringLiteral("dbSchema"), databaseB},
            {QStringLiteral("period"), 9},
            {QStringLiteral("oneShot"), true},
            {QStringLiteral("forceAll"), true}};
}

// Tests reuse names such as config.json, so the content on disk is that of the last call. A
// failure ends the program through qFatal, because QVERIFY contains a plain return and cannot be
// used in a function that returns a value.
QString TestConfigLoader::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = writeConfigFile(m_dir.filePath(name), content);
    if (path.isEmpty()) {
        qFatal("cannot write the test configuration %s", qPrintable(name));
    }
    return path;
}

// Does a full start load, including the connection to database A, and leaves period 5, oneShot
// false and forceAll false as known old values.
void TestConfigLoader::loadBase()
{
    const QString path = writeFile(QStringLiteral("base.json"), toJson(configA()));
    QuorlexConfig::loadConfig(path, false);
}

// The expected lists are in alphabetical order because the settings come from a QMap, which
// iterates by key. A new variable has to be put at its sorted place.
void TestConfigLoader::workerSettings_data()
{
    QTest::addColumn<QJsonObject>("extra");
    QTest::addColumn<QStringList>("expected");

    QTest::addRow("defaults, OCR off")
        << QJsonObject{}
        << QStringList{u"QUORLEX_CONTAINER_MAX_DEPTH=5"_s, u"QUORLEX_CONTAINER_MAX_EXPANDED_MB=1024"_s,
                       u"QUORLEX_CONTAINER_MAX_MEMBERS=10000"_s, u"QUORLEX_CONTAINER_MAX_RATIO=100"_s};
    // A repeated language is dropped and the first order is kept: fra, eng, fra becomes fra+eng.
    // The loader checks languages against the Tesseract data directory, so this row needs both
    // installed there. maxTextMB is set too but has no entry among the expected variables.
    QTest::addRow("every key")
        << QJsonObject{{u"containerMaxDepth"_s, 3}, {u"containerMaxMembers"_s, 50}, {u"containerMaxExpandedMB"_s, 10},
                       {u"containerMaxRatio"_s, 20}, {u"maxTextMB"_s, 2},
                       {u"ocrLanguages"_s, QJsonArray{u"fra"_s, u"eng"_s, u"fra"_s}}, {u"ocrMaxPages"_s, 4}}
        << QStringList{u"OMP_THREAD_LIMIT=1"_s, u"QUORLEX_CONTAINER_MAX_DEPTH=3"_s, u"QUORLEX_CONTAINER_MAX_EXPANDED_MB=10"_s,
                       u"QUORLEX_CONTAINER_MAX_MEMBERS=50"_s, u"QUORLEX_CONTAINER_MAX_RATIO=20"_s,
                       u"QUORLEX_OCR_LANGUAGES=fra+eng"_s, u"QUORLEX_OCR_MAX_PAGES=4"_s,
                       u"TESSDATA_PREFIX=/usr/share/tesseract-ocr/5/tessdata"_s};
    // An empty list means the same as no list: even with ocrMaxPages present, no OCR variable is
    // expected. The row runs after the one that sets every key, so it also requires absent limits
    // to return to their defaults.
    QTest::addRow("empty language list, OCR off")
        << QJsonObject{{u"ocrLanguages"_s, QJsonArray{}}, {u"ocrMaxPages"_s, 4}}
        << QStringList{u"QUORLEX_CONTAINER_MAX_DEPTH=5"_s, u"QUORLEX_CONTAINER_MAX_EXPANDED_MB=1024"_s,
                       u"QUORLEX_CONTAINER_MAX_MEMBERS=10000"_s, u"QUORLEX_CONTAINER_MAX_RATIO=100"_s};
}

void TestConfigLoader::workerSettings()
{
    QFETCH(QJsonObject, extra);
    QFETCH(QStringList, expected);

    QJsonObject json = configA();
    // Lays the row's keys over the valid settings; the loader would reject a file holding the
    // optional keys alone.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        json.insert(it.key(), it.value());
    }
    QuorlexConfig::loadConfig(writeFile(QStringLiteral("settings.json"), toJson(json)), false);
    QStringList settings;
    const QMap<QString, QString> map = QuorlexConfig::getInstance()->extractionSettings();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        settings << it.key() + u'=' + it.value();
    }
    QCOMPARE(settings, expected);
}

// A row gives the path to load, the content to write first and the full expected detail. A null
// content means that nothing is written, which the rows for missing files, directories and the
// empty path need.
void TestConfigLoader::failure_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");

    // Must be the same path that failure() writes to, since it also appears inside the expected
    // parse errors.
    const QString file = m_dir.filePath(QStringLiteral("config.json"));
    const QJsonObject valid = configA();
    const auto row = [&](const char *name, const QByteArray &content, const QString &message) {
        QTest::addRow("%s", name) << file << content << message;
    };

    QTest::addRow("empty path") << QString() << QByteArray()
                                << loaderMessage(QStringLiteral("No configuration file defined"));
    const QString missing = m_dir.filePath(QStringLiteral("absent.json"));
    QTest::addRow("missing file") << missing << QByteArray()
                                  << loaderMessage(QStringLiteral("Cannot read file [%1]").arg(missing));
    QTest::addRow("directory") << m_dir.path() << QByteArray()
                               << loaderMessage(QStringLiteral("Cannot read file [%1]").arg(m_dir.path()));

    const QString parseError = QStringLiteral("Error parsing JSON file [%1]: %2 at offset %3");
    // The expected offset lies just past the second comma: that comma is at index 13, so the
    // parser reports 14.
    row("syntax error in <{\"period\": 5,, \"forceAll\": true}>", "{\"period\": 5,, \"forceAll\": true}",
        loaderMessage(parseError.arg(file, QStringLiteral("unterminated object"), QStringLiteral("14"))));
    // The literal "" gives a QByteArray that is empty but not null, so failure() still writes the
    // file and the parser sees zero bytes. A default-constructed QByteArray would skip the write.
    row("syntax error in <>", "", loaderMessage(parseError.arg(file, QStringLiteral("illegal value"), QStringLiteral("0"))));
    // The text is 12 characters long, so offset 12 is its end: the number is not followed by
    // anything that could close it.
    row("syntax error in <{\"period\": 5>", "{\"period\": 5",
        loaderMessage(parseError.arg(file, QStringLiteral("invalid termination by number"), QStringLiteral("12"))));
    row("top-level array", "[{\"period\": 5}]",
        loaderMessage(QStringLiteral("The configuration JSON stream does not follow the expected format")));

    // Each key missing, then present with another JSON type.
    const QList<QPair<QString, QJsonValue>> wrongTypes = {
        {QStringLiteral("dbHost"), 5},
        {QStringLiteral("dbPort"), QString::number(m_server.port())},
        {QStringLiteral("dbUser"), QJsonValue::Null},
        {QStringLiteral("dbPassword"), 12345},
        {QStringLiteral("dbSchema"), false},
        {QStringLiteral("period"), QStringLiteral("5")},
        {QStringLiteral("oneShot"), QStringLiteral("true")},
        {QStringLiteral("forceAll"), 1},
    };
    // No conversion between types is accepted: the correct port written as a string, or 1 in place
    // of true, counts as undefined just like an absent key.
    for (const auto &[key, wrong] : wrongTypes) {
        QTest::addRow("%s missing", qPrintable(key)) << file << toJson(without(valid, key)) << undefined(key);
        QTest::addRow("%s of the wrong type", qPrintable(key)) << file << toJson(with(valid, key, wrong))
                                                               << undefined(key);
    }

    const QString dbPort = QStringLiteral("dbPort");
    // 1023 and 65536 are the nearest values outside the range; acceptedPortBounds covers 1024 and
    // 65535, the nearest ones inside.
    row("dbPort 1023", toJson(with(valid, dbPort, 1023)), illegalPort(QStringLiteral("1023")));
    row("dbPort 65536", toJson(with(valid, dbPort, 65536)), illegalPort(QStringLiteral("65536")));
    row("dbPort 80", toJson(with(valid, dbPort, 80)), illegalPort(QStringLiteral("80")));
    row("dbPort negative", toJson(with(valid, dbPort, -5432)), illegalPort(QStringLiteral("-5432")));
    // A number that is not a whole int is reported as 0, in line with the default of
    // QJsonValue::toInt(). Cutting 1024.5 down to 1024 would have let it pass as a valid port.
    row("dbPort fraction", withRaw(valid, dbPort, "1024.5"), illegalPort(QStringLiteral("0")));
    // 4294968320 is 2^32 + 1024, so keeping just the low 32 bits would give the acceptable port
    // 1024. The row makes sure that such a value is refused instead.
    row("dbPort beyond 32 bits", withRaw(valid, dbPort, "4294968320"), illegalPort(QStringLiteral("0")));

    const QString period = QStringLiteral("period");
    row("period 0", toJson(with(valid, period, 0)), illegalPeriod(QStringLiteral("0")));
    row("period 61", toJson(with(valid, period, 61)), illegalPeriod(QStringLiteral("61")));
    row("period negative", toJson(with(valid, period, -1)), illegalPeriod(QStringLiteral("-1")));
    // Cut down to 2, this value would be within the range, so the row shows that fractions are
    // refused and not rounded.
    row("period fraction", withRaw(valid, period, "2.5"), illegalPeriod(QStringLiteral("0")));
    row("period beyond 32 bits", withRaw(valid, period, "1e12"), illegalPeriod(QStringLiteral("0")));

    // Optional keys: absent is fine, present must be within bounds.
    const struct {
        // Both bounds are inclusive and are the smallest and largest accepted values. Adding an
        // entry yields three rows: one below, one above and one of the wrong type.
        const char *key;
        int low;
        int high;
    } optionalNumbers[] = {{"extractTimeout", 1, 3600},          {"extractMemoryMB", 64, 1048576},
                           {"maxTextMB", 1, 256},               {"containerMaxDepth", 1, 50},
                           {"containerMaxMembers", 1, 10000000}, {"containerMaxExpandedMB", 1, 1048576},
                           {"containerMaxRatio", 2, 100000},     {"ocrMaxPages", 1, 10000},
                           {"maxAttachmentMB", 1, 1048576}};
    for (const auto &[key, low, high] : optionalNumbers) {
        const QString name = QString::fromLatin1(key);
        // The messages state exclusive bounds, hence the shift by one. For extractTimeout, 1 to
        // 3600 becomes "> 0 && < 3601", and the rows try exactly 0 and 3601.
        const QString condition = QStringLiteral("> %1 && < %2").arg(low - 1).arg(high + 1);
        QTest::addRow("%s below", key) << file << toJson(with(valid, name, low - 1))
                                       << illegal(name, QString::number(low - 1), condition);
        QTest::addRow("%s above", key) << file << toJson(with(valid, name, high + 1))
                                       << illegal(name, QString::number(high + 1), condition);
        QTest::addRow("%s of the wrong type", key) << file << toJson(with(valid, name, QStringLiteral("5")))
                                                   << undefined(name);
    }
    const QString ocrLanguages = QStringLiteral("ocrLanguages");
    const QString installed = QStringLiteral("Tesseract language installed in /usr/share/tesseract-ocr/5/tessdata");
    // A value that is not a list is a type error, while a bad entry inside a list is an illegal
    // value.
    row("ocrLanguages not a list", toJson(with(valid, ocrLanguages, QStringLiteral("fra"))), undefined(ocrLanguages));
    // The message names just the entry that fails: fra passes, so xyz alone is reported. This
    // needs fra to be installed on the machine that runs the test.
    row("ocrLanguages not installed", toJson(with(valid, ocrLanguages, QJsonArray{QStringLiteral("fra"), QStringLiteral("xyz")})),
        illegal(ocrLanguages, QStringLiteral("xyz"), installed));
    row("ocrLanguages a path", toJson(with(valid, ocrLanguages, QJsonArray{QStringLiteral("../../etc/passwd")})),
        illegal(ocrLanguages, QStringLiteral("../../etc/passwd"), installed));
    // For an entry that is not a string the whole list is reported, as [7], and not the single
    // entry.
    row("ocrLanguages a number", toJson(with(valid, ocrLanguages, QJsonArray{7})), illegal(ocrLanguages, QStringLiteral("[7]"), installed));
    const QString workers = QStringLiteral("extractWorkers");
    // Spells out the range 1 to 64 for the worker count. The fraction row below expects 0 as the
    // reported value, as for the port.
    const auto illegalWorkers = [&](const char *value) {
        return illegal(workers, QString::fromLatin1(value), QStringLiteral("> 0 && < 65"));
    };
    row("extractWorkers 0", toJson(with(valid, workers, 0)), illegalWorkers("0"));
    row("extractWorkers 65", toJson(with(valid, workers, 65)), illegalWorkers("65"));
    row("extractWorkers fraction", withRaw(valid, workers, "1.5"), illegalWorkers("0"));
    row("extractWorkers as a string", toJson(with(valid, workers, QStringLiteral("2"))), undefined(workers));
    // An explicit null counts as present with the wrong type; it does not stand for the default as
    // an absent key does.
    row("extractWorkers null", toJson(with(valid, workers, QJsonValue::Null)), undefined(workers));
    row("maxTextMB fraction", withRaw(valid, QStringLiteral("maxTextMB"), "1.5"),
        illegal(QStringLiteral("maxTextMB"), QStringLiteral("0"), QStringLiteral("> 0 && < 257")));

    // The prefix is checked before the cipher library sees the text.
    const QString dbPassword = QStringLiteral("dbPassword");
    const QString badFormat = loaderMessage(QStringLiteral("Invalid password format"));
    // The prefix letter is case-sensitive: the rest of the text is a valid password in both
    // lower-case rows, so the letter alone causes the refusal.
    row("password with lower-case e", toJson(with(valid, dbPassword, QLatin1Char('e') + m_encryptedA)), badFormat);
    row("password with lower-case c", toJson(with(valid, dbPassword, QLatin1Char('c') + passwordA)), badFormat);
    row("empty password", toJson(with(valid, dbPassword, QString())), badFormat);
    // This works as a row without prefix because passwordA starts with R, which is none of the
    // letters C, B and E.
    row("password without prefix", toJson(with(valid, dbPassword, passwordA)), badFormat);

    // The leading E gets the text past the prefix check, so the error has to come from the
    // decryption. The expected detail is taken from that same decryption call.
    const QString garbage = QStringLiteral("Enot an encrypted text");
    row("password the cipher rejects", toJson(with(valid, dbPassword, garbage)),
        thrownBy([&] { InternalKeys::decryptPrefixedPassword(garbage); }));

    // The port must be at least 1024, otherwise the range check would refuse it before any
    // connection is tried.
    const quint16 port = PgServer::freeLoopbackPort();
    QVERIFY(port >= 1024);
    // The expected text is obtained now, by a real connection attempt with the same settings while
    // the rows are built. The loader has to pass on the library's detail unchanged.
    row("connection refused", toJson(with(valid, dbPort, port)),
        connectionFailure(databaseA, roleA, passwordA, m_server.host(), port));
    // The setting is "Cwrong" while the helper gets "wrong", as it adds the C itself; both end up
    // trying the same password.
    row("wrong password", toJson(with(valid, dbPassword, QStringLiteral("Cwrong"))),
        connectionFailure(databaseA, roleA, QStringLiteral("wrong"), m_server.host(), m_server.port()));
    row("unknown database", toJson(with(valid, QStringLiteral("dbSchema"), QStringLiteral("no_such_db"))),
        connectionFailure(QStringLiteral("no_such_db"), roleA, passwordA, m_server.host(), m_server.port()));
}

void TestConfigLoader::failure()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    // Tests for null and not for empty, so that the row with an empty file still replaces what an
    // earlier row left in config.json.
    if (!content.isNull()) {
        writeFile(QStringLiteral("config.json"), content);
    }

    QString detail;
    bool hasParent = false;
    try {
        QuorlexConfig::loadConfig(path, false);
        QFAIL("the configuration was accepted");
    } catch (Exception &e) {
        detail = e.detail();
        // Copied out here because the exception is gone once the handler ends. The check below
        // requires an error that wraps no other one.
        hasParent = bool(e.parent());
    }
    QCOMPARE(detail, message);
    QVERIFY(!hasParent);
    // The path is recorded even when the load fails, including an empty one. A failed reload
    // differs: it keeps the earlier path.
    QCOMPARE(QuorlexConfig::getInstance()->configFile(), path);
}

void TestConfigLoader::success_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("oneShot");
    QTest::addColumn<bool>("forceAll");

    const QJsonObject valid = configA();
    const QString dbPassword = QStringLiteral("dbPassword");
    // This row and the next two give the same password in clear, base64 and encrypted form;
    // success() expects passwordA from all three.
    QTest::addRow("clear password") << toJson(valid) << 5 << false << false;
    QTest::addRow("base64 password") << toJson(with(valid, dbPassword, QString::fromLatin1('B' + base64(passwordA))))
                                     << 5 << false << false;
    QTest::addRow("encrypted password") << toJson(with(valid, dbPassword, QLatin1Char('E') + m_encryptedA)) << 5
                                        << false << false;
    QTest::addRow("period 1, single run, forced")
        << toJson(with(with(with(valid, QStringLiteral("period"), 1), QStringLiteral("oneShot"), true),
                       QStringLiteral("forceAll"), true))
        << 1 << true << true;
    QTest::addRow("period 60") << toJson(with(valid, QStringLiteral("period"), 60)) << 60 << false << false;
    // A zero fraction is still a whole number, so 30.0 is accepted where 2.5 is not.
    QTest::addRow("period written 30.0") << withRaw(valid, QStringLiteral("period"), "30.0") << 30 << false << false;
    QTest::addRow("port written with a zero fraction")
        << withRaw(valid, QStringLiteral("dbPort"), QByteArray::number(m_server.port()) + ".0") << 5 << false << false;
    // Keys are matched with their exact case. Were "Period" read as period, its 0 would be out of
    // range and the load would fail.
    QTest::addRow("unknown keys and other cases ignored")
        << toJson(with(with(valid, QStringLiteral("comment"), QStringLiteral("x")), QStringLiteral("Period"), 0))
        << 5 << false << false;
}

void TestConfigLoader::success()
{
    QFETCH(QByteArray, content);
    QFETCH(int, period);
    QFETCH(bool, oneShot);
    QFETCH(bool, forceAll);

    const QString path = writeFile(QStringLiteral("config.json"), content);
    QuorlexConfig *result = QuorlexConfig::loadConfig(path, false);

    QuorlexConfig *config = QuorlexConfig::getInstance();
    // loadConfig fills the shared instance and returns it, so the pointers must be equal and the
    // caller gets no object of its own.
    QCOMPARE(result, config);
    QCOMPARE(config->configFile(), path);
    QCOMPARE(config->dbHost(), m_server.host());
    QCOMPARE(config->dbPort(), m_server.port());
    QCOMPARE(config->dbUser(), roleA);
    QCOMPARE(config->dbPassword(), passwordA);
    QCOMPARE(config->dbSchema(), databaseA);
    QCOMPARE(config->timeBeforeNewLoop(), period);
    QCOMPARE(config->isOneShot(), oneShot);
    QCOMPARE(config->forceAll(), forceAll);
    // None of these rows names the optional limits: their defaults hold.
    QCOMPARE(config->maxAttachmentMB(), 256);
    QCOMPARE(config->maxTextMB(), 64);
}

void TestConfigLoader::limits()
{
    const QJsonObject valid = configA();
    // Takes the highest accepted maxAttachmentMB and the lowest maxTextMB, the values next to
    // those refused in failure_data.
    const QString path = writeFile(QStringLiteral("config.json"),
                                   toJson(with(with(valid, QStringLiteral("maxAttachmentMB"), 1048576),
                                               QStringLiteral("maxTextMB"), 1)));
    QuorlexConfig *config = QuorlexConfig::loadConfig(path, false);
    QCOMPARE(config->maxAttachmentMB(), 1048576);
    QCOMPARE(config->maxTextMB(), 1);
    // Read at start only, like the other limits of the extraction.
    QuorlexConfig::loadConfig(writeFile(QStringLiteral("config.json"), toJson(valid)), true);
    // The reloaded file has no maxTextMB, so reading the limits again would have brought back the
    // default of 64.
    QCOMPARE(config->maxTextMB(), 1);
}

void TestConfigLoader::acceptedPortBounds_data()
{
    QTest::addColumn<int>("port");

    QTest::addRow("1024") << 1024;
    QTest::addRow("65535") << 65535;
}

// Both bounds pass the range check; the connection test then decides.
void TestConfigLoader::acceptedPortBounds()
{
    QFETCH(int, port);

    const QString path =
        writeFile(QStringLiteral("config.json"), toJson(with(configA(), QStringLiteral("dbPort"), port)));
    const QString detail = thrownBy([&] { QuorlexConfig::loadConfig(path, false); });
    // Nothing has to listen on these ports. An error from the database library, or no error, is
    // fine; a detail with the loader's prefix would mean that the loader itself refused the port.
    QVERIFY2(!detail.startsWith(loaderMessage(QString())), qPrintable(detail));
    // The port is stored before the connection is tried, so it can be read back even if that
    // attempt failed.
    QCOMPARE(QuorlexConfig::getInstance()->dbPort(), quint16(port));
}

// The column "stored" counts the leading settings, in settingNames order, that must have their new
// value after the load. A failure at dbUser, for example, leaves 2: dbHost and dbPort are new, the
// rest is old.
void TestConfigLoader::storedAsChecked_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QVariantList>("newValues");
    QTest::addColumn<int>("stored");

    const QJsonObject b = configB();
    const QVariantList valuesB = {QStringLiteral("localhost"), m_server.port(), roleB, passwordB, databaseB, 9, true,
                                  true};

    QTest::addRow("fails at dbPort") << toJson(with(b, QStringLiteral("dbPort"), 80)) << valuesB << 1;
    QTest::addRow("fails at dbUser") << toJson(without(b, QStringLiteral("dbUser"))) << valuesB << 2;
    QTest::addRow("fails at dbPassword") << toJson(with(b, QStringLiteral("dbPassword"), QStringLiteral("x")))
                                         << valuesB << 3;
    QTest::addRow("fails at dbSchema") << toJson(without(b, QStringLiteral("dbSchema"))) << valuesB << 4;
    // Entry 4 is dbSchema. The connection is tried after all five database settings are stored, so
    // the unknown name must be found in the configuration although the load failed.
    QVariantList unknownDatabase = valuesB;
    unknownDatabase[4] = QStringLiteral("no_such_db");
    QTest::addRow("fails at the connection test")
        << toJson(with(b, QStringLiteral("dbSchema"), QStringLiteral("no_such_db"))) << unknownDatabase << 5;
    // The count is 5 as in the previous row, but here the connection to database B succeeds and
    // period is the first setting refused.
    QTest::addRow("fails at period") << toJson(with(b, QStringLiteral("period"), 0)) << valuesB << 5;
    QTest::addRow("fails at oneShot") << toJson(without(b, QStringLiteral("oneShot"))) << valuesB << 6;
    QTest::addRow("fails at forceAll") << toJson(without(b, QStringLiteral("forceAll"))) << valuesB << 7;
    QTest::addRow("passes") << toJson(b) << valuesB << 8;
}

// Every setting is stored as soon as it passes, before the next key is read.
void TestConfigLoader::storedAsChecked()
{
    QFETCH(QByteArray, content);
    QFETCH(QVariantList, newValues);
    QFETCH(int, stored);

    // Brings every setting back to configA's value. All but the port differ from configB, so a
    // setting that was stored too early or too late shows up.
    loadBase();
    const QVariantList oldValues = settings();

    const QString path = writeFile(QStringLiteral("config.json"), content);
    const QString detail = thrownBy([&] { QuorlexConfig::loadConfig(path, false); });
    // A load may end without an exception exactly when all eight settings were stored.
    QCOMPARE(detail == QStringLiteral("<nothing thrown>"), stored == settingNames.size());
    QCOMPARE(QuorlexConfig::getInstance()->configFile(), path);

    const QVariantList actual = settings();
    for (int i = 0; i < settingNames.size(); ++i) {
        // Entries before the failing one come from the new file and the others from the base load.
        // With stored at 3, host, port and user are new, while the password and all after it are
        // old.
        const QVariant expected = i < stored ? newValues.at(i) : oldValues.at(i);
        QVERIFY2(actual.at(i) == expected,
                 qPrintable(QStringLiteral("%1: %2 instead of %3")
                                .arg(settingNames.at(i), actual.at(i).toString(), expected.toString())));
    }
}

void TestConfigLoader::reload_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("forceAll");

    // The base load leaves period 5, forceAll false and oneShot false; each
    // row then sets period 3, forceAll false and oneShot true.
    const QString file = m_dir.filePath(QStringLiteral("reload.json"));
    const QString forceAll = QStringLiteral("forceAll");
    const QString period = QStringLiteral("period");
    // A reload needs no more than these two keys. Their values differ from the ones set before it,
    // so it is visible which of them were taken over.
    const QJsonObject minimal = {{period, 7}, {forceAll, true}};

    QTest::addRow("period and forceAll only") << file << toJson(minimal) << QString() << 7 << true;
    QJsonObject otherDatabase = configB();
    // This password and the port 80 below would each make a start fail, so a reload that succeeds
    // shows that they were not looked at.
    otherDatabase.insert(QStringLiteral("dbPassword"), QStringLiteral("not even prefixed"));
    otherDatabase.insert(QStringLiteral("dbPort"), 80);
    QTest::addRow("database keys not read") << file << toJson(with(with(otherDatabase, period, 7), forceAll, false))
                                            << QString() << 7 << false;
    QTest::addRow("oneShot of the wrong type not read")
        << file << toJson(with(minimal, QStringLiteral("oneShot"), QStringLiteral("false"))) << QString() << 7
        << true;
    QTest::addRow("period written 30.0") << file << withRaw(minimal, period, "30.0") << QString() << 30 << true;

    // period is stored before forceAll is read, so a failed reload can still change the period to
    // 7 while forceAll stays false.
    QTest::addRow("forceAll missing keeps the new period")
        << file << toJson(without(minimal, forceAll)) << undefined(forceAll) << 7 << false;
    QTest::addRow("forceAll of the wrong type keeps the new period")
        << file << toJson(with(minimal, forceAll, QStringLiteral("true"))) << undefined(forceAll) << 7 << false;
    // The reverse case: reading stops at period, so the valid forceAll true in the file has no
    // effect and both running values remain.
    QTest::addRow("period missing") << file << toJson(without(minimal, period)) << undefined(period) << 3 << false;
    QTest::addRow("period 61") << file << toJson(with(minimal, period, 61)) << illegalPeriod(QStringLiteral("61"))
                               << 3 << false;
    QTest::addRow("period fraction") << file << withRaw(minimal, period, "2.5") << illegalPeriod(QStringLiteral("0"))
                                     << 3 << false;
    QTest::addRow("top-level array") << file << QByteArray("[]")
                                     << loaderMessage(QStringLiteral(
                                            "The configuration JSON stream does not follow the expected format"))
                                     << 3 << false;
    // The text is 11 characters long, so the error offset is again its end.
    QTest::addRow("syntax error") << file << QByteArray("{\"period\": ")
                                  << loaderMessage(QStringLiteral("Error parsing JSON file [%1]: unterminated object at offset 11")
                                                       .arg(file))
                                  << 3 << false;
    const QString missing = m_dir.filePath(QStringLiteral("gone.json"));
    QTest::addRow("missing file") << missing << QByteArray()
                                  << loaderMessage(QStringLiteral("Cannot read file [%1]").arg(missing)) << 3 << false;
    QTest::addRow("directory") << m_dir.path() << QByteArray()
                               << loaderMessage(QStringLiteral("Cannot read file [%1]").arg(m_dir.path())) << 3
                               << false;
    QTest::addRow("empty path") << QString() << QByteArray()
                                << loaderMessage(QStringLiteral("No configuration file defined")) << 3 << false;
}

void TestConfigLoader::reload()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QFETCH(int, period);
    QFETCH(bool, forceAll);

    loadBase();
    QuorlexConfig *config = QuorlexConfig::getInstance();
    const QString basePath = config->configFile();
    // Changes the running values away from the base file after loading it. A period of 3 can then
    // come from neither base.json, which has 5, nor the reloaded file, which has 7 or 30.
    config->setTimeBeforeNewLoop(3);
    config->setForceAll(false);
    // The base file has oneShot false, so finding true after the reload shows that the running
    // value was left alone.
    config->setOneShot(true);
    const QVariantList before = settings();

    if (!content.isNull()) {
        writeFile(QStringLiteral("reload.json"), content);
    }
    QString detail;
    try {
        QCOMPARE(QuorlexConfig::loadConfig(path, true), config);
    } catch (Exception &e) {
        detail = e.detail();
    }

    // Rows that expect success have an empty message, which matches the detail left empty when
    // nothing is thrown.
    QCOMPARE(detail, message);
    QCOMPARE(config->timeBeforeNewLoop(), period);
    QCOMPARE(config->forceAll(), forceAll);
    QCOMPARE(config->isOneShot(), true);
    // A reload keeps the path recorded at the start, even though it read another file or failed.
    QCOMPARE(config->configFile(), basePath);
    // Nothing of the database block moves on a reload.
    QCOMPARE(settings().mid(0, 5), before.mid(0, 5));
}

void TestConfigLoader::startOnlyKeysKeptOnReload_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");

    // Each a value the start would take; a reload reads none of them.
    QTest::addRow("dbHost") << QStringLiteral("dbHost") << QJsonValue(QStringLiteral("localhost"));
    QTest::addRow("dbPort") << QStringLiteral("dbPort") << QJsonValue(5433);
    QTest::addRow("dbUser") << QStringLiteral("dbUser") << QJsonValue(QStringLiteral("someone_else"));
    QTest::addRow("dbPassword") << QStringLiteral("dbPassword") << QJsonValue(QStringLiteral("Canother"));
    QTest::addRow("dbSchema") << QStringLiteral("dbSchema") << QJsonValue(QStringLiteral("other_store"));
    QTest::addRow("oneShot") << QStringLiteral("oneShot") << QJsonValue(true);
    QTest::addRow("extractTimeout") << QStringLiteral("extractTimeout") << QJsonValue(7);
    QTest::addRow("extractMemoryMB") << QStringLiteral("extractMemoryMB") << QJsonValue(64);
    // 9 differs from the default of one worker that the base load leaves, so taking it over would
    // be noticed.
    QTest::addRow("extractWorkers") << QStringLiteral("extractWorkers") << QJsonValue(9);
    QTest::addRow("maxAttachmentMB") << QStringLiteral("maxAttachmentMB") << QJsonValue(3);
    QTest::addRow("maxTextMB") << QStringLiteral("maxTextMB") << QJsonValue(2);
    QTest::addRow("containerMaxDepth") << QStringLiteral("containerMaxDepth") << QJsonValue(9);
    QTest::addRow("containerMaxMembers") << QStringLiteral("containerMaxMembers") << QJsonValue(9);
    QTest::addRow("containerMaxExpandedMB") << QStringLiteral("containerMaxExpandedMB") << QJsonValue(9);
    QTest::addRow("containerMaxRatio") << QStringLiteral("containerMaxRatio") << QJsonValue(9);
    // The base load has OCR off, so reading this key would add the OCR variables to the worker
    // settings being compared.
    QTest::addRow("ocrLanguages") << QStringLiteral("ocrLanguages") << QJsonValue(QJsonArray{QStringLiteral("eng")});
    QTest::addRow("ocrMaxPages") << QStringLiteral("ocrMaxPages") << QJsonValue(3);
}

// The keys read at start only stay as the start left them, whatever the
// reloaded file says; the reload itself succeeds.
void TestConfigLoader::startOnlyKeysKeptOnReload()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);

    loadBase();
    QuorlexConfig *config = QuorlexConfig::getInstance();
    // Collects all the values that a reload must leave alone, with the worker's variables
    // flattened to a list of key=value strings. A new key that is read at start only needs its
    // value here and a row in the data function.
    const auto startOnly = [config] {
        QStringList worker;
        const QMap<QString, QString> settings = config->extractionSettings();
        for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
            worker << it.key() + QLatin1Char('=') + it.value();
        }
        return QVariantList{config->dbHost(),          config->dbPort(),          config->dbUser(),
                            config->dbPassword(),      config->dbSchema(),        config->isOneShot(),
                            config->extractTimeout(),  config->extractMemoryMB(), config->extractWorkers(),
                            config->maxAttachmentMB(), config->maxTextMB(),       worker};
    };
    const QVariantList before = startOnly();

    const QString path = config->configFile();
    // Overwrites the very file the service was started with, as an administrator would before a
    // reload. The period goes from 5 to 7 along with the key under test.
    writeFile(QStringLiteral("base.json"), toJson(with(with(configA(), key, value), QStringLiteral("period"), 7)));
    try {
        QuorlexConfig::loadConfig(path, true);
    } catch (Exception &e) {
        QFAIL(qPrintable(e.detail()));
    }
    // Shows that the reload did read the new file; without this, unchanged settings could just
    // mean that nothing was loaded.
    QCOMPARE(config->timeBeforeNewLoop(), 7);
    QCOMPARE(startOnly(), before);
}

void TestConfigLoader::extractWorkers_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("workers");

    const QJsonObject valid = configA();
    const QString key = QStringLiteral("extractWorkers");
    // Without the key, one worker is the default.
    QTest::addRow("absent: one") << toJson(valid) << 1;
    QTest::addRow("1") << toJson(with(valid, key, 1)) << 1;
    QTest::addRow("64") << toJson(with(valid, key, 64)) << 64;
    QTest::addRow("written 4.0") << withRaw(valid, key, "4.0") << 4;
}

// Read at start only: a reload keeps the workers the service runs with.
void TestConfigLoader::extractWorkers()
{
    QFETCH(QByteArray, content);
    QFETCH(int, workers);

    const QString path = writeFile(QStringLiteral("config.json"), content);
    QuorlexConfig::loadConfig(path, false);
    QuorlexConfig *config = QuorlexConfig::getInstance();
    QCOMPARE(config->extractWorkers(), workers);

    // The new count must differ from the running one or the check would prove nothing: 64 is
    // replaced by 2, and any other count by 64.
    writeFile(QStringLiteral("config.json"),
              toJson(with(configA(), QStringLiteral("extractWorkers"), workers == 64 ? 2 : 64)));
    QuorlexConfig::loadConfig(path, true);
    QCOMPARE(config->extractWorkers(), workers);
}

// Supplies a main() with a QCoreApplication, so the test needs no display. The moc output is
// included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestConfigLoader)
#include "tst_configloader.moc"
