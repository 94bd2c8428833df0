// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace KFileMetaData
{
class Extractor;
class ExtractorCollection;
class ExtractorPlugin;
class ExtractionResult;
}

/**
 * Every extractor plugin the worker may run: ours, loaded from a folder of
 * their own, and the KF6 ones found on the machine.
 *
 * Our plugins serve the types of "MimeTypes" in their JSON metadata, as the
 * KF6 ones do. For a type, the plugins serving exactly that type are chosen, ours
 * before KF6's: where one of ours serves a type, the KF6 plugin of that type
 * never runs, so a text is never extracted twice. An own plugin whose JSON
 * metadata sets "X-Quorlex-Additive" to true runs in addition to the KF6
 * plugins of its types, before them (text recognition beside the image
 * plugins' metadata). One that sets "X-Quorlex-Ocr" to true only recognises
 * text: while OCR is off it serves no type, and its types are extracted as if
 * it were not there. A type nobody serves falls
 * back to its ancestors (an XML dialect to XML, then to plain text), nearest
 * first, with the same rule at each step.
 */
class ExtractorRegistry
{
public:
    /// One plugin chosen for a type; runs it on an extraction.
    class Entry
    {
    public:
        void extract(KFileMetaData::ExtractionResult *result) const;
        /// True for one of ours.
        bool isOwn() const
        {
            return m_own != nullptr;
        }
        /// The plugin of ours this entry runs; null for a KF6 one.
        const KFileMetaData::ExtractorPlugin *ownPlugin() const
        {
            return m_own;
        }

    private:
        friend class ExtractorRegistry;
        KFileMetaData::ExtractorPlugin *m_own = nullptr;
        KFileMetaData::Extractor *m_system = nullptr;
    };

    /**
     * Loads our plugins from @p ownFolder (missing or empty: none) and the
     * KF6 ones; @p ocrOn tells whether the walks it serves recognise text.
     */
    explicit ExtractorRegistry(const QString &ownFolder, bool ocrOn = false);
    ~ExtractorRegistry();

    ExtractorRegistry(const ExtractorRegistry &) = delete;
    ExtractorRegistry &operator=(const ExtractorRegistry &) = delete;

    /// The plugins to run for @p mimeType, in order; empty when none serves it.
    QList<Entry> extractorsFor(const QString &mimeType) const;

    /// One plugin the registry may choose, and the types it declares.
    struct Listed {
        /// The file name of one of ours, the name a KF6 plugin gives itself.
        QString name;
        QStringList types;
        bool own = false;
    };
    /// Every plugin the registry may choose: ours first, in file-name order, then KF6's.
    QList<Listed> listing() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
