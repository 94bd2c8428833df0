// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <pgsql/PgError.h>
#include <pgsql/StructuredArray.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace SqlEnums
{
/// How startTransaction() opens its transaction.
enum transactionMode {
    DefaultIsolation = 0, ///< BEGIN with the server's default isolation
    ReadCommitted = 1, ///< BEGIN ISOLATION LEVEL READ COMMITTED
    RepeatableRead = 2, ///< BEGIN ISOLATION LEVEL REPEATABLE READ
    Serializable = 3, ///< BEGIN ISOLATION LEVEL SERIALIZABLE
};
}

struct pg_conn;

/**
 * Values bound to the placeholders $1, $2, ... of one statement, in order.
 * They travel apart from the statement's text, so no value can change what
 * the statement does. std::nullopt binds NULL. PostgreSQL text cannot hold
 * NUL characters: they are dropped, as toSql() drops them.
 */
using PgParameters = QList<std::optional<QString>>;

/**
 * The same, already in UTF-8: for a large text, whose conversion would
 * otherwise be held beside it. NUL bytes are dropped.
 */
using PgUtf8Parameters = QList<std::optional<QByteArray>>;

/// A libpq connection keyword and its value, e.g. {"sslmode", "verify-full"}.
using PgKeyword = std::pair<QByteArray, QByteArray>;

/// Where and as whom to connect; the password in clear.
struct PgConnectionSettings {
    QString database;
    QString user;
    QString password;
    QString host;
    unsigned short port = 0;
    /**
     * Further libpq keywords (TLS, authentication, keepalives), each passed as one
     * keyword/value pair, never parsed as connection parameters of its own.
     * They cannot replace the ones above, nor the client encoding.
     */
    QList<PgKeyword> keywords;
};

/// How an open connection is protected, as libpq negotiated it.
struct PgSecurity {
    /// TLS is in use on this connection.
    bool tls = false;
    /// GSSAPI encrypts this connection (instead of TLS).
    bool gssEncrypted = false;
    /// The sslmode in force, from the file's settings or libpq's environment ("prefer" by default).
    QString sslMode;
    /// e.g. "TLSv1.3"; empty without TLS.
    QString protocol;
    /// e.g. "TLS_AES_256_GCM_SHA384"; empty without TLS.
    QString cipher;
    /// The server's certificate was checked against a trusted root (verify-ca or verify-full).
    bool certificateVerified = false;
    /// ... and its name against the host connected to (verify-full).
    bool hostVerified = false;
    /// The server asked for the password (the server may also trust the account without one).
    bool passwordUsed = false;
    /// Connected through a Unix socket, which never carries TLS and needs none.
    bool localSocket = false;
};

/**
 * One PostgreSQL connection on libpq.
 *
 * Every failure throws PgError whose message is the failing function's
 * signature text, " -> " and libpq's own message. No message ever holds the
 * password. The connection is made with keyword/value parameters; no
 * connection string is ever built from the arguments.
 */
class PgConnection
{
public:
    /**
     * @param options  reserved, pass 0
     * @param database the database to connect to (PostgreSQL's dbname)
     * @param user     the role
     * @param password a prefixed password: "C" followed by the clear text
     * @param host     host name, address or socket folder; empty for libpq's default
     * @param port     TCP port
     *
     * Nothing is connected yet. Throws PgError when the password has no
     * supported prefix.
     */
    PgConnection(unsigned long options, const QString &database, const QString &user, const QString &password,
                 const QString &host, unsigned short port);
    /// The same, with the password in clear and no prefix to strip.
    explicit PgConnection(const PgConnectionSettings &settings);
    ~PgConnection();

    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    /**
     * Connects (client encoding UTF-8). Throws PgError on failure, whose
     * SQLSTATE tells a server that is away for now from one that is up and
     * refused: "08001" nobody answers, "57P03" the server is starting up,
     * shutting down or recovering, "08004" it is up and turned the
     * connection down (the login, a connection limit).
     */
    void open();

    /// Takes one notice or warning of the server, as one line ("WARNING: ...").
    using NoticeHandler = std::function<void(const QString &line)>;
    /**
     * Where the notices of every connection opened from now on go, in this
     * process; none restores libpq's own printing. Called on the thread that
     * runs the statement.
     */
    static void setNoticeHandler(NoticeHandler handler);
    bool isOpen() const;
    /// How the open connection is protected. Throws PgError when it is not open.
    PgSecurity security() const;
    /// Rolls back an open transaction and disconnects. Never fails on a closed connection.
    void close();

    /// Runs one statement that yields no rows; returns the affected row count (0 when none applies).
    int exec(const QString &sql);
    /// Runs a query; an empty pointer when it yields no row.
    std::shared_ptr<StructuredArray> readSql(const QString &sql);
    /// Runs a data-changing statement; returns the affected row count.
    int writeSQL(const QString &sql);

    /// readSql() with @p parameters bound to $1, $2, ...
    std::shared_ptr<StructuredArray> readSql(const QString &sql, const PgParameters &parameters);
    /// writeSQL() with @p parameters bound to $1, $2, ...
    int writeSQL(const QString &sql, const PgParameters &parameters);
    /// writeSQL() with @p parameters, taken over, bound to $1, $2, ...
    int writeSQL(const QString &sql, PgUtf8Parameters &&parameters);

    /**
     * The whole content of large object @p oid, read inside the current
     * transaction (or a short one of its own when none is open). An empty
     * pointer when no large object has that identifier; an empty array for
     * an existing empty object. @p maxSize limits the bytes read; 0 reads all.
     */
    std::shared_ptr<QByteArray> readBlob(long oid, unsigned long maxSize);

    /// The most bytes of a large object one statement reads.
    static constexpr qsizetype blobSlice = 1024 * 1024;

    /// Takes one slice of a large object's bytes, in order; may throw, which ends the read.
    using BlobSink = std::function<void(const char *data, qsizetype size)>;
    /**
     * Large object @p oid handed to @p sink in slices of at most 1 MiB, read
     * as readBlob() reads it: only one slice is held at a time. Returns the
     * bytes read, or -1 when no large object has that identifier (the sink
     * is then never called). An exception thrown by @p sink leaves through
     * this call, after the transaction of its own, if any, is rolled back.
     * A read of at most blobSlice bytes is one statement and needs no
     * transaction of its own.
     */
    qint64 readBlob(long oid, unsigned long maxSize, const BlobSink &sink);

    /**
     * A new large object holding the @p size bytes at @p data, sent in
     * slices of at most 1 MiB: libpq never holds more than one slice, where
     * a statement's parameter would be held whole beside the caller's copy.
     * Made inside the current transaction, it goes with a rollback. Returns
     * its identifier.
     */
    long writeBlob(const char *data, qsizetype size);

    void startTransaction(SqlEnums::transactionMode mode);
    /**
     * The same, with settings local to the transaction (SET LOCAL), sent
     * with the BEGIN in one round trip: they hold whatever server session
     * the transaction runs in, also behind a pooler that hands one out per
     * transaction. Names are settings' names, values plain words or numbers
     * with a unit ("5s"); anything else is refused, never sent.
     */
    void startTransaction(SqlEnums::transactionMode mode, const QList<std::pair<QByteArray, QByteArray>> &settings);
    bool inTransaction() const;
    void commit();
    void rollback();

private:
    qint64 readBlob(const QString &where, long oid, unsigned long maxSize, const BlobSink &sink);

    struct Private;
    std::unique_ptr<Private> d;
};

/**
 * One transaction, for the span of a scope: opened by the constructor,
 * committed only by commit(), rolled back by the destructor otherwise. The
 * rollback on the way out is quiet: it never throws and never hides the
 * exception that left the scope.
 */
class PgTransaction
{
public:
    PgTransaction(PgConnection &connection, SqlEnums::transactionMode mode);
    /// The same with settings local to the transaction, as PgConnection::startTransaction takes them.
    PgTransaction(PgConnection &connection, SqlEnums::transactionMode mode,
                  const QList<std::pair<QByteArray, QByteArray>> &settings);
    ~PgTransaction();

    PgTransaction(const PgTransaction &) = delete;
    PgTransaction &operator=(const PgTransaction &) = delete;

    /// Commits; throws as PgConnection::commit() does. The transaction is over either way.
    void commit();

private:
    PgConnection &m_connection;
    bool m_open = true;
};

/**
 * Makes complete SQL literals. Text literals are escaped so that no text can
 * change the statement they are put into.
 */
class PgToSqlType
{
public:
    static PgToSqlType *getInstance();

    /// A string literal; an empty or null string gives ''. NUL characters are dropped.
    QString toSql(const QString &text) const;
    QString toSql(long long value) const;

private:
    PgToSqlType() = default;
};
