// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/Properties>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTemporaryDir;
class QFile;

namespace ContainerWalk
{
struct State;
}

/**
 * The walk through one attachment's containers (a forwarded message, an
 * archive, a winmail.dat, an Outlook message): what a container plugin needs
 * to have each of its members extracted by the same plugins as a top-level
 * attachment, within limits shared by the whole attachment.
 *
 * The walk travels with the extraction result (see WalkResult.h). A member is
 * written into a private subfolder of the walk's job folder under its
 * sanitised last name only, its type is detected from content then name, the
 * plugins that the walk's host chooses run on it with a result of their
 * own in the same walk, and the file is removed. When a limit (see
 * ContainerLimits.h) stops the walk, what was extracted so far stays and the
 * outermost container ends its text with one line naming the limit.
 *
 * The text counts against the cap of the stored text as it grows: every
 * piece a container adds (its own text, member lines, member properties and
 * texts) is counted once, in UTF-8. The piece that reaches the cap is cut
 * there and the walk stops: no further member is read for text that would be
 * cut anyway, and the outermost container ends with the line of a cut text,
 * laid out as the worker lays out any text it cuts.
 *
 * One container being extracted into @p result: opens a nesting level for the
 * lifetime of the object. The plugin appends the container's own text with
 * appendText(), adds its members in order and calls finish(), which hands the
 * whole text to @p result (with the limit line when this is the outermost
 * container and a limit stopped the walk).
 *
 * Layout of the text: the container's own text, then per member a line
 * "--- <path>" (the member's path in its container, preceded by the paths of
 * the members that hold the container, joined with " > "), the member's
 * properties as "<name>: <value>" lines (always: they are part of the
 * container's text, not of its properties) and the member's text.
 */
class ContainerScope
{
public:
    explicit ContainerScope(KFileMetaData::ExtractionResult *result);
    ~ContainerScope();

    ContainerScope(const ContainerScope &) = delete;
    ContainerScope &operator=(const ContainerScope &) = delete;

    /// False when this container lies too deep: the plugin should read nothing of it.
    bool isOpen() const;
    /// True once a limit has stopped the walk: add no more members.
    bool stopped() const;

    KFileMetaData::ExtractionResult::Flags flags() const;

    /// Adds the container's own text, as far as the text cap allows.
    void appendText(const QString &text);

    /**
     * A member being written out, piece by piece, so that a large or
     * hostile member never sits in memory and stops as soon as a limit is
     * reached.
     */
    class Member
    {
    public:
        ~Member();
        Member(const Member &) = delete;
        Member &operator=(const Member &) = delete;

        /// False when the member could not be written or a limit stopped the walk; write no more.
        bool write(const char *data, qint64 size);

    private:
        friend class ContainerScope;
        Member(ContainerScope &scope, const QString &path);
        ContainerScope &m_scope;
        QString m_path;
        std::unique_ptr<QTemporaryDir> m_folder;
        // None without a host: the member is counted against the limits, never written.
        std::unique_ptr<QFile> m_file;
        qint64 m_size = 0;
        bool m_failed = false;
    };

    /// Starts a member named @p path in the container; null when a limit stops the walk.
    std::unique_ptr<Member> beginMember(const QString &path);
    /// Extracts a written member and adds its text; nothing when the walk stopped while writing it.
    void endMember(std::unique_ptr<Member> member);

    /// Writes, extracts and adds a member held in memory.
    void addMember(const QString &path, const QByteArray &data);
    /**
     * Counts @p count members that are no files (the recipients of a
     * message) against the walk's member limit; false when it stops the walk.
     */
    bool countMembers(qint64 count);

    /// Adds a member whose content is encrypted (counted as a member).
    void addEncryptedMember(const QString &path);
    /// Adds a member line with a text made by the container plugin itself (a message held as a storage).
    void addMemberText(const QString &path, const QString &text);

    /**
     * Adds a member that is no file of its own (a message held as a storage
     * inside an Outlook message): @p extract fills a result for it as a plugin
     * would, typically opening a ContainerScope of its own.
     */
    void addNestedMember(const QString &path, const std::function<void(KFileMetaData::ExtractionResult *)> &extract);

    /// Hands the text to the result; called once, at the end.
    void finish();

private:
    void stop(const QString &line);
    bool countMember();
    /// @p counted: UTF-8 bytes of @p text that the walk counted already (the text of a member's own containers).
    void addSection(const QString &path, const QString &text, const KFileMetaData::PropertyMultiMap &properties,
                    qint64 counted = 0);
    /**
     * Appends @p text, of which @p counted bytes were counted already, and
     * counts the rest; cut where the text cap is reached, unless @p whole.
     * False when the cap cut it.
     */
    bool appendCounted(QStringView text, qint64 counted, bool whole = false);
    /// appendCounted(), then a line end unless the text ends with one.
    void appendPiece(QStringView text, qint64 counted);
    /// "--- " and the member's path; each name in it cut to 256 characters and an ellipsis.
    QString memberLine(const QString &path) const;

    KFileMetaData::ExtractionResult *m_result;
    // The walk of the result, or one of its own for a plain result.
    std::shared_ptr<ContainerWalk::State> m_state;
    QStringList m_memberPath;
    // The scope whose size and expansion the ratio limit weighs: this one,
    // or for a member held in the same file, the container that holds it.
    ContainerScope *m_budget = this;
    QString m_text;
    // UTF-8 bytes of m_text counted against the text cap.
    qint64 m_counted = 0;
    qint64 m_ownSize = 0;
    qint64 m_expanded = 0;
    bool m_open = false;
    bool m_outermost = false;
    bool m_finished = false;
};
