// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

/**
 * The fields of /proc/@p pid/stat after the command name, which may hold
 * blanks and parentheses: the state is field 0 here, field 3 of the file.
 * Empty when the process is gone or the file cannot be read.
 */
inline QList<QByteArray> procStatFields(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray stat = file.readAll();
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>() : stat.mid(end + 2).split(' ');
}
