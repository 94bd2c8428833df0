// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TextExtractor.h"

#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QFile>
#include <QPluginLoader>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>

// What the document plugins' tests share: their plugins, their fixtures and the worker.
namespace DocumentTest
{
using Properties = QList<std::pair<KFileMetaData::Property::Property, QString>>;

// Gives the document plugin tests their common steps: locating a fixture, loading an extractor
// plugin, running it on a file, and checking the order of words in the text it returns. It can
// also read a file whole or build a zip in memory for tests that need their own archive. The
// fixture and plugin directories are string literals fixed at compile time.
inline QString fixture(const QString &name)
{
    return QStringLiteral(QUORLEX_PLUGIN_DATA "/") + name;
}

// Returns null after a warning if the plugin can't be loaded or has another interface. The
// instance outlives the local loader, since destroying a QPluginLoader doesn't unload its library;
// callers must not delete it.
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
    // Runs of whitespace become single spaces, so the phrase "two words" is found even where the
    // text breaks the line between them.
    const QString simplified = text.simplified();
    qsizetype from = 0;
    for (const QString &word : words) {
        const qsizetype at = simplified.indexOf(word, from);
        if (at < 0) {
            *why = QStringLiteral("\"%1\" not in order in:\n%2").arg(word, text);
            return false;
        }
        // Counts substrings over the whole text: "art" occurs twice in "art party" and would fail,
        // so expected words must not be part of others.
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
    // A file that can't be opened gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
/// A zip of @p entries (name, bytes), in that order, written by libarchive.
inline QByteArray zipOf(const QList<std::pair<QByteArray, QByteArray>> &entries)
{
    // libarchive can't enlarge a memory buffer, so its size is estimated first. Names count twice
    // because a zip repeats them in its central directory: a 5-byte name with 10 bytes of data
    // gives 4096 + 10 + 10 + 256 = 4372.
    qsizetype total = 4096;
    for (const auto &[name, data] : entries) {
        total += name.size() * 2 + data.size() + 256;
    }
    QByteArray out(total, Qt::Uninitialized);
    size_t used = 0;
    archive *writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_open_memory(writer, out.data(), size_t(out.size()), &used);
    for (const auto &[name, data] : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, data.size());
        archive_write_header(writer, entry);
        archive_write_data(writer, data.constData(), size_t(data.size()));
        archive_entry_free(entry);
    }
    // Closing writes the central directory and brings the used count up to date, so the truncation
    // has to come afterwards.
    archive_write_close(writer);
    archive_write_free(writer);
    out.truncate(qsizetype(used));
    return out;
}
} // namespace DocumentTest
