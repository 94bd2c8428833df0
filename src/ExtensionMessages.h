// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <span>

/**
 * The console texts that quorlex has beyond its two language bundles, in
 * English and French, compiled in. The bundles hold the catalogue they have
 * always held and nothing else; every later text lives here, in one table,
 * and is looked up by key through message() like any other.
 */
namespace ExtensionMessages
{
struct Text {
    const char *key;
    const char *english;
    const char *french;
};

/// Every extension text, in the order of its keys.
std::span<const Text> all();

/**
 * The text of @p key in the language of @p languageCode ("fr_FR": French,
 * anything else: English); a null QString when @p key is no extension key.
 */
QString text(QStringView key, QStringView languageCode);
} // namespace ExtensionMessages
