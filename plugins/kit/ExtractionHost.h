// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <memory>

class WalkResult;

/**
 * What the worker gives the walk: the one way a file is turned into text,
 * the same for an attachment and for every member a container hands back.
 * The host detects the file's type (content first, then name), refines it
 * (a zip that is an office document, an OLE2 file that is an Outlook
 * message), chooses the plugins for it and runs them, checking its gates
 * (the expansion of a zip a library inflates in memory) before each. A
 * plugin never chooses another plugin: a container asks the walk
 * (ContainerScope) for its members, and the walk asks the host.
 */
class ExtractionHost
{
public:
    virtual ~ExtractionHost() = default;

    struct Extracted {
        /// The type the file's content showed (the plugins read it as its refinement).
        QString mimeType;
        /// False when no plugin serves that type: nothing ran.
        bool served = false;
    };

    /// A fresh result for one plugin's run on the file, typed @p mimeType.
    using ResultMaker = std::function<std::unique_ptr<WalkResult>(const QString &mimeType)>;
    /// Called with each plugin's result once it has run, in the order the plugins ran.
    using ResultTaker = std::function<void(WalkResult &result)>;

    /**
     * Extracts the file at @p path: @p typeDetected (when given) learns the
     * type before any plugin runs, then each plugin chosen for it runs on a
     * result of @p makeResult and is handed to @p take.
     */
    virtual Extracted extract(const QString &path, const ResultMaker &makeResult, const ResultTaker &take,
                              const std::function<void(const QString &mimeType)> &typeDetected = {}) const = 0;
};
