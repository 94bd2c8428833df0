// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextExtractor.h"

#include "ExtractorProcess.h"

#include <KFileMetaData/ExtractorCollection>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

TextExtractor::TextExtractor()
    : m_collection(std::make_unique<KFileMetaData::ExtractorCollection>())
    , m_worker(std::make_unique<ExtractorProcess>())
{
    // Plain text is served by every useful installation; its absence means no plugins were found at all.
    m_availablePlugins = !m_collection->fetchExtractors(QStringLiteral("text/plain")).isEmpty();
}

// Out of line: the collection's and the worker's types are complete only here.
TextExtractor::~TextExtractor() = default;

bool TextExtractor::availablePlugins() const
{
    return m_availablePlugins;
}

void TextExtractor::setLimits(int timeoutSeconds, qint64 memoryBytes)
{
    m_timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : defaultTimeoutSeconds;
    m_memoryBytes = memoryBytes > 0 ? memoryBytes : defaultMemoryBytes;
}

void TextExtractor::setWorkerSettings(const QMap<QString, QString> &settings)
{
    m_worker->setSettings(settings);
}

void TextExtractor::setDateLocale(const QLocale &locale)
{
    m_dateLocale = locale;
}

int TextExtractor::timeoutSeconds() const
{
    return m_timeoutSeconds;
}

qint64 TextExtractor::memoryBytes() const
{
    return m_memoryBytes;
}

void TextExtractor::stopWorker()
{
    m_worker->stop();
}

ExtractingResult TextExtractor::extractFromFile(const QString &path, bool metadata) const
{
    return extract(path, metadata, QString());
}

ExtractingResult TextExtractor::extract(const QString &path, bool metadata, const QString &temporaryDirectory) const
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable()) {
        ExtractingResult result;
        result.error = QStringLiteral("Fichier introuvable ou illisible : %1").arg(path);
        return result;
    }
    return m_worker->extract({info.absoluteFilePath(), metadata, temporaryDirectory, m_dateLocale.name()},
                             m_timeoutSeconds, m_memoryBytes);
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

    // The folder is named so that a worker orphaned mid-file can remove it.
    return extract(file.fileName(), metadata, QFileInfo(directory.path()).absoluteFilePath());
}
