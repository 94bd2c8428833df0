// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

/**
 * A throwaway PostgreSQL cluster for the tests: initdb into a private
 * temporary folder, a server on a free loopback port, removed again by the
 * destructor. When the tests run as root, the server runs as the "postgres"
 * account (PostgreSQL refuses root).
 *
 * Authentication: the Unix socket (in the cluster folder) trusts the
 * superuser, which the helpers below use; TCP on 127.0.0.1 asks every role
 * for its password (scram-sha-256), as a production server would.
 */
class PgServer
{
public:
    PgServer();
    ~PgServer();

    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    /// A loopback port nobody listens on right now, chosen by the kernel.
    static quint16 freeLoopbackPort();

    /// Creates and starts the cluster; false with errorString() on failure.
    bool start();
    void stop();
    bool isRunning() const;
    QString errorString() const;

    QString host() const; ///< "127.0.0.1"
    quint16 port() const;
    QString socketDirectory() const;
    QString superuser() const;

    /**
     * Runs @p sql through psql as the superuser on @p database (ON_ERROR_STOP,
     * unaligned, tuples only). Returns false and fills errorString() when
     * psql fails; @p output receives its standard output, trimmed.
     */
    bool psql(const QString &sql, const QString &database = QStringLiteral("postgres"), QString *output = nullptr);

    /// A login role with a password (no superuser), and a database it owns.
    bool createRole(const QString &role, const QString &password);
    bool createDatabase(const QString &database, const QString &owner);

    /**
     * Creates the mail store's tables (t_part, t_header, r_part_header) in
     * @p database, owned by @p owner when given.
     */
    bool createMailStore(const QString &database, const QString &owner = QString());

    /**
     * Starts the cluster if needed, then a login role with its password, a
     * database it owns and the mail store's tables in it: what most tests
     * and benchmarks begin with.
     */
    bool startWithMailStore(const QString &role, const QString &password, const QString &database);

    /**
     * Turns TLS on with the PEM files @p certificate and @p key (copied into
     * the cluster, readable by the server alone) and, when given, the roots
     * @p clientRoots that client certificates must chain to. A running
     * server reloads and is waited for.
     */
    bool enableTls(const QString &certificate, const QString &key, const QString &clientRoots = QString());

    /**
     * Puts @p lines ahead of the cluster's pg_hba.conf rules, so that they
     * win (the first matching line does). A running server reloads and is
     * waited for.
     */
    bool addHbaRules(const QString &lines);

    /// Stores @p content as a new large object of @p database; its oid, or 0 on failure.
    quint32 importLargeObject(const QString &database, const QByteArray &content);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
