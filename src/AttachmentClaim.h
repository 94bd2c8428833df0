// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class PgConnection;

/**
 * A claim on one attachment's content for the span of a scope.
 *
 * The claim is a session-level advisory lock on the large-object identifier,
 * taken without waiting: every worker of every quorlex instance on the same
 * store claims before reading, so no two of them extract the same content
 * at once, and a content claimed elsewhere is simply not held here. The lock
 * belongs to the session, not to a transaction, so no transaction stays
 * open while the attachment is extracted. The destructor releases it; a
 * session that ends (the process killed, the backend terminated) releases
 * all of its claims on the server's side.
 *
 * Keys: the two-integer form of the advisory locks, whose first key is
 * keySpace, ours alone, and whose second is the identifier's 32 bits. In
 * pg_locks a claim shows as locktype 'advisory', classid keySpace, objid the
 * large object's oid and objsubid 2.
 */
class AttachmentClaim
{
public:
    /// "QRLX": the first key of every claim, kept apart from other users of advisory locks.
    static constexpr int keySpace = 0x51524c58;

    /// Tries to claim @p identifier on @p connection. Throws Exception when the statement fails.
    AttachmentClaim(PgConnection &connection, long identifier);
    /// Takes over a claim on @p identifier tried elsewhere on @p connection (PartStore::claimContent); @p held as it came back.
    AttachmentClaim(PgConnection &connection, long identifier, bool held);
    /// Releases a held claim not released yet; quiet, the connection may be what failed.
    ~AttachmentClaim();

    /**
     * Releases a held claim. False when the server says this session did
     * not hold it: the session is not ours alone (a pooler hands out
     * server sessions per transaction), so no claim can hold. Throws
     * Exception when the statement fails.
     */
    bool release();

    AttachmentClaim(const AttachmentClaim &) = delete;
    AttachmentClaim &operator=(const AttachmentClaim &) = delete;

    /// False when another session holds the claim.
    bool held() const
    {
        return m_held;
    }

    /// The second key: an oid's 32 bits read as a signed int4, as the lock functions take it.
    static int objectKey(long identifier);

private:
    PgConnection &m_connection;
    long m_identifier;
    bool m_held = false;
};
