// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <pgsql/PgConnection.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class StructuredArray;

/**
 * The service's side of the mail store, on one connection: which parts
 * await a text, what their content holds, and storing the text back. Every
 * statement that reads or writes t_part or a content object is here.
 *
 * A text is stored only on the parts that were chosen for it, by c_id, and
 * only while each still is the row version read under the claim: a part
 * whose row changed meanwhile (its content rewritten, its object expunged
 * and the oid given to another part) keeps its NULL text for a later pass.
 */
class PartStore
{
public:
    /// One part and the row version (xmin) it had when its content was about to be read.
    struct PartVersion {
        qint64 part = 0;
        QString version;
    };
    using PartVersions = QList<PartVersion>;

    /// Thrown by storeText when the server accepts no writes (a standby, a read-only default).
    struct ReadOnly {
    };

    /// The state of the server behind a pass's connection, as asked at its start.
    struct SessionCheck {
        /// False when sessions are shared between clients (a pooler per transaction or per statement).
        bool ownSession = true;
        bool readOnly = false;
    };

    explicit PartStore(PgConnection &connection);

    /// The selection of parts to process (c_content, c_filename, c_id), every part under @p forceAll.
    static QString selection(bool forceAll);
    /// The selection's rows; empty when there is none.
    std::shared_ptr<StructuredArray> attachments(bool forceAll);

    /// The sizes in bytes of large objects @p objects, by object; objects that do not exist have none.
    QHash<long, qint64> objectSizes(const QStringList &objects);
    /// Size in bytes of large object @p identifier; -1 when there is no such object.
    qint64 objectSize(long identifier);

    /**
     * Of @p parts, those that hold content @p identifier and still await a
     * text (every one under @p forceAll), with their row versions. Read
     * under the content's claim, before the content is: what is stored
     * later goes only to these, as they are now.
     */
    PartVersions awaitingParts(long identifier, const QList<qint64> &parts, bool forceAll);

    /// What one claim's statement found.
    struct Claimed {
        /// False when another session holds the claim: nothing else was read.
        bool held = false;
        /// As awaitingParts gives them, read under the claim.
        PartVersions versions;
        /// The content's size in bytes; -1 when there is no such object.
        qint64 size = -1;
    };
    /**
     * Claims content @p identifier as AttachmentClaim does and, once it is
     * held, reads in the same statement what awaitingParts and objectSize
     * read. A content none of whose @p parts awaits a text is not claimed
     * (held false), unless @p evenWhenDone. The parts are read locked for that moment (FOR SHARE): a text
     * the claim's last holder stored is seen even when it was committed
     * after the statement began, and one it is still committing is waited
     * for. A claim the statement took is released again when it fails.
     * Throws ReadOnly for a server that takes no writes, Exception for
     * other failures.
     */
    Claimed claimContent(long identifier, const QList<qint64> &parts, bool forceAll, bool evenWhenDone);

    /// Takes one slice of the content as it is read.
    using ContentSink = PgConnection::BlobSink;
    /**
     * Reads content @p identifier, at most @p maxSize bytes, in a short
     * transaction of its own; in one statement when @p knownSize, its size
     * as just read, fits in one slice. False when there is no such object.
     */
    bool readContent(long identifier, quint64 maxSize, const ContentSink &sink, qint64 knownSize = -1);

    /**
     * Stores @p text (UTF-8) on the parts of @p versions that are still as
     * they were read, in one statement (a large text in a short transaction
     * of its own). A deadlock or a
     * lock wait beyond the lock timeout is tried again a few times before
     * the failure is thrown. A text the server refuses for good (a
     * character the database encoding cannot hold, a size beyond its
     * limits) is replaced by what it can store, with its console lines.
     * Throws ReadOnly for a server that takes no writes, Exception for
     * other failures.
     */
    void storeText(long identifier, const QByteArray &text, const PartVersions &versions, bool forceAll);

    /// The plain update: the text of every part of content @p identifier (still without one unless @p forceAll).
    int updatePartText(long identifier, const QString &text, bool forceAll);

    /**
     * Whether this connection is a session of its own on the server, and
     * whether the server takes writes. Opens a second connection with
     * @p openProbe for a moment: a pooler that hands one server session to
     * two clients shows there.
     */
    SessionCheck checkSession(const std::function<std::unique_ptr<PgConnection>()> &openProbe);

    /// True for the SQLSTATE of a refused write on a read-only server.
    static bool isReadOnlyRefusal(const QString &sqlState);
    /// How often a store is tried when it meets a deadlock or a lock timeout.
    static constexpr int storeAttempts = 4;

private:
    void storeOnce(const QByteArray &text, const QByteArray &content, const PartVersions &versions, bool forceAll);

    PgConnection &m_connection;
};
