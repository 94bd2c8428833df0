// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// Reads a file a plugin was given, whole, within a bound.
class FileContent
{
public:
    /// Larger files are not read: text formats of this size are no mail attachments.
    static constexpr qint64 maximumSize = qint64(512) * 1024 * 1024;

    /// The bytes of @p path; nothing when it cannot be read or is too large.
    static std::optional<QByteArray> read(const QString &path);
};
