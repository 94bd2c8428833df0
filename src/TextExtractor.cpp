// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextExtractor.h"

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/MimeUtils>
#include <KFileMetaData/PropertyInfo>
#include <KFileMetaData/SimpleExtractionResult>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

TextExtractor::TextExtractor()
    : m_collection(std::make_unique<KFileMetaData::ExtractorCollection>())
{
    // Plain text is served by every useful installation; its absence means no plugins were found at all.
    m_availablePlugins = !m_collection->fetchExtractors(QStringLiteral("text/plain")).isEmpty();
}

// Out of line: the collection's type is complete only here.
TextExtractor::~TextExtractor() = default;

bool TextExtractor::availablePlugins() const
{
    return m_availablePlugins;
}

ExtractingResult TextExtractor::extractFromFile(const QString &path, bool metadata) const
{
    ExtractingResult result;

    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable()) {
        result.error = QStringLiteral("Fichier introuvable ou illisible : %1").arg(path);
        return result;
    }
    const QString absolutePath = info.absoluteFilePath();

    // Content first, so that a misleading or meaningless name does not decide the type.
    QMimeType mimeType = KFileMetaData::MimeUtils::strictMimeType(absolutePath, m_mimeDatabase);
    if (!mimeType.isValid()) {
        mimeType = m_mimeDatabase.mimeTypeForFile(absolutePath);
    }
    result.mimeType = mimeType.name();

    const QList<KFileMetaData::Extractor *> extractors = m_collection->fetchExtractors(result.mimeType);
    if (extractors.isEmpty()) {
        result.error = QStringLiteral("Aucun extracteur pour le type %1").arg(result.mimeType);
        return result;
    }

    KFileMetaData::ExtractionResult::Flags flags = KFileMetaData::ExtractionResult::ExtractPlainText;
    if (metadata) {
        flags |= KFileMetaData::ExtractionResult::ExtractMetaData;
    }

    for (KFileMetaData::Extractor *extractor : extractors) {
        KFileMetaData::SimpleExtractionResult extraction(absolutePath, result.mimeType, flags);
        extractor->extract(&extraction);

        if (result.text.isEmpty()) {
            result.text = extraction.text();
        }
        if (metadata) {
            const KFileMetaData::PropertyMultiMap properties = extraction.properties();
            for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
                const KFileMetaData::PropertyInfo propertyInfo(it.key());
                result.properties.append({propertyInfo.displayName(), propertyInfo.formatAsDisplayString(it.value())});
            }
        }
    }

    result.success = true;
    return result;
}

ExtractingResult TextExtractor::extractFromBuffer(const QByteArray &buffer, const QString &fileName, bool metadata) const
{
    // Declared before the file, so the file is released first and the directory then removed with its content.
    QTemporaryDir directory;
    if (!directory.isValid()) {
        ExtractingResult result;
        result.error = QStringLiteral("Impossible de créer un dossier temporaire");
        return result;
    }

    // Only the last component is kept: a name from the mail store must not lead the file out of the directory.
    QString name = QFileInfo(fileName).fileName();
    if (name.isEmpty()) {
        name = QStringLiteral("attachment");
    }

    QFile file(directory.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(buffer) != buffer.size()) {
        ExtractingResult result;
        result.error = QStringLiteral("Écriture du fichier temporaire impossible : %1").arg(file.errorString());
        return result;
    }
    file.close();

    return extractFromFile(file.fileName(), metadata);
}
