// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextExtractor.h"

#include "ExtractorProcess.h"

#include <StoredNotices.h>

#include <sysio/FolderRemoval.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <linux/landlock.h>

TextExtractor::TextExtractor()
    : m_worker(std::make_unique<ExtractorProcess>())
{
}

namespace
{
// Qt reads a missing temporary folder as the root folder: where the worker
// may not read. An impossible template makes that fail as it should.
QString jobFolderTemplate()
{
    const QString root = QDir::tempPath();
    const QString name = QCoreApplication::applicationName();
    return root.isEmpty() ? QStringLiteral("/nonexistent/quorlex-XXXXXX")
                          : root + QLatin1Char('/') + (name.isEmpty() ? QStringLiteral("qt_temp") : name)
            + QStringLiteral("-XXXXXX");
}

std::function<void(const QString &)> &leftFolderObserver()
{
    static std::function<void(const QString &)> observer;
    return observer;
}

// A job's folder, removed with its content when the caller is done. The
// job's processes may still be ending then (its answer is taken before its
// end), and the worker clears what they leave: both may remove the same
// entries, which Qt's own removal would report as a failure.
class JobFolder
{
public:
    JobFolder()
        : m_directory(jobFolderTemplate())
    {
        m_directory.setAutoRemove(false);
    }
    ~JobFolder()
    {
        if (m_directory.isValid() && !FolderRemoval::removeFolder(QFile::encodeName(m_directory.path()).constData())
            && leftFolderObserver()) {
            leftFolderObserver()(m_directory.path());
        }
    }
    Q_DISABLE_COPY_MOVE(JobFolder)

    bool isValid() const
    {
        return m_directory.isValid();
    }
    QString path() const
    {
        return m_directory.path();
    }
    QString filePath(const QString &name) const
    {
        return m_directory.filePath(name);
    }

private:
    QTemporaryDir m_directory;
};

// The text as a QString, for callers that read it rather than store it.
ExtractingResult withReadableText(ExtractingResult &&result)
{
    if (!result.utf8Text.isNull()) {
        result.text = QString::fromUtf8(result.utf8Text);
        result.utf8Text = QByteArray();
    }
    return std::move(result);
}

// The machine failed, not the attachment: worth another try later.
ExtractingResult hostFault(const QString &error)
{
    ExtractingResult result;
    result.error = error;
    result.transient = true;
    return result;
}
} // namespace

// Out of line: the worker's type is complete only here.
TextExtractor::~TextExtractor() = default;

bool TextExtractor::availablePlugins() const
{
    // Plain text is served by every useful installation; its absence means no plugins were found at all.
    const QList<Extractor> listed = extractors();
    return std::any_of(listed.cbegin(), listed.cend(), [](const Extractor &extractor) {
        return extractor.types.contains(QStringLiteral("text/plain"));
    });
}

QList<TextExtractor::Extractor> TextExtractor::extractors() const
{
    // The worker lists what it loads, under the settings it would serve with
    // (OCR changes the list): the service itself loads no plugin.
    static QMutex mutex;
    static std::optional<QList<Extractor>> cached;
    const QMutexLocker locker(&mutex);
    if (cached) {
        return *cached;
    }
    QProcess worker;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = m_workerSettings.cbegin(); it != m_workerSettings.cend(); ++it) {
        environment.insert(it.key(), it.value());
    }
    worker.setProcessEnvironment(environment);
    worker.setStandardInputFile(QProcess::nullDevice());
    worker.setStandardErrorFile(QProcess::nullDevice());
    worker.start(ExtractorProcess::workerPath(), {QStringLiteral("--list-extractors")});
    QList<Extractor> listed;
    if (worker.waitForFinished(60000) && worker.exitStatus() == QProcess::NormalExit && worker.exitCode() == 0) {
        const QList<QByteArray> lines = worker.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() != 3) {
                continue;
            }
            listed.append({QString::fromUtf8(fields.at(1)),
                           QString::fromUtf8(fields.at(2)).split(QLatin1Char(';'), Qt::SkipEmptyParts),
                           fields.at(0) == "own"});
        }
    } else {
        worker.kill();
        worker.waitForFinished();
        // Not kept: a worker that could not start now may start later.
        return listed;
    }
    cached = listed;
    return listed;
}

void TextExtractor::setLimits(int timeoutSeconds, qint64 memoryBytes)
{
    m_timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : defaultTimeoutSeconds;
    m_memoryBytes = memoryBytes > 0 ? memoryBytes : defaultMemoryBytes;
}

void TextExtractor::setWorkerSettings(const QMap<QString, QString> &settings)
{
    m_workerSettings = settings;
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

void TextExtractor::setConfinementObserver(const std::function<void(int)> &observer)
{
    ExtractorProcess::setConfinementObserver(observer);
}

void TextExtractor::setLeftFolderObserver(const std::function<void(const QString &)> &observer)
{
    leftFolderObserver() = observer;
}

int TextExtractor::newestLandlockVersion()
{
#ifdef LANDLOCK_SCOPE_SIGNAL
    return 6;
#else
    return 5;
#endif
}

void TextExtractor::setMaxTextMB(int megabytes)
{
    m_maxTextMB = megabytes > 0 ? megabytes : defaultMaxTextMB;
}

int TextExtractor::maxTextMB() const
{
    return m_maxTextMB;
}

ExtractingResult TextExtractor::extractFromFile(const QString &path, bool metadata) const
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable()) {
        ExtractingResult result;
        result.error = StoredNotices::unreadableFile(path);
        return result;
    }
    // The worker reads no file outside the temporary folders: it gets a copy in one.
    const JobFolder directory;
    if (!directory.isValid()) {
        return hostFault(StoredNotices::noTemporaryFolder());
    }
    const QString copy = directory.filePath(info.fileName());
    return withReadableText(extract(copy, metadata, directory.path(), [&] {
        QFile original(path);
        return original.copy(copy) ? QString() : StoredNotices::temporaryWriteFailed(original.errorString());
    }));
}

ExtractingResult TextExtractor::extract(const QString &path, bool metadata, const QString &temporaryDirectory,
                                        const std::function<QString()> &placeFile) const
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    return m_worker->extract({absolute, metadata, QFileInfo(temporaryDirectory).absoluteFilePath(), m_dateLocale.name()},
                             m_timeoutSeconds, m_memoryBytes, m_maxTextMB, placeFile);
}

ExtractingResult TextExtractor::extractFromBuffer(const QByteArray &buffer, const QString &fileName, bool metadata) const
{
    return withReadableText(extractFromWriter(fileName, metadata, [&buffer](const ContentWrite &write) {
        write(buffer.constData(), buffer.size());
    }));
}

namespace
{
// The temporary file took fewer bytes than it was given, or failed at its close.
struct WriteFailure {
    QString problem;
};

// A full or failing disk may show only at the flush or the close. The
// system's own words: Qt's can be "Unknown error" for a short write.
QString writeProblem(int error, const QFile &file)
{
    return StoredNotices::temporaryWriteFailed(error != 0 ? QString::fromLocal8Bit(std::strerror(error))
                                                        : file.errorString());
}
} // namespace

ExtractingResult TextExtractor::extractFromWriter(const QString &fileName, bool metadata, const ContentWriter &writer) const
{
    // Declared before the file, so the file is released first and the directory then removed with its content.
    const JobFolder directory;
    if (!directory.isValid()) {
        return hostFault(StoredNotices::noTemporaryFolder());
    }

    // Only the last component is kept: a name from the mail store must not lead the file out of the directory.
    QString name = QFileInfo(fileName).fileName();
    if (name.isEmpty()) {
        name = QStringLiteral("attachment");
    }

    // The folder is named so that a worker orphaned mid-file can remove it.
    const QString path = directory.filePath(name);
    std::exception_ptr writerFailure;
    ExtractingResult result = extract(path, metadata, directory.path(), [&] {
        QFile file(path);
        errno = 0;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            return writeProblem(errno, file);
        }
        try {
            writer([&file](const char *data, qsizetype size) {
                errno = 0;
                if (file.write(data, size) != size) {
                    throw WriteFailure{writeProblem(errno, file)};
                }
            });
        } catch (const WriteFailure &failure) {
            return failure.problem;
        } catch (...) {
            // The writer's own failure, thrown again below: this text only stops the worker.
            writerFailure = std::current_exception();
            return QStringLiteral("writer failed");
        }
        errno = 0;
        file.close();
        return file.error() == QFileDevice::NoError ? QString() : writeProblem(errno, file);
    });
    if (writerFailure) {
        std::rethrow_exception(writerFailure);
    }
    return result;
}
