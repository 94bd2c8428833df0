// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractingResult.h"

#include <QString>

#include <functional>
#include <optional>

/**
 * Ways into the worker's serving loop, for a test build of the worker that
 * misbehaves on purpose. The installed worker has none.
 */
struct WorkerHooks {
    /// Before a job: a result returned here is sent instead of extracting the file at the path.
    std::function<std::optional<ExtractingResult>(const QString &path)> replaceJob;
    /// Once the type of the file at the path is known and announced, before any plugin runs.
    std::function<void(const QString &path)> typeDetected;
};

/**
 * The whole life of the extraction worker: sets up its limits, loads the
 * plugins once, then serves requests on standard input until it ends.
 * Returns the process's exit status.
 */
int runExtractionWorker(int argc, char **argv, const WorkerHooks &hooks);
