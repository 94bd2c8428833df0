// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractingResult.h"
#include "ExtractorChannel.h"

#include <QByteArray>
#include <QLocale>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>


class ExtractorProcess;

/**
 * Turns the bytes of an attachment into text and metadata with the
 * KFileMetaData extractor plugins installed on the machine. Never throws for
 * a bad file and writes nothing to the console: failures are in the result.
 *
 * The plugins parse files from anyone who can send mail, so they never run
 * in this process: detection and extraction happen in a worker process
 * (quorlex-extractor), bounded in time and memory and cut off from the
 * network. A worker that crashes, hangs or runs out of memory fails that one
 * file with a text naming the cause; the next file gets a fresh worker. The
 * plugins' own warnings on the worker's standard error are dropped.
 */
class TextExtractor
{
public:
    static constexpr int defaultTimeoutSeconds = 120;
    static constexpr qint64 defaultMemoryBytes = qint64(2) * 1024 * 1024 * 1024;
    static constexpr int defaultMaxTextMB = ExtractorChannel::defaultMaxTextMB;

    TextExtractor();
    /// Ends the worker process, if one runs.
    ~TextExtractor();

    TextExtractor(const TextExtractor &) = delete;
    TextExtractor &operator=(const TextExtractor &) = delete;

    /// True when at least one plugin of the worker serves "text/plain".
    bool availablePlugins() const;

    /// One plugin the worker may run, as the worker lists it.
    struct Extractor {
        QString name;
        QStringList types;
        /// One of ours, rather than a KF6 one.
        bool own = false;
    };
    /**
     * The plugins the worker loads, asked of the worker program itself (this
     * process never loads one): once per process, when first needed. Empty
     * when the worker cannot be started or lists none.
     */
    QList<Extractor> extractors() const;

    /**
     * Bounds every later extraction: @p timeoutSeconds for one file, after
     * which the worker is killed, and @p memoryBytes of address space for the
     * worker. A value below 1 restores that limit's default.
     */
    void setLimits(int timeoutSeconds, qint64 memoryBytes);
    int timeoutSeconds() const;
    qint64 memoryBytes() const;

    /**
     * The language of the dates in the metadata ("Friday 10 February 2023
     * 09:27:35", "vendredi 10 février 2023 09:27:35"); English by default.
     */
    void setDateLocale(const QLocale &locale);

    /**
     * Settings of the plugins, given to the worker process as environment
     * variables (QUORLEX_OCR_LANGUAGES, QUORLEX_CONTAINER_MAX_DEPTH, ...).
     */
    void setWorkerSettings(const QMap<QString, QString> &settings);

    /**
     * Called with the Landlock version each worker confined itself with (0:
     * none) once it has started, from the thread that extracts.
     */
    static void setConfinementObserver(const std::function<void(int landlockVersion)> &observer);

    /**
     * Called with the path of a job's folder whose removal left something
     * behind, from the thread that extracts.
     */
    static void setLeftFolderObserver(const std::function<void(const QString &path)> &observer);

    /// The newest Landlock version whose rights the worker uses where the kernel has it.
    static int newestLandlockVersion();

    /**
     * Caps the text of later extractions at @p megabytes MiB of UTF-8; a
     * longer text is cut, with a last line saying so. Below 1: the default.
     */
    void setMaxTextMB(int megabytes);
    int maxTextMB() const;

    /// Extracts a copy of the file made in a fresh private temporary directory: the worker reads nothing else.
    ExtractingResult extractFromFile(const QString &path, bool metadata) const;

    /**
     * Writes @p buffer once into a fresh private temporary directory, in a
     * file named after the last component of @p fileName ("attachment" when
     * that is empty), extracts it and removes the directory before returning.
     */
    ExtractingResult extractFromBuffer(const QByteArray &buffer, const QString &fileName, bool metadata) const;

    /// Puts bytes of an attachment, in order, into its temporary file; throws when the file cannot take them.
    using ContentWrite = std::function<void(const char *data, qsizetype size)>;
    /// Produces the whole attachment through the ContentWrite it is given.
    using ContentWriter = std::function<void(const ContentWrite &write)>;
    /**
     * extractFromBuffer() for an attachment never held whole: @p writer
     * writes it into the file once the worker holds its name, slice by
     * slice. A file that cannot take the bytes fails the extraction as a
     * fault of the host; an exception of @p writer's own stops the worker
     * and leaves this call. The text comes in utf8Text, as the worker sent
     * it, to be stored as it is; the other calls give it in text.
     */
    ExtractingResult extractFromWriter(const QString &fileName, bool metadata, const ContentWriter &writer) const;

private:
    /// Has the worker extract @p path, which @p placeFile writes once the worker knows its name.
    ExtractingResult extract(const QString &path, bool metadata, const QString &temporaryDirectory,
                             const std::function<QString()> &placeFile) const;

    QMap<QString, QString> m_workerSettings;
    std::unique_ptr<ExtractorProcess> m_worker;
    QLocale m_dateLocale{QLocale::English, QLocale::UnitedStates};
    int m_timeoutSeconds = defaultTimeoutSeconds;
    qint64 m_memoryBytes = defaultMemoryBytes;
    int m_maxTextMB = defaultMaxTextMB;
};
