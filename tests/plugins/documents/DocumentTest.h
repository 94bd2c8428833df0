// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TextExtractor.h"

#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QFile>
#include <QPluginLoader>
#include <QTest>

// What the document plugins' tests share: their plugins, their fixtures and the worker.
namespace DocumentTest
{
using Properties = QList<std::pair<KFileMetaData::Property::Property, QString>>;

inline QString fixture(const QString &name)
{
    return QStringLiteral(QUORLEX_PLUGIN_DATA "/") + name;
}

inline KFileMetaData::ExtractorPlugin *plugin(const QString &name)
{
    QPluginLoader loader(QStringLiteral(QUORLEX_BUILD_PLUGINS "/") + name + QStringLiteral(".so"));
    auto *instance = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!instance) {
        qWarning("%s", qPrintable(loader.errorString()));
    }
    return instance;
}

/// The text @p plugin gives for @p path, with its properties in @p properties.
inline QString extract(KFileMetaData::ExtractorPlugin *plugin, const QString &path, const QString &mimeType,
                       KFileMetaData::PropertyMultiMap *properties = nullptr)
{
    KFileMetaData::SimpleExtractionResult result(path, mimeType);
    plugin->extract(&result);
    if (properties) {
        *properties = result.properties();
    }
    return result.text();
}

/// Each of @p words once in @p text, in that order; none of @p absent.
inline bool wordsInOrder(const QString &text, const QStringList &words, const QStringList &absent, QString *why)
{
    const QString simplified = text.simplified();
    qsizetype from = 0;
    for (const QString &word : words) {
        const qsizetype at = simplified.indexOf(word, from);
        if (at < 0) {
            *why = QStringLiteral("\"%1\" not in order in:\n%2").arg(word, text);
            return false;
        }
        if (simplified.count(word) != 1) {
            *why = QStringLiteral("\"%1\" more than once in:\n%2").arg(word, text);
            return false;
        }
        from = at + word.size();
    }
    for (const QString &word : absent) {
        if (simplified.contains(word)) {
            *why = QStringLiteral("\"%1\" in:\n%2").arg(word, text);
            return false;
        }
    }
    return true;
}

inline QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace DocumentTest
