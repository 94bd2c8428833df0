// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

/**
 * The confinement of the extraction worker, in two stages.
 *
 * Before the plugins load, a system-call filter refuses network sockets
 * (socket() for any family but AF_UNIX), io_uring (which opens sockets and
 * files without the calls the filter sees), ptrace and the cross-process
 * memory calls, and kills a call made through another architecture's
 * convention. Refused calls fail with an error, so that a plugin that tries
 * one fails its file and nothing else. Core dumps are switched off.
 *
 * Once the plugins are loaded, a second filter refuses every socket, and
 * Landlock (where the kernel has it) limits the file system to reading
 * system files and the given folders, to running programs under /usr only,
 * and to changing files only under the temporary root where the service
 * makes its job folders.
 *
 * The process of each job then adds its own layer: Landlock narrows writing
 * to that job's folder, and a last filter keeps the job in its process group
 * and, where Landlock cannot scope signals, lets it signal only itself. The
 * layer is built while the process waits for its job and put in place once
 * the job's folder is known, before the process reads anything of the job.
 *
 * Each stage returns false when it could not be put in place in full; the
 * worker must then refuse to serve rather than run its plugins unconfined.
 * A kernel without Landlock is not such a failure: the filter still holds.
 */
namespace WorkerSandbox
{
bool enterFirstStage();

/// @p readable: folders the plugins may read besides the system's; @p temporaryRoot: read, written and cleaned.
bool enterSecondStage(const QStringList &readable, const QString &temporaryRoot);

/// The Landlock version the worker confined itself with in the second stage; 0 without Landlock.
int confinedLandlockVersion();

/**
 * The job process's layer, on top of the second stage, built before the
 * process has a job: read the system set and @p readable; the last filter,
 * which names this process. Nothing is restricted yet.
 */
bool prepareJobStage(const QStringList &readable);

/**
 * Puts in place what prepareJobStage built, with read and write only under
 * @p jobFolder. False when either step failed, prepareJobStage included.
 */
bool enterJobStage(const QString &jobFolder);

/// The Landlock version the kernel offers; 0 when it has none, -1 when the question itself is refused.
int landlockVersion();
} // namespace WorkerSandbox
