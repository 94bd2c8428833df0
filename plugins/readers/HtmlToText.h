// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ConvertedText.h"

#include <QByteArrayView>

/**
 * The visible text of an HTML or XHTML document, read with libxml2's
 * forgiving HTML parser: no markup, no script, style, template or noscript
 * content, entities decoded, whitespace collapsed as a browser shows it
 * (kept inside <pre>), and a line ended at every block element, list item,
 * table row and <br>. The title, the <html lang> and the meta author,
 * description, keywords and generator come as fields.
 *
 * The charset is, in this order: a byte order mark, @p declaredCharset (what
 * a mail part's Content-Type says; empty when unknown), the document's own
 * <meta charset> or http-equiv Content-Type or XML declaration, then
 * detection. Never touches the network nor reads an external entity.
 */
class HtmlToText
{
public:
    static ConvertedText convert(QByteArrayView html, QByteArrayView declaredCharset = {});

    /// The charset the document declares near its start, or empty.
    static QByteArray documentCharset(QByteArrayView html);
};
