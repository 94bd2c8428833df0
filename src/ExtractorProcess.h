// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractorChannel.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

/**
 * The service's side of the worker process that runs the extractor plugins.
 *
 * The worker is started on first use with fork and execve, loads the plugins
 * once, and then serves one file at a time, each in a process of its own
 * that it forks (see ExtractorChannel.h). When that process crashes, exceeds
 * the time limit (its process group is then killed) or runs out of memory,
 * the job fails with a text naming the cause and the next job starts a fresh
 * worker. The service signals no process but the worker, through a pidfd;
 * a job is ended by the worker, told by the end of its input. A job whose process says it has answered, with the whole answer
 * in hand, returns at once: the worker has killed what was left of it, and
 * its end is awaited by the next job or by stop(), before anything else is
 * read from the worker. Nothing here throws, uses a thread or an event loop: a job blocks
 * its caller until the answer comes or the deadline passes.
 *
 * What the job's process answers comes from an attachment's parser, which
 * may have been taken over: its size is checked before anything is
 * allocated for it, and against the cap on the stored text; its error text
 * is cleaned as a file name is; its exit statuses are its attachment's
 * failure, never the installation's. The pieces it hands over while it
 * reads are checked the same way, each as it comes and all together
 * against the cap; a job that fails keeps them in its result (partial),
 * before the notice of its failure. Only the worker that forks, which never
 * reads an attachment, is believed about the machine.
 *
 * The worker starts with default handlers and only SIGTERM held (its own
 * handler takes it), its address space capped, a minimal environment and no
 * descriptor of ours but its input pipe and its control socket. Its standard error goes to /dev/null: the plugins print
 * their own warnings about broken files there, and those must not reach the
 * service's console as raw lines. It receives SIGTERM when the thread that
 * started it ends and sees its input end when the service dies.
 */
class ExtractorProcess
{
public:
    ExtractorProcess() = default;
    /// Ends the worker: its input is closed, then it is killed if it lingers, and it is reaped.
    ~ExtractorProcess();

    ExtractorProcess(const ExtractorProcess &) = delete;
    ExtractorProcess &operator=(const ExtractorProcess &) = delete;

    /**
     * Has the worker extract one file. @p timeoutSeconds bounds the whole
     * job, writing the request included; @p memoryBytes caps the worker's
     * address space and @p maxTextMB its reply text (a running worker with
     * other caps, or confined to another temporary folder, is replaced first). A worker that failed the job, or sent
     * bytes nobody asked for, is replaced before the next one.
     *
     * @p placeFile writes the request's file once the worker has the
     * request, and returns why it could not (a host fault: the worker is
     * then ended), or an empty text.
     */
    ExtractingResult extract(const ExtractorChannel::Request &request, int timeoutSeconds, qint64 memoryBytes,
                             int maxTextMB, const std::function<QString()> &placeFile);

    /// Ends the worker as the destructor does; the next job starts a new one.
    void stop();

    /**
     * Variables added to the worker's environment (the settings its plugins
     * read). A running worker with other settings is replaced at the next job.
     */
    void setSettings(const QMap<QString, QString> &settings);

    /**
     * The worker program: $QUORLEX_EXTRACTOR when set, else quorlex-extractor
     * beside the running program when it exists there, else the installed one.
     */
    static QString workerPath();

    /**
     * Called once per started worker with the Landlock version it confined
     * itself with (0: none), from the thread that runs the job.
     */
    static void setConfinementObserver(const std::function<void(int landlockVersion)> &observer);

    /**
     * The cgroup v2 folder delegated to the service, in which each worker
     * with its jobs gets a cgroup of its own that bounds their tasks and
     * memory as a whole and ends them all at once; empty where none is, and
     * the jobs are bounded by process limits alone. Found at the first call.
     */
    static QString jobCgroup();

private:
    enum class Wait { Done, TimedOut, Closed };

    /// A cgroup for the worker about to start, where one is delegated.
    void makeCgroup(qint64 memoryBytes);
    /// Ends what is left in the worker's cgroup and removes it.
    void removeCgroup();

    /// Empty on success, else why the worker could not be started.
    QString start(qint64 memoryBytes, int maxTextMB);
    Wait send(const QByteArray &bytes, qint64 deadline);
    /// Waits for the end of the last job when its answer was taken before that end; a worker that does not report it goes.
    void settle();
    /// True when the idle worker or a job of it has written something or closed its output.
    bool spoke();
    /**
     * Reads the worker's next control frame, and the descriptor it carries
     * into @p descriptor (-1: none) where one may come; one that comes
     * elsewhere breaks the rules.
     */
    Wait receiveControl(ExtractorChannel::Control &control, qint64 deadline, int *descriptor = nullptr);
    /// Reads what the job's process wrote, without waiting; false once its answer broke the rules.
    bool takeAnswers(int maxTextMB);
    /// Keeps a piece handed over; false once the pieces together pass the cap.
    bool takePiece(ExtractingResult &&piece, int maxTextMB);
    Wait receive(int descriptor, char *data, qsizetype size, qint64 deadline);
    /// Waits until the deadline for a worker that closed its output to end; false when it did not.
    bool reap(qint64 deadline, int *status);
    void kill();
    void closePipes();
    /// Gives the failed @p result what the job handed over before it failed.
    ExtractingResult &keepHandedOver(ExtractingResult &result);
    /// Fills the error of @p result for a worker (@p job false) or a job's process that ended with @p status.
    void failureOf(int status, bool job, ExtractingResult &result) const;

    pid_t m_pid = -1;
    /// The worker's cgroup, or empty.
    QByteArray m_cgroup;
    /// A pidfd of the worker: the only process the service ever signals.
    int m_handle = -1;
    int m_toWorker = -1;
    /// The worker's own reports.
    int m_fromWorker = -1;
    /// The answer channel of the job in hand, its own, handed over with JobStarted.
    int m_answers = -1;
    /// Its writing ends are all closed.
    bool m_answersEnded = false;
    /// The worker has started a job: from then on, nothing it says is about the installation.
    bool m_served = false;
    /// Bytes of the answer channel not yet a whole frame: its length, then its payload; and the frames read.
    QByteArray m_answerPrefix;
    QByteArray m_answerBuffer;
    std::optional<ExtractorChannel::Reply> m_reply;
    QString m_detectedType;
    /// What the job handed over before its answer, each piece checked as an answer is: text and properties.
    QByteArray m_handedText;
    QList<std::pair<QString, QString>> m_handedProperties;
    /// UTF-8 bytes the handed-over properties take in the stored block.
    qint64 m_handedBlockBytes = 0;
    bool m_outOfMemory = false;
    qint64 m_memoryBytes = 0;
    QMap<QString, QString> m_settings;
    bool m_settingsChanged = false;
    int m_maxTextMB = 0;
    QString m_temporaryRoot;
    /// A job's answer was taken as soon as it said it had answered: until the worker says it has ended.
    bool m_closingJob = false;
};
