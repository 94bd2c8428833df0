// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <QTimer>

#include "PartStore.h"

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
 * transaction is open while it is extracted. What is read and stored goes
 * through PartStore; the pass decides what comes next: a lost session is
 * replaced and the attachment in hand taken again, a server that takes no
 * writes or sessions a pooler shares end the pass with one line.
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

    /// What became of one attachment, for the worker that took it.
    enum class Outcome {
        Done, ///< stored, failed with its line, or left to another session
        SessionLost, ///< the connection broke before anything was said: the attachment is to be taken again
        PassEnds, ///< nothing more can be done in this pass (a read-only server, shared sessions), said once
    };

    /**
     * Claims, reads, extracts and stores one attachment on @p connection with
     * @p extractor, with its console lines. An attachment claimed by another
     * session, or whose text another one stored meanwhile, is skipped
     * without a line. A connection lost on the way says nothing unless
     * @p lastTry. Never throws.
     */
    Outcome processAttachment(PgConnection &connection, TextExtractor &extractor, const Candidate &candidate,
                              bool lastTry = true);

    /**
     * Reads, extracts and stores the text of one part, with no transaction
     * open while extracting. @p fileName is the attachment's name; only a
     * short alphanumeric extension of it is used, to name the temporary file.
     */
    void extractText(PgConnection *connection, long identifier, const QString &fileName = QString());
    /// Sets the text of every part of content @p identifier still without one (or every one, under "forceAll").
    int updatePartText(PgConnection *connection, long identifier, const QString &text);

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

    /// The same as extractText, with @p extractor and for the parts of @p versions alone; @p size as just read (-1: no object).
    void extractText(PgConnection &connection, long identifier, const QString &fileName, TextExtractor &extractor,
                     const PartStore::PartVersions &versions, qint64 size);
    bool storedThisPass(long identifier);
    /// Tells the progress hook, if any, that @p done attachments of this pass are done.
    void reportProgress(qint64 done);

    /// Every extractor of a pass with the current limits; the first one is m_textExtractor.
    std::vector<TextExtractor *> prepareExtractors(int count);
    void runPass(std::unique_ptr<PgConnection> connection, std::vector<Candidate> candidates);
    void runLane(Lane &lane, const std::vector<Candidate> &candidates);
    /// A new session for a lane whose one was lost, waiting a bounded time for a server that restarts; false when none came.
    bool reopen(Lane &lane);
    /// Says once per pass that the pass ends, with @p line; true for the first to say it.
    bool endPass(const QString &line);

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
    /// The pass stops: the server takes no writes, or sessions are shared; said once.
    std::atomic<bool> m_passEnds{false};
    /// A lane already said that it waits for the server, this pass.
    std::atomic<bool> m_waitSaid{false};
    /// The selected parts of each content object, this pass: the only ones its text goes to.
    QHash<long, QList<qint64>> m_selectedParts;
    ProgressHook m_progress;
    /// Passes started so far; the one running is the last.
    int m_pass = 0;
    qint64 m_passTotal = 0;
    std::atomic<qint64> m_passDone{0};
};
