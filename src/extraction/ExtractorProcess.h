// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractorChannel.h"

#include <QMap>
#include <QString>

#include <sys/types.h>

/**
 * The service's side of the worker process that runs the extractor plugins.
 *
 * The worker is started on first use with fork and execve, loads the plugins
 * once and then serves one file at a time. When it crashes, exceeds the time
 * limit (it is then killed) or runs out of memory, the job fails with a text
 * naming the cause and the next job starts a fresh worker. Nothing here
 * throws, uses a thread or an event loop: a job blocks its caller until the
 * answer comes or the deadline passes.
 *
 * The worker starts with an empty signal mask and default handlers, its
 * address space capped, a minimal environment and no descriptor of ours but
 * the two pipes. Its standard error goes to /dev/null: the plugins print
 * their own warnings about broken files there, and those must not reach the
 * service's console as raw lines. It receives SIGTERM when the service dies.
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
     * job; @p memoryBytes caps the worker's address space (a running worker
     * with another cap is replaced first).
     */
    ExtractingResult extract(const ExtractorChannel::Request &request, int timeoutSeconds, qint64 memoryBytes);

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

private:
    enum class Wait { Done, TimedOut, Closed };

    /// Empty on success, else why the worker could not be started.
    QString start(qint64 memoryBytes);
    bool send(const QByteArray &bytes);
    Wait receive(char *data, qsizetype size, qint64 deadline);
    /// Waits until the deadline for a worker that closed its output to end; false when it did not.
    bool reap(qint64 deadline, int *status);
    void kill();
    void closePipes();
    QString failureOf(int status) const;

    pid_t m_pid = -1;
    int m_toWorker = -1;
    int m_fromWorker = -1;
    qint64 m_memoryBytes = 0;
    QMap<QString, QString> m_settings;
    bool m_settingsChanged = false;
};
