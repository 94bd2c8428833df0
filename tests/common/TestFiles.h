// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <QtGlobal>

/// The bytes of the test file at @p path; a missing one stops the test program.
inline QByteArray testFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing test file %s", qPrintable(file.fileName()));
    }
    return file.readAll();
}

/// An attachment on which the tests' build of the extraction worker misbehaves as @p kind says ("segv", "loop"...).
inline QByteArray faultAttachment(const char *kind)
{
    return QByteArray("QUORLEX-FAULT:") + kind + "\n";
}
