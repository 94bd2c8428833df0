// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KFileMetaData
{
class ExtractionResult;
}
class ContainerScope;

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

/**
 * The body of a message in a container (a forwarded mail, a winmail.dat, an
 * Outlook message) as plain text, and its date as the stored text shows it.
 * Block ends become line breaks; markup, styles and scripts are dropped.
 */
namespace MessageBody
{
/// @p html in @p charset (empty: what the document declares, else UTF-8).
QString fromHtml(const QByteArray &html, const QByteArray &charset = QByteArray());
/// RTF as Outlook writes it; characters in the document's ANSI code page.
QString fromRtf(const QByteArray &rtf);
/**
 * The RTF of a compressed-RTF property of Outlook (PR_RTF_COMPRESSED, in
 * .msg files and winmail.dat): "LZFu" compressed or "MELA" stored; empty
 * when @p data is neither. Never longer than @p maxBytes.
 */
QByteArray decompressRtf(const QByteArray &data, qint64 maxBytes = qint64(64) * 1024 * 1024);
/// An absolute date with its offset, as "2024-03-01 10:15:00 +01:00".
QString dateText(const QDateTime &dateTime);

/// What a message says of itself, as every message plugin stores it.
struct Envelope {
    QString from;
    QString to;
    QString cc;
    QString subject;
    QDateTime date;

    /// With ExtractMetaData: the subject as title, the sender as author, the date as creation date.
    void addProperties(KFileMetaData::ExtractionResult *result) const;
    /// "From: ...", "To: ...", "Cc: ...", "Subject: ...", "Date: ..." lines, for what is known.
    QString headerLines() const;
    /**
     * What a message plugin does first: adds the properties, then, when the
     * text is wanted and the message lies within the depth limit, opens the
     * message as a container whose text starts with the header lines. Null
     * when the plugin should read nothing more.
     */
    std::unique_ptr<ContainerScope> open(KFileMetaData::ExtractionResult *result) const;
};
} // namespace MessageBody
