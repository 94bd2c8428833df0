// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PgServer;

/**
 * A real PgBouncer in front of a PgServer, for the tests: its own folder,
 * a free loopback port, one database entry and one role that logs in with
 * scram-sha-256 (PgBouncer then logs in to the server with the same
 * password). Stopped by the destructor. When the tests run as root it runs
 * as the postgres account, as PgBouncer refuses root.
 */
class PgBouncer
{
public:
    PgBouncer() = default;
    ~PgBouncer();

    PgBouncer(const PgBouncer &) = delete;
    PgBouncer &operator=(const PgBouncer &) = delete;

    /**
     * Starts it for @p database on @p server, as @p role with @p password,
     * with "pool_mode = @p poolMode" and @p poolSize server connections per
     * pool; false with errorString() when it does not come up.
     */
    bool start(PgServer &server, const QString &database, const QString &role, const QString &password,
               const QString &poolMode, int poolSize);
    void stop();

    quint16 port() const
    {
        return m_port;
    }
    QString errorString() const
    {
        return m_error;
    }
    /// What PgBouncer logged so far.
    QString log() const;

private:
    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/quorlex-pgbouncer-XXXXXX")};
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
