// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TextExtractor.h"

#include <QString>

#include <functional>

class ExtractorRegistry;
class QMimeDatabase;

/**
 * Detects the type of the file at @p absolutePath, runs the plugins that
 * @p registry chooses for that type on it in this process and gathers their text and, when @p metadata is
 * true, their display properties. The file must exist and be readable.
 *
 * @p typeDetected, when given, is called with the type's name once it is
 * known and before any plugin runs.
 */
ExtractingResult extractLocally(const ExtractorRegistry &registry, const QMimeDatabase &mimeDatabase,
                                const QString &absolutePath, bool metadata,
                                const std::function<void(const QString &)> &typeDetected = {});
