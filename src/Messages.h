// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <kwt/Translator.h>

#include <QString>

/// The text of the message key @p key in the language bundle in use, placeholders intact.
inline QString message(const QString &key)
{
    return Translator::getInstance()->string(key);
}

inline QString message(const char *key)
{
    return message(QString::fromLatin1(key));
}
