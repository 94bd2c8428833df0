// SPDX-License-Identifier: GPL-3.0-or-later
#include "AttachmentClaim.h"

#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>

#include <QString>

#include <cstdint>

namespace
{
// Both halves of the lock key as decimal text, for the casts to int4 in the statements. Claiming
// and releasing share this, so the unlock names the very lock that was taken.
PgParameters keys(long identifier)
{
    return {QString::number(AttachmentClaim::keySpace), QString::number(AttachmentClaim::objectKey(identifier))};
}
} // namespace

AttachmentClaim::AttachmentClaim(PgConnection &connection, long identifier)
    : m_connection(connection)
    , m_identifier(identifier)
{
    const std::shared_ptr<StructuredArray> rows =
        m_connection.readSql(QStringLiteral("SELECT pg_try_advisory_lock($1::int4, $2::int4)"), keys(identifier));
    // Only a returned "t" counts as held: no result or an empty cell leaves the claim not held.
    m_held = rows && rows->at(0, 0) && rows->at(0, 0)->toStr(-1) == QLatin1String("t");
}

AttachmentClaim::AttachmentClaim(PgConnection &connection, long identifier, bool held)
    : m_connection(connection)
    , m_identifier(identifier)
    , m_held(held)
{
}

AttachmentClaim::~AttachmentClaim()
{
    // With the connection closed there is no session left to unlock in.
    if (!m_held || !m_connection.isOpen()) {
        return;
    }
    try {
        release();
    } catch (...) {
        // Already on the way out; a broken session has lost the claim anyway.
    }
}

bool AttachmentClaim::release()
{
    if (!m_held) {
        return true;
    }
    // Cleared before the statement runs: if that throws, the destructor does not try a second
    // time, and a later call returns true without asking the server.
    m_held = false;
    const std::shared_ptr<StructuredArray> rows =
        m_connection.readSql(QStringLiteral("SELECT pg_advisory_unlock($1::int4, $2::int4)"), keys(m_identifier));
    return rows && rows->at(0, 0) && rows->at(0, 0)->toStr(-1) == QLatin1String("t");
}

int AttachmentClaim::objectKey(long identifier)
{
    // An oid goes up to 4294967295, past the largest int4, so the upper half wraps to negative:
    // 3000000000 becomes -1294967296, the same 32 bits.
    return static_cast<int>(static_cast<std::uint32_t>(identifier));
}
