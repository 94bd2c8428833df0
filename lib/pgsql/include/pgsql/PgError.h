// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <Exception.h>

#include <QString>

/**
 * What libpgsql throws: the one exception type, with the SQLSTATE the server
 * gave when it refused a statement ("22P05", say); empty when the failure
 * never reached the server.
 */
class PgError : public Exception
{
public:
    explicit PgError(const QString &message, const QString &sqlState = {})
        : Exception(message)
        , m_sqlState(sqlState)
    {
    }

    QString sqlState() const
    {
        return m_sqlState;
    }

private:
    QString m_sqlState;
};
