// SPDX-License-Identifier: GPL-3.0-or-later
#include "Language.h"

#include <kwt/Log.h>

#include <QStringList>

// Derives a code from the environment, then checks it against the bundles, so the result is an
// accepted code or en_US.
LanguageChoice chooseLanguage()
{
    const QStringList accepted = Log::languages();
    const QString lang = QString::fromUtf8(qgetenv("LANG"));

    LanguageChoice choice{{}, QLocale::system()};
    if (lang.isEmpty()) {
        choice.code = QLocale::system().name();
    } else if (const qsizetype dot = lang.lastIndexOf(QLatin1Char('.')); dot >= 0) {
        // A modifier after the encoding goes too: "de_DE.UTF-8@euro" gives de_DE.
        choice.code = lang.left(dot);
    } else {
        choice.code = lang;
    }
    if (!accepted.contains(choice.code)) {
        choice.code = QStringLiteral("en_US");
        // Replaced along with the code, so the two agree.
        choice.locale = QLocale(QLocale::English);
    }
    return choice;
}
