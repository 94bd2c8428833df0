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
 */
QString storedText(const ExtractingResult &result);

/**
 * The same in UTF-8, as the database takes it. The text of @p result is
 * taken: its utf8Text becomes the stored form in its own buffer, without a
 * copy; a text in UTF-16 is released once converted.
 */
QByteArray storedTextUtf8(ExtractingResult &&result);
