// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct ExtractingResult;
class PgConnection;
class StructuredArray;
class TextExtractor;

/**
 * The scanner: a single-shot timer drives one pass at a time over the mail
 * store, filling the text of the attachment parts that still lack one.
 *
 * A pass extracts "extractWorkers" attachments at once: the calling thread
 * and as many more threads, each with its own extraction worker and its own
 * database connection, take the selected rows one by one. Each attachment
 * is claimed first (AttachmentClaim), so workers of this and of other
 * instances on the same store never extract the same content at once; no
 * transaction is open while it is extracted.
 */
class Quorlex : public QObject
{
    Q_OBJECT

public:
    /// One selected row, as the workers of a pass take it.
    struct Candidate {
        QString fileName;
        long identifier = 0;
        long part = 0;
        /// False when c_content did not read as a number; description then says what it held.
        bool converted = false;
        QString description;
    };

    explicit Quorlex(QObject *parent = nullptr);
    ~Quorlex() override;

    /// Arms the first pass, one second from now.
    void startExtraction();

    TextExtractor *textExtractor();

    /// The attachment parts to process (c_content, c_filename, c_id); empty when none.
    std::shared_ptr<StructuredArray> attachmentsToScan(PgConnection *connection);
    /// The statement that attachmentsToScan runs, every part again under @p forceAll.
    static QString selection(bool forceAll);

    /**
     * Claims, reads, extracts and stores one attachment on @p connection with
     * @p extractor, with its console lines. An attachment claimed by another
     * session, or whose text another one stored meanwhile, is skipped
     * without a line. Never throws.
     */
    void processAttachment(PgConnection &connection, TextExtractor &extractor, const Candidate &candidate);

    /**
     * Reads, extracts and stores the text of one part, with no transaction
     * open while extracting. @p fileName is the attachment's name; only a
     * short alphanumeric extension of it is used, to name the temporary file.
     */
    void extractText(PgConnection *connection, long identifier, const QString &fileName = QString());
    /// The same with @p extractor, one worker's own.
    void extractText(PgConnection *connection, long identifier, const QString &fileName, TextExtractor *extractor);
    /// Sets the text of every part of content @p identifier still without one (or every one, under "forceAll").
    int updatePartText(PgConnection *connection, long identifier, const QString &text);

    /// Size in bytes of large object @p identifier, asked of the server; -1 when there is no such object.
    qint64 attachmentSize(PgConnection *connection, long identifier);

    /**
     * Called as pass @p pass starts (0 done) and as each of its @p total
     * attachments is done, from the thread of the worker that did it.
     */
    using ProgressHook = std::function<void(int pass, qint64 done, qint64 total)>;
    void setProgressHook(ProgressHook hook);

    /// The timer, for tests that check how the next pass is armed.
    const QTimer &timer() const
    {
        return m_timer;
    }

private Q_SLOTS:
    void onTimeout();

private:
    struct Lane;

    /// False when the part already has a text (stored by another worker or instance since the selection).
    bool awaitsText(PgConnection &connection, const Candidate &candidate);
    bool storedThisPass(long identifier);
    /// Tells the progress hook, if any, that @p done attachments of this pass are done.
    void reportProgress(qint64 done);
    /// The object's size in bytes, in one statement; -1 when there is no such object.
    qint64 contentSize(PgConnection &connection, long identifier);
    /**
     * Stores @p text (UTF-8) as the part's text, in a short transaction of its own.
     * A text the server refuses for good (a character the database encoding
     * cannot hold, a size beyond its limits) is replaced by what it can
     * store, so that the part is done all the same.
     */
    void storeText(PgConnection &connection, long identifier, const QByteArray &text);

    /// Every extractor of a pass with the current limits; the first one is m_textExtractor.
    std::vector<TextExtractor *> prepareExtractors(int count);
    void runPass(std::unique_ptr<PgConnection> connection, std::vector<Candidate> candidates);
    void runLane(Lane &lane, const std::vector<Candidate> &candidates);

    QTimer m_timer;
    std::unique_ptr<TextExtractor> m_textExtractor;
    /// The extractors of the other workers, kept from one pass to the next.
    std::vector<std::unique_ptr<TextExtractor>> m_moreExtractors;
    /// Faults of this machine in a row, per content object: after a few, the error is stored.
    QHash<long, int> m_hostFaults;
    /// Guards m_hostFaults and m_storedThisPass, shared by the workers of a pass.
    std::mutex m_hostFaultsMutex;
    /// Content objects whose text this pass stored.
    QSet<long> m_storedThisPass;
    /// The extraction cannot work at all until the installation is mended: the pass stops.
    std::atomic<bool> m_installationFault{false};
    ProgressHook m_progress;
    /// Passes started so far; the one running is the last.
    int m_pass = 0;
    qint64 m_passTotal = 0;
    std::atomic<qint64> m_passDone{0};
};
