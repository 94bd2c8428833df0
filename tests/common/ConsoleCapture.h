// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "JobTotals.h"

#include <kwt/Helpers.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

/**
 * Catches what the process writes on standard output and standard error
 * while it lives, by pointing the two descriptors at temporary files.
 */
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        flushAll();
        m_outFile.open();
        m_errFile.open();
        m_savedOut = dup(STDOUT_FILENO);
        m_savedErr = dup(STDERR_FILENO);
        dup2(m_outFile.handle(), STDOUT_FILENO);
        dup2(m_errFile.handle(), STDERR_FILENO);
    }

    ~ConsoleCapture()
    {
        restore();
    }

    /// Stops capturing; further calls return the same texts.
    void restore()
    {
        if (m_savedOut < 0) {
            return;
        }
        flushAll();
        dup2(m_savedOut, STDOUT_FILENO);
        dup2(m_savedErr, STDERR_FILENO);
        close(m_savedOut);
        close(m_savedErr);
        m_savedOut = m_savedErr = -1;
        m_out = readAll(m_outFile);
        m_err = readAll(m_errFile);
    }

    QString out()
    {
        return QString::fromUtf8(outBytes());
    }

    QString err()
    {
        return QString::fromUtf8(errBytes());
    }

    /// The bytes as written, for checks of the encoding.
    QByteArray outBytes()
    {
        restore();
        return m_out;
    }

    QByteArray errBytes()
    {
        restore();
        return m_err;
    }

    /// The lines written, each without its "[timestamp] " prefix.
    static QStringList messages(const QString &text)
    {
        QStringList result;
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const qsizetype end = line.startsWith(QLatin1Char('[')) ? line.indexOf(QLatin1String("] ")) : -1;
            const QString message = end < 0 ? line : line.mid(end + 2);
            if (!isJobTotalsLine(message)) {
                result << message;
            }
        }
        return result;
    }

private:
    static void flushAll()
    {
        FileHelper::out().flush();
        FileHelper::err().flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }

    static QByteArray readAll(QTemporaryFile &file)
    {
        file.seek(0);
        return file.readAll();
    }

    QTemporaryFile m_outFile;
    QTemporaryFile m_errFile;
    int m_savedOut = -1;
    int m_savedErr = -1;
    QByteArray m_out;
    QByteArray m_err;
};
