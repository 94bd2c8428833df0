// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractingResult.h"

#include <QByteArray>
#include <QString>

/**
 * The text stored in t_part.c_text for an extraction: for a failure its
 * error text; otherwise, when there are properties, a block of them between
 * two rulers of 80 '=' (each "label...... value" with the label filled with
 * dots to 40 columns), then the extracted text.
 *
 * A failure that keeps what was read before it (partial: a job ended by a
 * limit after it handed over part of its answer) is laid out as a success,
 * then ends with its error text on a line of its own.
 */
QString storedText(const ExtractingResult &result);

/**
 * UTF-8 bytes that the pair @p name, @p value takes in the block of
 * properties; with @p first, the two rulers of the block too.
 */
qsizetype storedPropertyBytes(const QString &name, const QString &value, bool first);

/**
 * The same in UTF-8, as the database takes it. The text of @p result is
 * taken: its utf8Text becomes the stored form in its own buffer, without a
 * copy; a text in UTF-16 is released once converted.
 */
QByteArray storedTextUtf8(ExtractingResult &&result);
