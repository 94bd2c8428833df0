// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractingResult.h"

#include <QString>

#include <functional>
#include <optional>

#ifdef QUORLEX_WORKER_HOOKS
/**
 * Ways into the worker's serving loop, for the tests' build of the worker
 * that misbehaves on purpose (quorlex_workerloop_faults, which defines
 * QUORLEX_WORKER_HOOKS). The installed worker is built without them.
 */
struct WorkerHooks {
    /// Before a job: a result returned here is sent instead of extracting the file at the path.
    std::function<std::optional<ExtractingResult>(const QString &path)> replaceJob;
    /// Once the type of the file at the path is known and announced, before any plugin runs.
    std::function<void(const QString &path)> typeDetected;
    /// Once the type of a container's member at the path is known, before any plugin reads it.
    std::function<void(const QString &path)> memberTypeDetected;
};
#endif

/**
 * The whole life of the extraction worker: sets up its limits, loads the
 * plugins once, then serves requests on standard input until it ends.
 * Returns the process's exit status.
 */
#ifdef QUORLEX_WORKER_HOOKS
int runExtractionWorker(int argc, char **argv, const WorkerHooks &hooks);
#else
int runExtractionWorker(int argc, char **argv);
#endif
