// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLocale>
#include <QString>

/// The language of the console: a bundle code and the locale that goes with it.
struct LanguageChoice {
    QString code;
    QLocale locale;
};

/**
 * The language LANG names ("fr_FR.UTF-8" gives fr_FR), the system's when
 * LANG is empty, and English (en_US) when no bundle has it.
 */
LanguageChoice chooseLanguage();
