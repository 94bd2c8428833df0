// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QMimeType>
#include <QString>

class QMimeDatabase;

namespace ContentType
{
/**
 * The type of the file at @p path, as every file the worker reads is typed:
 * content first, so that a misleading or meaningless name does not decide,
 * then the name where it is more specific than the content.
 *
 * Two corrections to the type database: a file typed as text (by its name,
 * or by content that only looks like text at its start) whose bytes are not
 * text is application/octet-stream, whatever its name says; a gzip file
 * that holds a Gnumeric workbook is that workbook; and bytes that hold a
 * disc's volume descriptors (ISO 9660 or UDF) are a disc image.
 */
QMimeType detect(const QString &path, const QMimeDatabase &mimeDatabase);

/**
 * Whether @p sample, the start of a file, reads as text: a byte order mark,
 * or no NUL byte and at most one control byte in twenty (tabs, line ends,
 * form feeds and escapes are text).
 */
bool looksLikeText(QByteArrayView sample);
} // namespace ContentType
