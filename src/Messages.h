// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtensionMessages.h"

#include <kwt/Translator.h>

#include <QString>

/// The text of the message key @p key in the language in use, placeholders intact.
inline QString message(const QString &key)
{
    Translator *translator = Translator::getInstance();
    const QString extension = ExtensionMessages::text(key, translator->language());
    return extension.isNull() ? translator->string(key) : extension;
}

inline QString message(const char *key)
{
    return message(QString::fromLatin1(key));
}
