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
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QScopeGuard>
#include <QTextStream>

#include <algorithm>
#include <memory>

#include <string.h>

namespace
{
const QString loaderSignature = QStringLiteral("QuorlexConfig* QuorlexConfig::loadConfig(const QString&, bool) -> ");

// The wait's bounds as the range messages show them.
QString waitCondition()
{
    return QStringLiteral("> %1 && < %2").arg(QuorlexConfig::shortestWait - 1).arg(QuorlexConfig::longestWait + 1);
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
int requireWholeNumber(const QJsonObject &json, const QString &key, int lowest, int highest, const QString &condition)
{
    const QJsonValue value = json.value(key);
    if (!value.isDouble()) {
        failUndefined(key);
    }
    const int number = value.toInt(0);
    if (number < lowest || number > highest) {
        failLoad(message("IllegalIntegerParameter").arg(key, QString::number(number), condition));
    }
    return number;
}

bool requireBool(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (!value.isBool()) {
        failUndefined(key);
    }
    return value.toBool();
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

void writeLine(QTextStream &stream, const QString &text, int count, const QList<QString> &params)
{
    const QString line = substitute(text, count, params);
    const QString timestamp =
        TimestampHelper::timestampShortLong(QDateTime::currentDateTime(), QuorlexConfig::getInstance()->locale());
    stream << QStringLiteral("[%1] ").arg(timestamp) << line << Qt::endl;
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
        config->m_dbHost = requireString(json, QStringLiteral("dbHost"));
        config->m_dbPort =
            requireWholeNumber(json, QStringLiteral("dbPort"), 1024, 65535, QStringLiteral("> 1023 && < 65536"));
        config->m_dbUser = requireString(json, QStringLiteral("dbUser"));

        const QString prefixed = requireString(json, QStringLiteral("dbPassword"));
        if (!hasPasswordPrefix(prefixed)) {
            failLoad(message("IllegalPasswordFormat"));
        }
        config->m_dbPassword = InternalKeys::decryptPrefixedPassword(prefixed);

        config->m_dbSchema = requireString(json, QStringLiteral("dbSchema"));

        // One round trip proves host, port, account and password before the
        // service settles into its loop.
        config->openConnection()->close();
    }

    config->m_timeBeforeNewLoop =
        requireWholeNumber(json, QStringLiteral("period"), shortestWait, longestWait, waitCondition());

    if (!reload) {
        config->m_oneShot = requireBool(json, QStringLiteral("oneShot"));
    }

    config->m_forceAll = requireBool(json, QStringLiteral("forceAll"));

    // Optional limits of the extraction worker; a file without them keeps the defaults.
    if (!reload) {
        const QString timeoutKey = QStringLiteral("extractTimeout");
        config->m_extractTimeout = json.contains(timeoutKey)
            ? requireWholeNumber(json, timeoutKey, 1, 3600, QStringLiteral("> 0 && < 3601"))
            : defaultExtractTimeout;
        const QString memoryKey = QStringLiteral("extractMemoryMB");
        config->m_extractMemoryMB = json.contains(memoryKey)
            ? requireWholeNumber(json, memoryKey, 64, 1048576, QStringLiteral("> 63 && < 1048577"))
            : defaultExtractMemoryMB;
        const QString attachmentKey = QStringLiteral("maxAttachmentMB");
        config->m_maxAttachmentMB = json.contains(attachmentKey)
            ? requireWholeNumber(json, attachmentKey, 1, 1048576, QStringLiteral("> 0 && < 1048577"))
            : defaultMaxAttachmentMB;
        // A reply beyond 256 MiB of text would not fit the worker's frames.
        const QString textKey = QStringLiteral("maxTextMB");
        config->m_maxTextMB = json.contains(textKey)
            ? requireWholeNumber(json, textKey, 1, 256, QStringLiteral("> 0 && < 257"))
            : defaultMaxTextMB;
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

    stream.flush();
    return result;
}

std::unique_ptr<PgConnection> QuorlexConfig::openConnection()
{
    auto connection = std::make_unique<PgConnection>(
        PgConnectionSettings{m_dbSchema, m_dbUser, m_dbPassword, m_dbHost, dbPort()});
    connection->open();
    connection->exec(QStringLiteral("SET client_min_messages=warning"));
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
                              .arg(QStringLiteral("timeMn"), QString::number(minutes), waitCondition()));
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

int QuorlexConfig::maxAttachmentMB()
{
    return m_maxAttachmentMB;
}

int QuorlexConfig::maxTextMB()
{
    return m_maxTextMB;
}

QString QuorlexConfig::dbPassword()
{
    return m_dbPassword;
}
