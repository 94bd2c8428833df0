// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <sys/resource.h>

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
 * to that job's folder and reading of /proc to a few entries of its own,
 * and a last filter names what the job may do at all: every call that
 * names a process works on the job itself only, fcntl and ioctl take the
 * few commands plugins use, and System V IPC and the keyring are refused. The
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
 * In the zygote, after the second stage and chooseJobAccount: the job
 * filter, built once for every job, and the count of the tasks the jobs'
 * account runs, which limitJob adds its allowance to.
 */
bool prepareJobTemplate();

/**
 * The job process's layer, on top of the second stage, built before the
 * process has a job: read the system set and @p readable; the last filter,
 * the zygote's template named for this process. Nothing is restricted yet.
 */
bool prepareJobStage(const QStringList &readable);

/**
 * Puts in place what prepareJobStage built, with read and write only under
 * @p jobFolder. False when either step failed, prepareJobStage included.
 */
bool enterJobStage(const QString &jobFolder);

/// The Landlock version the kernel offers; 0 when it has none, -1 when the question itself is refused.
int landlockVersion();

/**
 * Run as root, the worker's jobs run as "nobody" (looked up here, before the
 * second stage): never as the package's account, which may read the
 * configuration. False when root and there is no such account; true, and
 * nothing to switch, when not root.
 */
bool chooseJobAccount();

/// Whether jobs leave root for the account chooseJobAccount found.
bool jobsLeaveRoot();

/**
 * In a job's process, as root: the job's folder @p folder (an open
 * descriptor) and its file @p fileName become the job account's, then the
 * process becomes that account with no capability, an empty bounding set,
 * no supplementary group and no_new_privs. False when any step failed.
 */
bool leaveRoot(int folder, const char *fileName);

/**
 * In a job's process: the totals of the job where no cgroup holds them.
 * RLIMIT_NPROC counts every task of the account, so the limit is what the
 * account ran when the zygote started plus @p extraTasks; RLIMIT_FSIZE caps each file at
 * @p fileBytes.
 */
bool limitJob(rlim_t extraTasks, rlim_t fileBytes);
} // namespace WorkerSandbox
