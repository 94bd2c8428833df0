// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

/// Text decoded from bytes, with the name of the charset that was used.
struct DecodedText {
    QString text;
    /// Canonical name of the charset the bytes were read in ("UTF-8", "windows-1252", ...).
    QByteArray charset;
};

/**
 * Turns the bytes of a text of unknown origin into a QString without ever
 * stopping at a byte that does not fit: such bytes become U+FFFD and the
 * rest of the text follows.
 *
 * The charset is chosen in this order: a byte order mark (UTF-8, UTF-16 and
 * UTF-32 in either byte order); the declared charset, when the caller has
 * one (a MIME or HTML declaration) and it is known; UTF-8 when the bytes are
 * valid UTF-8; otherwise what uchardet detects; windows-1252 as the last
 * resort, since it gives a character for every byte. ISO-8859-1 and ASCII
 * are read as windows-1252, as browsers and mailers do.
 */
class TextDecoder
{
public:
    /// The charset named by a byte order mark at the start of @p bytes, and the mark's length.
    static QByteArray charsetFromBom(QByteArrayView bytes, qsizetype *bomLength = nullptr);

    /// The charset @p bytes are read in, chosen as the class description says.
    static QByteArray detectCharset(QByteArrayView bytes, QByteArrayView declared = {});

    /// True when @p charset names an encoding this machine can decode.
    static bool isKnownCharset(QByteArrayView charset);

    /// Decodes @p bytes; the byte order mark, if any, is not part of the text.
    static DecodedText decode(QByteArrayView bytes, QByteArrayView declared = {});

    /// Decodes @p bytes in @p charset exactly (no detection); unknown names read as windows-1252.
    static QString decodeAs(QByteArrayView bytes, QByteArrayView charset);
};
