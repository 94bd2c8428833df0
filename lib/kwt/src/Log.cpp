// SPDX-License-Identifier: GPL-3.0-or-later
#include <kwt/Log.h>

#include <kwt/Helpers.h>

#include <QDateTime>
#include <QLocale>

namespace
{
// Off, or a value outside the enumeration, leaves the switch and gives "?". log() does not get
// here with Off, since isEnabled() turns it away first.
QString levelName(LoggerLevel::LogLevel level)
{
    switch (level) {
    case LoggerLevel::Trace:
        return QStringLiteral("TRACE");
    case LoggerLevel::Debug:
        return QStringLiteral("DEBUG");
    case LoggerLevel::Info:
        return QStringLiteral("INFO");
    case LoggerLevel::Warning:
        return QStringLiteral("WARNING");
    case LoggerLevel::Error:
        return QStringLiteral("ERROR");
    case LoggerLevel::Fatal:
        return QStringLiteral("FATAL");
    case LoggerLevel::Off:
        break;
    }
    return QStringLiteral("?");
}
} // namespace

void Logger::setFilter(LoggerLevel::LogLevel level)
{
    m_filter = level;
}

LoggerLevel::LogLevel Logger::filter() const
{
    return m_filter;
}

// With the default filter Warning (3), Error (4) passes and Info (2) does not. With the filter at
// Off (6) no level can pass both tests.
bool Logger::isEnabled(LoggerLevel::LogLevel level) const
{
    // Off is a filter value, not a message level: nothing is logged "at" it.
    return level >= m_filter && level < LoggerLevel::Off;
}

void Logger::log(LoggerLevel::LogLevel level, const QString &message)
{
    if (!isEnabled(level)) {
        return;
    }
    // Same timestamp form as the program's own console lines.
    const QString stamp = TimestampHelper::timestampShortLong(QDateTime::currentDateTime(), QLocale());
    // Qt::endl also flushes, so the line has left the stream's buffer when log() returns.
    FileHelper::err() << QLatin1Char('[') << stamp << QStringLiteral("] ") << levelName(level)
                      << QStringLiteral(": ") << message << Qt::endl;
}

Log::Log()
    : m_logger(std::make_shared<Logger>())
{
}

Log *Log::getInstance()
{
    // Built on the first call and kept until the program ends; callers get a pointer to it and
    // must not delete it.
    static Log instance;
    return &instance;
}

QStringList Log::languages()
{
    return {QStringLiteral("en_US"), QStringLiteral("fr_FR")};
}

// The returned pointer shares the one Logger made in the constructor, so a filter set through it
// applies to every other holder.
std::shared_ptr<Logger> Log::logger()
{
    return m_logger;
}
