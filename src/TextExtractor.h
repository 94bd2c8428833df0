// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QMimeDatabase>
#include <QString>

#include <memory>
#include <utility>

namespace KFileMetaData
{
class ExtractorCollection;
}

/// What one extraction gives: its outcome, the detected type, the text and the metadata.
struct ExtractingResult {
    bool success = false;
    /// Failure text, a fixed French text; empty on success.
    QString error;
    /// Detected MIME type; set as soon as detection ran.
    QString mimeType;
    /// Plain text of the first extractor that delivered one.
    QString text;
    /// (display name, display value) of every property of every extractor, in order.
    QList<std::pair<QString, QString>> properties;
};

/**
 * Turns the bytes of an attachment into text and metadata with the
 * KFileMetaData extractor plugins installed on the machine. Never throws for
 * a bad file and writes nothing to the console: failures are in the result.
 */
class TextExtractor
{
public:
    TextExtractor();
    ~TextExtractor();

    TextExtractor(const TextExtractor &) = delete;
    TextExtractor &operator=(const TextExtractor &) = delete;

    /// True when at least one plugin serves "text/plain".
    bool availablePlugins() const;

    ExtractingResult extractFromFile(const QString &path, bool metadata) const;

    /**
     * Writes @p buffer once into a fresh private temporary directory, in a
     * file named after the last component of @p fileName ("attachment" when
     * that is empty), extracts it and removes the directory before returning.
     */
    ExtractingResult extractFromBuffer(const QByteArray &buffer, const QString &fileName, bool metadata) const;

private:
    std::unique_ptr<KFileMetaData::ExtractorCollection> m_collection;
    QMimeDatabase m_mimeDatabase;
    bool m_availablePlugins = false;
};
