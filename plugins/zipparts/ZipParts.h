// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace KFileMetaData
{
class ExtractionResult;
}
class ContainerScope;

/**
 * The parts of a zip-based document (OOXML, OpenDocument, EPUB, XPS) that its
 * reader needs, inflated in one pass through libarchive and kept in memory,
 * so that the reader takes them in document order whatever order the zip
 * holds them in.
 *
 * What is inflated counts against the walk's limits as a container's members
 * do: the bytes written out of the attachment's containers and its
 * expansion ratio (past its first MiB). A part that would pass a limit stops
 * the reading; the walk then ends with that limit's line and the parts read
 * before it stay.
 */
class ZipParts
{
public:
    /// Which entries to keep, by their name in the zip.
    using Wanted = std::function<bool(const QString &name)>;

    /**
     * Reads the entries of the zip at @p result's file that @p wanted keeps.
     * False when the file is no zip libarchive can open.
     */
    bool read(KFileMetaData::ExtractionResult *result, const Wanted &wanted);

    bool contains(const QString &name) const
    {
        return m_parts.contains(name);
    }
    /// The bytes of entry @p name; empty when it was not kept or not there.
    QByteArray part(const QString &name) const
    {
        return m_parts.value(name);
    }
    /// True when the zip holds an entry named @p name, kept or not.
    bool hasEntry(const QString &name) const
    {
        return m_entries.contains(name);
    }
    /// Names of every entry of the zip, kept or not, in the zip's order.
    const QStringList &names() const
    {
        return m_names;
    }
    /// True once a limit stopped the reading.
    bool stopped() const
    {
        return m_stopped;
    }

    /**
     * Hands the entries named in @p names to @p scope as members, in the
     * zip's order, each streamed out as it inflates (embedded files).
     */
    static void addMembers(KFileMetaData::ExtractionResult *result, ContainerScope &scope, const QStringList &names);

    /**
     * The whole of @p result's file inflated (gzip, or stored as it is),
     * within the same limits as the parts of a zip. False when a limit
     * stopped it; @p data then holds what was inflated before.
     */
    static bool inflateFile(KFileMetaData::ExtractionResult *result, QByteArray &data);

    /**
     * A target of a relationship or link, taken from @p base (the part that
     * holds it) to a part name: "../media/x.png" from "word/document.xml" is
     * "word/media/x.png". Empty for an external or escaping target.
     */
    static QString resolve(const QString &base, const QString &target);

private:
    QHash<QString, QByteArray> m_parts;
    QStringList m_names;
    QSet<QString> m_entries;
    bool m_stopped = false;
};
