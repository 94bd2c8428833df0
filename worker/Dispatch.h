// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractorRegistry.h"

#include <ExtractionHost.h>

#include <QMimeDatabase>
#include <QString>

/**
 * The worker's one dispatch: how any file, an attachment or a member that a
 * container hands back, becomes text.
 *
 * 1. The type comes from the content first, then the name, so that a
 *    misleading or meaningless name does not decide.
 * 2. It is refined where the content's type is only the envelope: a zip
 *    whose members make it an office document or an EPUB, an OLE2 compound
 *    file that holds an Outlook message or a legacy Office document.
 * 3. The registry chooses the plugins of that type (ours first).
 * 4. Each runs on a result of its own. Before a KF6 plugin reads a zip (they
 *    inflate in memory, out of the walk's reach), the walk's limits are
 *    checked against the zip's expansion. Before any plugin reads an OLE2
 *    compound file or an MP4 file, the structure its library walks by
 *    recursion is bounded in the job's copy (Ole2Directory, Mp4Atoms), and
 *    no converter is started on a sector chain that loops.
 */
class Dispatch final : public ExtractionHost
{
public:
    explicit Dispatch(const ExtractorRegistry &registry);

    /// The type the file at @p path is read as: steps 1 and 2.
    QString typeOf(const QString &path) const;
    /// The type of the file at @p path by step 1 alone, the one a result reports.
    QString detectedType(const QString &path) const;
    /// The type @p detected refines to for the file at @p path (step 2); @p detected itself when none.
    QString refinedType(const QString &path, const QString &detected) const;

    Extracted extract(const QString &path, const ResultMaker &makeResult, const ResultTaker &take,
                      const std::function<void(const QString &mimeType)> &typeDetected = {}) const override;

    /**
     * Bounds, in the file at @p path itself, the structure the libraries
     * beneath the plugins would recurse into (what extract() does before
     * any plugin runs); false when no library may read the file.
     */
    static bool boundFileStructure(const QString &path, const QString &mimeType);

    const ExtractorRegistry &registry() const
    {
        return m_registry;
    }

private:
    /// Runs @p extractor on @p result, once the zip gate lets it.
    void run(const ExtractorRegistry::Entry &extractor, WalkResult &result) const;

    const ExtractorRegistry &m_registry;
    QMimeDatabase m_mimeDatabase;
};
