// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractingResult.h"

#include <WalkResult.h>

#include <QLocale>
#include <QString>
#include <QVariant>

#include <functional>

/**
 * Detects the type of the file at @p absolutePath, runs the plugins that
 * the host of @p walk chooses for that type on it in this process and
 * gathers their text and, when @p metadata is true, their display
 * properties. The file must exist and be readable. Each plugin gets a
 * WalkResult of its own with @p walk: a walk through the file's containers,
 * with their limits, for each.
 *
 * @p typeDetected, when given, is called with the type's name once it is
 * known and before any plugin runs.
 */
ExtractingResult extractLocally(const ContainerWalk::Settings &walk, const QString &absolutePath, bool metadata,
                                const std::function<void(const QString &)> &typeDetected = {},
                                const QLocale &dateLocale = QLocale(QLocale::English, QLocale::UnitedStates));

/**
 * A property value as stored: dates and times absolute, in @p locale's
 * language ("Friday 10 February 2023 09:27:35"), never relative to the
 * moment of extraction; anything else as KFileMetaData shows it.
 */
QString storedPropertyValue(int property, const QVariant &value, const QLocale &locale);
