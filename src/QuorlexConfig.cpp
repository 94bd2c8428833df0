// SPDX-License-Identifier: GPL-3.0-or-later
#include "QuorlexConfig.h"

#include "Exception.h"
#include "Messages.h"

#include <cipher/InternalKeys.h>
#include <kwt/Helpers.h>
#include <pgsql/PgConnection.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QScopeGuard>
#include <QTextStream>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <string.h>

namespace
{
const QString loaderSignature = QStringLiteral("QuorlexConfig* QuorlexConfig::loadConfig(const QString&, bool) -> ");

// Bounds as the range messages show them: "> 0 && < 61" for 1 to 60.
QString rangeCondition(int lowest, int highest)
{
    return QStringLiteral("> %1 && < %2").arg(lowest - 1).arg(highest + 1);
}

[[noreturn]] void failLoad(const QString &message)
{
    throw Exception(loaderSignature + message);
}

[[noreturn]] void failUndefined(const QString &key)
{
    failLoad(message("UndefinedJsonProperty").arg(key));
}

QString requireString(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (!value.isString()) {
        failUndefined(key);
    }
    return value.toString();
}

// A fraction or a number beyond 32 bits reads as 0, which then fails the
// range check with the value the operator can see in the message.
int requireWholeNumber(const QJsonObject &json, const QString &key, int lowest, int highest)
{
    const QJsonValue value = json.value(key);
    if (!value.isDouble()) {
        failUndefined(key);
    }
    const int number = value.toInt(0);
    if (number < lowest || number > highest) {
        failLoad(message("IllegalIntegerParameter").arg(key, QString::number(number), rangeCondition(lowest, highest)));
    }
    return number;
}

// An optional key: its default when absent, else a whole number within the bounds.
int optionalWholeNumber(const QJsonObject &json, const QString &key, int lowest, int highest, int defaultValue)
{
    if (!json.contains(key)) {
        return defaultValue;
    }
    return requireWholeNumber(json, key, lowest, highest);
}

// An optional key for a limit of the container walk, with the walk's own default and bounds.
int optionalLimit(const QJsonObject &json, const QString &key, const ContainerWalk::LimitSetting &setting)
{
    return optionalWholeNumber(json, key, setting.lowest, setting.highest, setting.defaultValue);
}

// Tesseract finds its language data here, unless told otherwise.
QString tesseractDataFolder()
{
    const QString configured = qEnvironmentVariable("TESSDATA_PREFIX");
    return configured.isEmpty() ? QStringLiteral("/usr/share/tesseract-ocr/5/tessdata") : configured;
}

// "ocrLanguages": installed Tesseract languages, such as "fra" and "eng". An
// empty list, or no key, leaves OCR off.
QStringList optionalOcrLanguages(const QJsonObject &json, const QString &key)
{
    if (!json.contains(key)) {
        return {};
    }
    const QJsonValue value = json.value(key);
    if (!value.isArray()) {
        failUndefined(key);
    }
    QStringList languages;
    for (const QJsonValue &entry : value.toArray()) {
        const QString language = entry.toString();
        // Only a plain code can name a file in the data folder.
        if (!entry.isString() || !OcrSettings::isLanguageCode(language)
            || !QFileInfo::exists(tesseractDataFolder() + QLatin1Char('/') + language + QStringLiteral(".traineddata"))) {
            failLoad(message("IllegalIntegerParameter")
                         .arg(key, entry.isString() ? language : QString::fromUtf8(QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact)),
                              QStringLiteral("Tesseract language installed in %1").arg(tesseractDataFolder())));
        }
        if (!languages.contains(language)) {
            languages.append(language);
        }
    }
    return languages;
}

bool requireBool(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (!value.isBool()) {
        failUndefined(key);
    }
    return value.toBool();
}

// libpq's sslmode values, weakest first.
const QStringList sslModes{QStringLiteral("disable"), QStringLiteral("allow"),     QStringLiteral("prefer"),
                           QStringLiteral("require"), QStringLiteral("verify-ca"), QStringLiteral("verify-full")};
// sslrootcert's name for the system's trusted roots (OpenSSL's default store).
const QString systemRoots = QStringLiteral("system");

bool verifies(const QString &sslMode)
{
    return sslMode == QLatin1String("verify-ca") || sslMode == QLatin1String("verify-full");
}

QString optionalString(const QJsonObject &json, const QString &key)
{
    return json.contains(key) ? requireString(json, key) : QString();
}

// A file libpq will read as the service's account: checked here, so that the
// operator is told which key names a file that is not there.
QString optionalFile(const QJsonObject &json, const QString &key, bool systemAllowed = false)
{
    const QString path = optionalString(json, key);
    if (!json.contains(key) || (systemAllowed && path == systemRoots)) {
        return path;
    }
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isReadable() || !info.isFile()) {
        failLoad(message("CannotReadFile").arg(path) + QStringLiteral(" (%1)").arg(key));
    }
    return info.absoluteFilePath();
}

// The TLS keys, optional, read together: they make sense only as a whole.
struct TlsKeys {
    QString sslMode;
    QString rootCert;
    QString cert;
    QString key;
    bool allowClearPassword = false;
};

TlsKeys optionalTlsKeys(const QJsonObject &json)
{
    TlsKeys tls;
    tls.sslMode = optionalString(json, QStringLiteral("dbSslMode"));
    if (json.contains(QStringLiteral("dbSslMode")) && !sslModes.contains(tls.sslMode)) {
        failLoad(message("IllegalIntegerParameter")
                     .arg(QStringLiteral("dbSslMode"), tls.sslMode, sslModes.join(QLatin1Char('|'))));
    }
    tls.rootCert = optionalFile(json, QStringLiteral("dbSslRootCert"), true);
    if (!tls.rootCert.isEmpty()) {
        // Roots given to check the server against: checked, unless the file says otherwise.
        if (tls.sslMode.isEmpty()) {
            tls.sslMode = QStringLiteral("verify-full");
        } else if (!verifies(tls.sslMode)) {
            failLoad(message("RootCertNeedsVerify").arg(tls.sslMode));
        }
    }
    tls.cert = optionalFile(json, QStringLiteral("dbSslCert"));
    tls.key = optionalFile(json, QStringLiteral("dbSslKey"));
    // One without the other would have libpq look in the account's home for the missing half.
    if (tls.cert.isEmpty() != tls.key.isEmpty()) {
        failLoad(message("ClientCertNeedsKey")
                     .arg(QLatin1String(tls.cert.isEmpty() ? "dbSslKey" : "dbSslCert"),
                          QLatin1String(tls.cert.isEmpty() ? "dbSslCert" : "dbSslKey")));
    }
    if (json.contains(QStringLiteral("dbAllowClearPassword"))) {
        tls.allowClearPassword = requireBool(json, QStringLiteral("dbAllowClearPassword"));
    }
    return tls;
}

bool hasPasswordPrefix(const QString &prefixed)
{
    return prefixed.startsWith(u'E') || prefixed.startsWith(u'B') || prefixed.startsWith(u'C');
}

// One pass over the text: %1..%9 up to count are replaced by their
// parameters, and what a parameter brings in is never read again (a file
// name of a thousand "%2" stays as it is). A placeholder is one digit, so
// "%12" is the first parameter followed by 2.
QString substitute(const QString &text, int count, const QList<QString> &params)
{
    const qsizetype last = std::min<qsizetype>(count, params.size());
    if (last <= 0) {
        return text;
    }
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('%') && i + 1 < text.size()) {
            const int digit = text.at(i + 1).digitValue();
            if (text.at(i + 1).unicode() < 128 && digit >= 1 && digit <= last) {
                line += params.at(digit - 1);
                ++i;
                continue;
            }
        }
        line += c;
    }
    return line;
}

// The workers of a pass report from their own threads: a line is made
// whole first, then written and flushed under one lock for both streams.
std::mutex consoleLock;

void writeLine(QTextStream &stream, const QString &text, int count, const QList<QString> &params)
{
    const QString line = substitute(text, count, params);
    const QString timestamp =
        TimestampHelper::timestampShortLong(QDateTime::currentDateTime(), QuorlexConfig::getInstance()->locale());
    const QString whole = QStringLiteral("[%1] ").arg(timestamp) + line;
    const std::lock_guard<std::mutex> guard(consoleLock);
    stream << whole << Qt::endl;
}

QString yesNo(bool value)
{
    return message(value ? QStringLiteral("Yes") : QStringLiteral("No"));
}
} // namespace

QuorlexConfig::QuorlexConfig(QObject *parent)
    : QObject(parent)
    , m_locale()
    , m_timeBeforeNewLoop(0)
    , m_oneShot(false)
    , m_forceAll(false)
    , m_dbPort(0)
{
}

QuorlexConfig::~QuorlexConfig() = default;

QuorlexConfig *QuorlexConfig::getInstance()
{
    static QuorlexConfig instance;
    return &instance;
}

QuorlexConfig *QuorlexConfig::loadConfig(const QString &path, bool reload)
{
    QuorlexConfig *config = getInstance();

    // Stored before any check, so a reload later names the same file even
    // when this first attempt fails.
    if (!reload) {
        config->m_configFile = path;
    }

    if (path.isEmpty()) {
        failLoad(message("NoConfigFile"));
    }

    const QFileInfo info(path);
    if (!info.exists() || !info.isReadable() || !info.isFile()) {
        failLoad(message("CannotReadFile").arg(path));
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text | QIODevice::ExistingOnly)) {
        failLoad(message("CannotReadFile").arg(path) + QStringLiteral(": ") + file.errorString());
    }
    QByteArray content = file.readAll();
    file.close();
    // The file may hold the password in clear ("C" form).
    const auto wipeContent = qScopeGuard([&] { explicit_bzero(content.data(), size_t(content.size())); });

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        failLoad(message("JsonParsingError")
                     .arg(path, parseError.errorString(), QString::number(parseError.offset)));
    }
    if (!document.isObject()) {
        failLoad(message("BadJsonFormat"));
    }
    const QJsonObject json = document.object();

    if (!reload) {
        // Kept for the keys nobody reads (quorlex-admin check, the start's warnings).
        config->m_fileKeys = json.keys();
        config->m_dbHost = requireString(json, QStringLiteral("dbHost"));
        config->m_dbPort = requireWholeNumber(json, QStringLiteral("dbPort"), 1024, 65535);
        config->m_dbUser = requireString(json, QStringLiteral("dbUser"));

        const QString prefixed = requireString(json, QStringLiteral("dbPassword"));
        if (!hasPasswordPrefix(prefixed)) {
            failLoad(message("IllegalPasswordFormat"));
        }
        config->m_dbPassword = InternalKeys::decryptPrefixedPassword(prefixed);

        config->m_dbSchema = requireString(json, QStringLiteral("dbSchema"));

        const TlsKeys tls = optionalTlsKeys(json);
        config->m_dbSslMode = tls.sslMode;
        config->m_dbSslRootCert = tls.rootCert;
        config->m_dbSslCert = tls.cert;
        config->m_dbSslKey = tls.key;
        config->m_dbAllowClearPassword = tls.allowClearPassword;

        // One round trip proves host, port, account and password before the
        // service settles into its loop.
        config->openConnection()->close();
    }

    config->m_timeBeforeNewLoop = requireWholeNumber(json, QStringLiteral("period"), shortestWait, longestWait);

    if (!reload) {
        config->m_oneShot = requireBool(json, QStringLiteral("oneShot"));
    }

    config->m_forceAll = requireBool(json, QStringLiteral("forceAll"));

    // Optional limits of the extraction worker; a file without them keeps the defaults.
    if (!reload) {
        config->m_extractTimeout =
            optionalWholeNumber(json, QStringLiteral("extractTimeout"), 1, 3600, defaultExtractTimeout);
        config->m_extractMemoryMB =
            optionalWholeNumber(json, QStringLiteral("extractMemoryMB"), 64, 1048576, defaultExtractMemoryMB);
        config->m_maxAttachmentMB =
            optionalWholeNumber(json, QStringLiteral("maxAttachmentMB"), 1, 1048576, defaultMaxAttachmentMB);
        // A reply beyond 256 MiB of text would not fit the worker's frames.
        config->m_maxTextMB = optionalWholeNumber(json, QStringLiteral("maxTextMB"), 1, 256, defaultMaxTextMB);
        config->m_containerMaxDepth = optionalLimit(json, QStringLiteral("containerMaxDepth"), ContainerWalk::depthSetting);
        config->m_containerMaxMembers = optionalLimit(json, QStringLiteral("containerMaxMembers"), ContainerWalk::membersSetting);
        config->m_containerMaxExpandedMB =
            optionalLimit(json, QStringLiteral("containerMaxExpandedMB"), ContainerWalk::expandedMBSetting);
        config->m_containerMaxRatio = optionalLimit(json, QStringLiteral("containerMaxRatio"), ContainerWalk::ratioSetting);
        config->m_ocrLanguages = optionalOcrLanguages(json, QStringLiteral("ocrLanguages"));
        config->m_ocrMaxPages = optionalWholeNumber(json, QStringLiteral("ocrMaxPages"), OcrSettings::fewestPages,
                                                   OcrSettings::mostPages, defaultOcrMaxPages);
        config->m_extractWorkers =
            optionalWholeNumber(json, QStringLiteral("extractWorkers"), 1, mostExtractWorkers, defaultExtractWorkers);
    }

    return config;
}

void QuorlexConfig::traceOut(const QString &text, int count, const QList<QString> &params)
{
    writeLine(FileHelper::out(), text, count, params);
}

void QuorlexConfig::traceErr(const QString &text, int count, const QList<QString> &params)
{
    writeLine(FileHelper::err(), text, count, params);
}

QString QuorlexConfig::toString()
{
    QString result;
    QTextStream stream(&result);
    const auto line = [&stream](const QString &key, const QString &value) {
        stream << Text::justifyLabel(message(key), 80, true, QLatin1Char('.')) << QStringLiteral(" ") << value
               << QStringLiteral("\n");
    };

    line(QStringLiteral("ConfigFileName"), m_configFile);
    line(QStringLiteral("OneShot"), yesNo(m_oneShot));
    if (!m_oneShot) {
        QString wait = QString::number(m_timeBeforeNewLoop) + QStringLiteral(" minute");
        if (m_timeBeforeNewLoop > 1) {
            wait += QLatin1Char('s');
        }
        line(QStringLiteral("TimeToWait"), wait);
    }
    line(QStringLiteral("ForceAll"), yesNo(m_forceAll));
    line(QStringLiteral("DbServer"), QStringLiteral("[%1:%2]").arg(m_dbHost, QString::number(m_dbPort)));
    line(QStringLiteral("DbSchema"), m_dbSchema);
    line(QStringLiteral("DbUser"), m_dbUser);

    // Encrypted afresh on every call: the clear password never leaves memory.
    QString encrypted;
    {
        InternalKeys keys(nullptr);
        keys.encrypt(m_dbPassword, encrypted);
    }
    line(QStringLiteral("DbPassword"), QLatin1Char('E') + encrypted);

    // Only what the file set: without TLS keys the summary is the usual one.
    if (!m_dbSslMode.isEmpty()) {
        line(QStringLiteral("DbSslMode"), m_dbSslMode);
    }
    if (!m_dbSslRootCert.isEmpty()) {
        line(QStringLiteral("DbSslRootCert"), m_dbSslRootCert);
    }
    if (!m_dbSslCert.isEmpty()) {
        line(QStringLiteral("DbSslCert"), m_dbSslCert);
        line(QStringLiteral("DbSslKey"), m_dbSslKey);
    }
    if (m_dbAllowClearPassword) {
        line(QStringLiteral("DbAllowClearPassword"), yesNo(true));
    }

    stream.flush();
    return result;
}

int QuorlexConfig::maxTextMB()
{
    return m_maxTextMB;
}

QMap<QString, QString> QuorlexConfig::extractionSettings()
{
    QMap<QString, QString> settings{
        {QLatin1String(ContainerWalk::depthSetting.variable), QString::number(m_containerMaxDepth)},
        {QLatin1String(ContainerWalk::membersSetting.variable), QString::number(m_containerMaxMembers)},
        {QLatin1String(ContainerWalk::expandedMBSetting.variable), QString::number(m_containerMaxExpandedMB)},
        {QLatin1String(ContainerWalk::ratioSetting.variable), QString::number(m_containerMaxRatio)},
    };
    if (!m_ocrLanguages.isEmpty()) {
        const OcrSettings ocr{m_ocrLanguages, m_ocrMaxPages};
        settings.insert(QLatin1String(OcrSettings::languagesVariable), ocr.tesseractLanguages());
        settings.insert(QLatin1String(OcrSettings::maxPagesVariable), QString::number(ocr.maxPages));
        settings.insert(QStringLiteral("TESSDATA_PREFIX"), tesseractDataFolder());
        // One page is recognised on one core: parallel extraction is what uses the others.
        settings.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    }
    return settings;
}

QList<std::pair<QByteArray, QByteArray>> QuorlexConfig::keepaliveOptions()
{
    // A server that is gone shows within half a minute, idle or sending,
    // instead of the system's two hours: the pass reconnects or ends.
    return {{"keepalives", "1"},
            {"keepalives_idle", "10"},
            {"keepalives_interval", "5"},
            {"keepalives_count", "3"},
            {"tcp_user_timeout", "30000"}};
}

QStringList QuorlexConfig::knownKeys()
{
    return {
        QStringLiteral("dbHost"),
        QStringLiteral("dbPort"),
        QStringLiteral("dbUser"),
        QStringLiteral("dbPassword"),
        QStringLiteral("dbSchema"),
        QStringLiteral("period"),
        QStringLiteral("oneShot"),
        QStringLiteral("forceAll"),
        QStringLiteral("dbSslMode"),
        QStringLiteral("dbSslRootCert"),
        QStringLiteral("dbSslCert"),
        QStringLiteral("dbSslKey"),
        QStringLiteral("dbAllowClearPassword"),
        QStringLiteral("extractTimeout"),
        QStringLiteral("extractMemoryMB"),
        QStringLiteral("extractWorkers"),
        QStringLiteral("maxAttachmentMB"),
        QStringLiteral("maxTextMB"),
        QStringLiteral("containerMaxDepth"),
        QStringLiteral("containerMaxMembers"),
        QStringLiteral("containerMaxExpandedMB"),
        QStringLiteral("containerMaxRatio"),
        QStringLiteral("ocrLanguages"),
        QStringLiteral("ocrMaxPages"),
    };
}

QStringList QuorlexConfig::unknownKeys()
{
    const QStringList known = knownKeys();
    QStringList unknown;
    for (const QString &key : std::as_const(m_fileKeys)) {
        if (!known.contains(key)) {
            unknown.append(key);
        }
    }
    return unknown;
}

QString QuorlexConfig::nearestKey(const QString &key, const QStringList &known)
{
    // Levenshtein distance with one row of the table; keys are short.
    const QString wanted = key.left(64).toLower();
    QString nearest;
    qsizetype best = -1;
    std::vector<qsizetype> row;
    for (const QString &candidate : known) {
        const QString to = candidate.toLower();
        row.resize(size_t(to.size()) + 1);
        for (qsizetype j = 0; j <= to.size(); ++j) {
            row[size_t(j)] = j;
        }
        for (qsizetype i = 1; i <= wanted.size(); ++i) {
            qsizetype diagonal = row[0];
            row[0] = i;
            for (qsizetype j = 1; j <= to.size(); ++j) {
                const qsizetype above = row[size_t(j)];
                const qsizetype replace = diagonal + (wanted.at(i - 1) == to.at(j - 1) ? 0 : 1);
                row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1, replace});
                diagonal = above;
            }
        }
        if (best < 0 || row.back() < best) {
            best = row.back();
            nearest = candidate;
        }
    }
    return nearest;
}

QList<std::pair<QByteArray, QByteArray>> QuorlexConfig::tlsKeywords()
{
    QList<std::pair<QByteArray, QByteArray>> keywords;
    const auto add = [&keywords](const char *keyword, const QString &value) {
        if (!value.isEmpty()) {
            keywords.append({QByteArray(keyword), QFile::encodeName(value)});
        }
    };
    add("sslmode", m_dbSslMode);
    add("sslrootcert", m_dbSslRootCert);
    add("sslcert", m_dbSslCert);
    add("sslkey", m_dbSslKey);
    // A server that declines TLS, or offers it unverified, may be anyone on
    // its address: the password it asks for in clear would be its to keep.
    // A challenge (SCRAM, md5) gives it nothing to replay. A local socket
    // folder is the machine's own.
    const bool localSocket = m_dbHost.startsWith(QLatin1Char('/')) || m_dbHost.startsWith(QLatin1Char('@'));
    if (!m_dbAllowClearPassword && !verifies(m_dbSslMode) && !localSocket) {
        add("require_auth", QStringLiteral("!password"));
    }
    return keywords;
}

QString QuorlexConfig::dbSslMode()
{
    return m_dbSslMode;
}

QString QuorlexConfig::dbSslRootCert()
{
    return m_dbSslRootCert;
}

QString QuorlexConfig::dbSslCert()
{
    return m_dbSslCert;
}

QString QuorlexConfig::dbSslKey()
{
    return m_dbSslKey;
}

bool QuorlexConfig::dbAllowClearPassword()
{
    return m_dbAllowClearPassword;
}

std::unique_ptr<PgConnection> QuorlexConfig::openConnection()
{
    PgConnectionSettings settings{m_dbSchema, m_dbUser, m_dbPassword, m_dbHost, dbPort(), {}};
    settings.keywords = tlsKeywords();
    settings.keywords += keepaliveOptions();
    auto connection = std::make_unique<PgConnection>(settings);
    connection->open();
    connection->exec(QStringLiteral("SET client_min_messages=warning"));
    // A row lock held by the mail server, or a statement stuck in the
    // server, fails that one attachment instead of stalling the pass. The
    // session sits idle while an attachment is extracted: a role's
    // idle_session_timeout must not end it. And the server frees the claims
    // of a client host that vanished within half a minute, idle or not.
    connection->readSql(QStringLiteral("SELECT set_config('lock_timeout', $1, false), "
                                       "set_config('statement_timeout', $2, false), "
                                       "set_config('tcp_keepalives_idle', '10', false), "
                                       "set_config('tcp_keepalives_interval', '5', false), "
                                       "set_config('tcp_keepalives_count', '3', false), "
                                       // Settings a server before PostgreSQL 14 does not have.
                                       "CASE WHEN current_setting('idle_session_timeout', true) IS NOT NULL "
                                       "THEN set_config('idle_session_timeout', '0', false) END, "
                                       "CASE WHEN current_setting('client_connection_check_interval', true) IS NOT NULL "
                                       "THEN set_config('client_connection_check_interval', '10s', false) END"),
                        {QString::fromLatin1(lockTimeout), QString::fromLatin1(statementTimeout)});
    return connection;
}

QLocale QuorlexConfig::locale()
{
    return m_locale;
}

void QuorlexConfig::setLocale(const QLocale &locale)
{
    m_locale = locale;
}

int QuorlexConfig::timeBeforeNewLoop()
{
    return m_timeBeforeNewLoop;
}

void QuorlexConfig::setTimeBeforeNewLoop(int minutes)
{
    const QString prefix = QStringLiteral("void QuorlexConfig::setTimeBeforeNewLoop(int=%1) -> ").arg(minutes);
    if (minutes < shortestWait || minutes > longestWait) {
        throw Exception(prefix
                        + message("IllegalIntegerParameter")
                              .arg(QStringLiteral("timeMn"), QString::number(minutes),
                                   rangeCondition(shortestWait, longestWait)));
    }
    m_timeBeforeNewLoop = minutes;
}

bool QuorlexConfig::isOneShot()
{
    return m_oneShot;
}

void QuorlexConfig::setOneShot(bool oneShot)
{
    m_oneShot = oneShot;
}

bool QuorlexConfig::forceAll()
{
    return m_forceAll;
}

void QuorlexConfig::setForceAll(bool forceAll)
{
    m_forceAll = forceAll;
}

QString QuorlexConfig::configFile()
{
    return m_configFile;
}

QString QuorlexConfig::dbHost()
{
    return m_dbHost;
}

quint16 QuorlexConfig::dbPort()
{
    return static_cast<quint16>(m_dbPort);
}

QString QuorlexConfig::dbSchema()
{
    return m_dbSchema;
}

QString QuorlexConfig::dbUser()
{
    return m_dbUser;
}

int QuorlexConfig::extractTimeout()
{
    return m_extractTimeout;
}

int QuorlexConfig::extractMemoryMB()
{
    return m_extractMemoryMB;
}

int QuorlexConfig::extractWorkers()
{
    return m_extractWorkers;
}

void QuorlexConfig::setExtractWorkers(int workers)
{
    if (workers < 1 || workers > mostExtractWorkers) {
        throw Exception(QStringLiteral("void QuorlexConfig::setExtractWorkers(int=%1) -> ").arg(workers)
                        + message("IllegalIntegerParameter")
                              .arg(QStringLiteral("extractWorkers"), QString::number(workers),
                                   rangeCondition(1, mostExtractWorkers)));
    }
    m_extractWorkers = workers;
}

int QuorlexConfig::maxAttachmentMB()
{
    return m_maxAttachmentMB;
}

QString QuorlexConfig::dbPassword()
{
    return m_dbPassword;
}
