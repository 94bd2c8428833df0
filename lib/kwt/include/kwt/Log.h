// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace LoggerLevel
{
/// Severity of a library log message; a logger writes what is at or above its filter.
enum LogLevel {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
    Off = 6,
};
}

/**
 * The libraries' own diagnostic channel. Messages at or above the filter go
 * to standard error as timestamped lines; the default filter is Warning.
 */
class Logger
{
public:
    void setFilter(LoggerLevel::LogLevel level);
    LoggerLevel::LogLevel filter() const;
    bool isEnabled(LoggerLevel::LogLevel level) const;
    void log(LoggerLevel::LogLevel level, const QString &message);

private:
    LoggerLevel::LogLevel m_filter = LoggerLevel::Warning;
};

class Log
{
public:
    static Log *getInstance();
    /// The accepted language codes: exactly "en_US" and "fr_FR".
    static QStringList languages();

    std::shared_ptr<Logger> logger();

private:
    Log();

    std::shared_ptr<Logger> m_logger;
};
