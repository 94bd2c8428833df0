// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileContent.h"

#include <QFile>

// Reads a file whole into memory, giving nothing when it cannot be opened, exceeds maximumSize or
// fails during reading.
std::optional<QByteArray> FileContent::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maximumSize) {
        return std::nullopt;
    }
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return content;
}
