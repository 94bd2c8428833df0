// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ConvertedText.h"

#include <QByteArrayView>

/**
 * The text of an RTF document: what a reader sees, line by line, with
 * \'hh read in the document's or the font's code page, \uN as Unicode (its
 * \ucN fallback left out), paragraphs, lines, rows and pages ending a line
 * and cells and tabs as tabs. Font, colour, style and list tables, pictures,
 * objects' data, headers and footers, field instructions, hidden text and
 * every \* group this reader does not know are left out; the \info title,
 * author, subject, keywords, comment and creation time, and the generator,
 * come as fields.
 *
 * Malformed input never fails: unbalanced braces are tolerated, numbers are
 * bounded, groups nested beyond a fixed depth are left out, \bin data is
 * skipped by its length. Time is linear in the size of the input.
 */
class RtfToText
{
public:
    static ConvertedText convert(QByteArrayView rtf);

    /// Groups nested deeper than this are left out with all they hold.
    static constexpr int maximumDepth = 256;
};
