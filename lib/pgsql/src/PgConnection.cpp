// SPDX-License-Identifier: GPL-3.0-or-later

#include <pgsql/PgConnection.h>

#include <Exception.h>


#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <vector>

using namespace Qt::StringLiterals;

namespace
{
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Large objects are read in slices of this size, each handed on before the next is asked for.
constexpr qsizetype BlobChunk = PgConnection::blobSlice;

// The oid of the type oid, for the one typed parameter we send.
constexpr Oid OidTypeOid = 26;
constexpr Oid Int8TypeOid = 20;
constexpr Oid ByteaTypeOid = 17;
constexpr Oid Int4TypeOid = 23;

// libpq's messages end with a line feed and may run over several lines
// (a CONTEXT or DETAIL, "This probably means the server terminated
// abnormally"); the caller builds lines of its own, so they become one.
QString libpqText(const char *message)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(message).split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines << trimmed;
        }
    }
    return lines.join(u' ');
}

std::mutex noticeLock;
std::shared_ptr<const PgConnection::NoticeHandler> noticeHandler;

std::shared_ptr<const PgConnection::NoticeHandler> currentNoticeHandler()
{
    const std::lock_guard<std::mutex> guard(noticeLock);
    return noticeHandler;
}

// The receiver of one connection: its handler is the one set when it opened.
void receiveNotice(void *handler, const PGresult *res)
{
    const auto *receiver = static_cast<const PgConnection::NoticeHandler *>(handler);
    const QString text = libpqText(PQresultErrorMessage(res));
    if (!text.isEmpty()) {
        (*receiver)(text);
    }
}

[[noreturn]] void fail(const QString &where, const QString &why, const QString &sqlState = {})
{
    throw PgError(where + why, sqlState);
}

QString resultError(PGconn *conn, const PGresult *res)
{
    QString text = res ? libpqText(PQresultErrorMessage(res)) : QString();
    if (text.isEmpty()) {
        text = libpqText(PQerrorMessage(conn));
    }
    if (text.isEmpty() && res) {
        text = u"unexpected result status %1"_s.arg(QString::fromLatin1(PQresStatus(PQresultStatus(res))));
    }
    return text;
}

// The rows of a result as text cells; an empty pointer when there is no row.
std::shared_ptr<StructuredArray> toStructuredArray(const PGresult *res)
{
    const int rows = PQntuples(res);
    const int fields = PQnfields(res);
    if (rows == 0 || fields == 0) {
        return {};
    }

    QStringList columns;
    columns.reserve(fields);
    for (int column = 0; column < fields; ++column) {
        columns.append(QString::fromUtf8(PQfname(res, column)));
    }
    QList<std::optional<QString>> cells;
    cells.reserve(qsizetype(rows) * fields);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < fields; ++column) {
            if (PQgetisnull(res, row, column)) {
                cells.append(std::nullopt);
            } else {
                cells.append(QString::fromUtf8(PQgetvalue(res, row, column),
                                               PQgetlength(res, row, column)));
            }
        }
    }
    return std::make_shared<StructuredArray>(columns, std::move(cells));
}

int affectedRows(const PGresult *res)
{
    bool ok = false;
    const qlonglong rows = QByteArray(PQcmdTuples(const_cast<PGresult *>(res))).toLongLong(&ok);
    return ok ? int(std::min<qlonglong>(rows, std::numeric_limits<int>::max())) : 0;
}
} // namespace

struct PgConnection::Private {
    QByteArray database;
    QByteArray user;
    QByteArray password;
    QByteArray host;
    QByteArray port;
    QList<PgKeyword> keywords;
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn{nullptr, &PQfinish};
    // Kept for as long as the connection that calls it.
    std::shared_ptr<const PgConnection::NoticeHandler> notices;

    ~Private()
    {
        // Do not leave the clear password behind in freed memory.
        volatile char *p = password.data();
        for (qsizetype i = 0; i < password.size(); ++i) {
            p[i] = 0;
        }
    }

    bool connected() const
    {
        return conn && PQstatus(conn.get()) == CONNECTION_OK;
    }

    void requireOpen(const QString &where) const
    {
        if (!connected()) {
            fail(where, u"the connection is not open"_s);
        }
    }

    // A COPY started by a statement would leave the connection waiting for
    // data nobody sends: end it and drop whatever results follow.
    void abandonCopy(ExecStatusType status)
    {
        if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
            PQputCopyEnd(conn.get(), "COPY is not supported");
        }
        if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            char *buffer = nullptr;
            while (PQgetCopyData(conn.get(), &buffer, 0) > 0) {
                PQfreemem(buffer);
                buffer = nullptr;
            }
        }
        while (PGresult *rest = PQgetResult(conn.get())) {
            PQclear(rest);
        }
    }

    // The extended protocol runs exactly one statement: text put into a
    // statement can never stack a second one behind it.
    Result run(const QString &where, const QByteArray &sql, std::initializer_list<ExecStatusType> accepted,
               int paramCount = 0, const Oid *paramTypes = nullptr, const char *const *params = nullptr,
               int resultFormat = 0, const int *paramLengths = nullptr, const int *paramFormats = nullptr)
    {
        requireOpen(where);
        Result res{PQexecParams(conn.get(), sql.constData(), paramCount, paramTypes, params, paramLengths, paramFormats,
                                resultFormat),
                   &PQclear};
        const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            res.reset();
            abandonCopy(status);
            fail(where, u"COPY statements are not supported"_s);
        }
        if (std::find(accepted.begin(), accepted.end(), status) == accepted.end()) {
            const QString sqlState = res ? QString::fromLatin1(PQresultErrorField(res.get(), PG_DIAG_SQLSTATE)) : QString();
            fail(where, resultError(conn.get(), res.get()), sqlState);
        }
        return res;
    }

    // Cleanup path: nothing here may throw.
    void rollbackQuietly() noexcept
    {
        if (connected() && PQtransactionStatus(conn.get()) != PQTRANS_IDLE) {
            Result res{PQexec(conn.get(), "ROLLBACK"), &PQclear};
        }
    }

    /// The bytes read, or -1 when there is no such object.
    qint64 readLargeObject(const QString &where, Oid oid, unsigned long maxSize, const PgConnection::BlobSink &sink);
};

qint64 PgConnection::Private::readLargeObject(const QString &where, Oid oid, unsigned long maxSize,
                                             const PgConnection::BlobSink &sink)
{
    // One round trip for the usual attachment: the catalogue check and the
    // first slice come back together, and no row means no such object (a
    // missing object must not abort the caller's transaction, as lo_open
    // would). Bigger objects follow slice by slice, each handed on and
    // released before the next: only one slice is ever held. Results are
    // binary: the bytes as they are, no text encoding to undo.
    static constexpr std::array<Oid, 3> types{OidTypeOid, Int8TypeOid, Int4TypeOid};
    const QByteArray oidText = QByteArray::number(oid);
    const qint64 limit = maxSize > 0 ? qint64(std::min<unsigned long>(maxSize, std::numeric_limits<qint64>::max()))
                                     : std::numeric_limits<qint64>::max();
    qint64 offset = 0;
    for (;;) {
        const qint64 wanted = std::min<qint64>(BlobChunk, limit - offset);
        const QByteArray offsetText = QByteArray::number(offset);
        const QByteArray lengthText = QByteArray::number(wanted);
        const std::array<const char *, 3> params{oidText.constData(), offsetText.constData(), lengthText.constData()};
        const Result slice = run(where,
                                 offset == 0 ? "SELECT pg_catalog.lo_get(m.oid, $2, $3) "
                                               "FROM pg_catalog.pg_largeobject_metadata m WHERE m.oid = $1"
                                             : "SELECT pg_catalog.lo_get($1, $2, $3)",
                                 {PGRES_TUPLES_OK}, 3, types.data(), params.data(), 1);
        if (PQntuples(slice.get()) == 0) {
            return -1;
        }
        const int got = PQgetlength(slice.get(), 0, 0);
        if (got > 0) {
            sink(PQgetvalue(slice.get(), 0, 0), got);
        }
        offset += got;
        if (got < wanted || offset >= limit) {
            return offset;
        }
    }
}

namespace
{
// The clear text of a "C"-prefixed password.
QString unprefixedPassword(const QString &password)
{
    if (!password.startsWith(u'C')) {
        // Never quote the password: it may be a clear one with a typo.
        fail(u"PgConnection::PgConnection(unsigned long, const QString&, const QString&, const QString&, "
             "const QString&, unsigned short) -> "_s,
             u"unsupported password prefix (expected \"C\" followed by the clear password)"_s);
    }
    return password.mid(1);
}
} // namespace

PgConnection::PgConnection(unsigned long options, const QString &database, const QString &user,
                           const QString &password, const QString &host, unsigned short port)
    : PgConnection(PgConnectionSettings{database, user, unprefixedPassword(password), host, port, {}})
{
    Q_UNUSED(options) // reserved
}

PgConnection::PgConnection(const PgConnectionSettings &settings)
    : d(std::make_unique<Private>())
{
    d->database = settings.database.toUtf8();
    d->user = settings.user.toUtf8();
    d->password = settings.password.toUtf8();
    d->host = settings.host.toUtf8();
    if (settings.port != 0) {
        d->port = QByteArray::number(settings.port);
    }
    d->keywords = settings.keywords;
}

void PgConnection::setNoticeHandler(NoticeHandler handler)
{
    const std::lock_guard<std::mutex> guard(noticeLock);
    noticeHandler = handler ? std::make_shared<const NoticeHandler>(std::move(handler)) : nullptr;
}

PgConnection::~PgConnection()
{
    close();
}

void PgConnection::open()
{
    const QString where = u"void PgConnection::open() -> "_s;
    close();

    // Keyword/value pairs with expand_dbname 0: no argument is ever parsed
    // as connection parameters of its own.
    std::vector<const char *> keys;
    std::vector<const char *> values;
    const auto add = [&](const char *key, const char *value) {
        keys.push_back(key);
        values.push_back(value);
    };
    // First: libpq takes the last value of a keyword given twice, so the
    // fixed ones below always win.
    for (const PgKeyword &keyword : std::as_const(d->keywords)) {
        add(keyword.first.constData(), keyword.second.constData());
    }
    if (!d->host.isEmpty()) {
        add("host", d->host.constData());
    }
    if (!d->port.isEmpty()) {
        add("port", d->port.constData());
    }
    add("dbname", d->database.constData());
    add("user", d->user.constData());
    add("password", d->password.constData());
    // Everything we send and read is UTF-8; toSql relies on it as well.
    add("client_encoding", "UTF8");
    add("application_name", "quorlex");
    add("connect_timeout", "10");
    add(nullptr, nullptr);

    d->conn.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!d->conn) {
        fail(where, u"out of memory"_s);
    }
    if (PQstatus(d->conn.get()) != CONNECTION_OK) {
        const QString message = libpqText(PQerrorMessage(d->conn.get()));
        d->conn.reset();
        // Whether the server is there at all, for callers that wait for one
        // that restarts: the ping logs in as nobody and sends no password.
        QString state = QStringLiteral("08004"); // up, and it turned us down
        switch (PQpingParams(keys.data(), values.data(), 0)) {
        case PQPING_REJECT:
            state = QStringLiteral("57P03"); // starting up, shutting down, recovering
            break;
        case PQPING_NO_RESPONSE:
            state = QStringLiteral("08001"); // nobody answers
            break;
        default:
            break;
        }
        fail(where, message, state);
    }
    d->notices = currentNoticeHandler();
    if (d->notices) {
        PQsetNoticeReceiver(d->conn.get(), receiveNotice, const_cast<NoticeHandler *>(d->notices.get()));
    }
}

bool PgConnection::isOpen() const
{
    return d->connected();
}

PgSecurity PgConnection::security() const
{
    d->requireOpen(u"PgSecurity PgConnection::security() const -> "_s);
    PGconn *conn = d->conn.get();
    PgSecurity security;
    security.tls = PQsslInUse(conn) == 1;
    security.gssEncrypted = PQgssEncInUse(conn) == 1;
    security.passwordUsed = PQconnectionUsedPassword(conn) == 1;
    // libpq names a socket by its folder (or an abstract name after '@').
    const char *host = PQhost(conn);
    security.localSocket = host && (host[0] == '/' || host[0] == '@');
    if (security.tls) {
        security.protocol = QString::fromUtf8(PQsslAttribute(conn, "protocol"));
        security.cipher = QString::fromUtf8(PQsslAttribute(conn, "cipher"));
    }
    // The options as libpq applied them, the environment's included.
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options{PQconninfo(conn), &PQconninfoFree};
    for (const PQconninfoOption *option = options.get(); option && option->keyword; ++option) {
        if (qstrcmp(option->keyword, "sslmode") == 0 && option->val) {
            security.sslMode = QString::fromUtf8(option->val);
        }
    }
    // libpq ends the connection when a verify mode's check fails: a TLS
    // connection open in that mode has passed it.
    security.certificateVerified = security.tls
        && (security.sslMode == QLatin1String("verify-ca") || security.sslMode == QLatin1String("verify-full"));
    security.hostVerified = security.tls && security.sslMode == QLatin1String("verify-full");
    return security;
}

void PgConnection::close()
{
    if (!d->conn) {
        return;
    }
    d->rollbackQuietly();
    d->conn.reset();
}

int PgConnection::exec(const QString &sql)
{
    const Result res = d->run(u"int PgConnection::exec(const QString&) -> "_s, sql.toUtf8(),
                              {PGRES_COMMAND_OK, PGRES_TUPLES_OK});
    return affectedRows(res.get());
}

std::shared_ptr<StructuredArray> PgConnection::readSql(const QString &sql)
{
    const Result res = d->run(u"std::shared_ptr<StructuredArray> PgConnection::readSql(const QString&) -> "_s,
                              sql.toUtf8(), {PGRES_TUPLES_OK, PGRES_COMMAND_OK});
    return toStructuredArray(res.get());
}

namespace
{
// Text-format values for PQexecParams: UTF-8, NUL characters dropped, null for NULL.
struct BoundValues {
    std::vector<QByteArray> storage;
    std::vector<const char *> pointers;

    explicit BoundValues(const PgParameters &parameters)
    {
        storage.reserve(size_t(parameters.size()));
        pointers.reserve(size_t(parameters.size()));
        for (const std::optional<QString> &parameter : parameters) {
            if (!parameter) {
                storage.emplace_back();
                pointers.push_back(nullptr);
                continue;
            }
            add(parameter->toUtf8());
        }
    }

    // Values already in UTF-8 are taken over, not copied.
    explicit BoundValues(PgUtf8Parameters &&parameters)
    {
        storage.reserve(size_t(parameters.size()));
        pointers.reserve(size_t(parameters.size()));
        for (std::optional<QByteArray> &parameter : parameters) {
            if (!parameter) {
                storage.emplace_back();
                pointers.push_back(nullptr);
                continue;
            }
            add(std::move(*parameter));
            parameter.reset();
        }
    }

    void add(QByteArray value)
    {
        value.removeIf([](char c) {
            return c == '\0';
        });
        storage.push_back(std::move(value));
        pointers.push_back(storage.back().constData());
    }

    int count() const
    {
        return int(pointers.size());
    }
};
} // namespace

std::shared_ptr<StructuredArray> PgConnection::readSql(const QString &sql, const PgParameters &parameters)
{
    const BoundValues values(parameters);
    const Result res =
        d->run(u"std::shared_ptr<StructuredArray> PgConnection::readSql(const QString&, const PgParameters&) -> "_s,
               sql.toUtf8(), {PGRES_TUPLES_OK, PGRES_COMMAND_OK}, values.count(), nullptr, values.pointers.data());
    return toStructuredArray(res.get());
}

int PgConnection::writeSQL(const QString &sql, const PgParameters &parameters)
{
    const BoundValues values(parameters);
    const Result res = d->run(u"int PgConnection::writeSQL(const QString&, const PgParameters&) -> "_s, sql.toUtf8(),
                              {PGRES_COMMAND_OK, PGRES_TUPLES_OK}, values.count(), nullptr, values.pointers.data());
    return affectedRows(res.get());
}

int PgConnection::writeSQL(const QString &sql, PgUtf8Parameters &&parameters)
{
    const BoundValues values(std::move(parameters));
    const Result res = d->run(u"int PgConnection::writeSQL(const QString&, PgUtf8Parameters&&) -> "_s, sql.toUtf8(),
                              {PGRES_COMMAND_OK, PGRES_TUPLES_OK}, values.count(), nullptr, values.pointers.data());
    return affectedRows(res.get());
}

int PgConnection::writeSQL(const QString &sql)
{
    const Result res = d->run(u"int PgConnection::writeSQL(const QString&) -> "_s, sql.toUtf8(),
                              {PGRES_COMMAND_OK, PGRES_TUPLES_OK});
    return affectedRows(res.get());
}

std::shared_ptr<QByteArray> PgConnection::readBlob(long oid, unsigned long maxSize)
{
    const QString where = u"std::shared_ptr<QByteArray> PgConnection::readBlob(long=%1, unsigned long) -> "_s.arg(oid);
    QByteArray content;
    const qint64 read = readBlob(where, oid, maxSize, [&](const char *data, qsizetype size) {
        if (content.size() > std::numeric_limits<qsizetype>::max() / 2 - size) {
            fail(where, u"the large object is too big to be read into memory"_s);
        }
        content.append(data, size);
    });
    if (read < 0) {
        return {};
    }
    return std::make_shared<QByteArray>(std::move(content));
}

qint64 PgConnection::readBlob(long oid, unsigned long maxSize, const BlobSink &sink)
{
    return readBlob(u"qint64 PgConnection::readBlob(long=%1, unsigned long, const BlobSink&) -> "_s.arg(oid), oid, maxSize,
                    sink);
}

qint64 PgConnection::readBlob(const QString &where, long oid, unsigned long maxSize, const BlobSink &sink)
{
    // 0 is InvalidOid: no object can carry it.
    if (oid <= 0 || static_cast<unsigned long>(oid) > std::numeric_limits<Oid>::max()) {
        return -1;
    }
    d->requireOpen(where);

    // Large objects are read slice by slice inside one transaction, so that
    // every slice comes from the same version. A read of one slice at most is
    // one statement, a transaction of its own already.
    const bool oneSlice = maxSize > 0 && maxSize <= static_cast<unsigned long>(BlobChunk);
    const bool ownTransaction = !inTransaction() && !oneSlice;
    if (ownTransaction) {
        d->run(where, "BEGIN READ ONLY", {PGRES_COMMAND_OK});
    }
    try {
        const qint64 read = d->readLargeObject(where, Oid(oid), maxSize, sink);
        if (ownTransaction) {
            d->run(where, "COMMIT", {PGRES_COMMAND_OK});
        }
        return read;
    } catch (...) {
        if (ownTransaction) {
            d->rollbackQuietly();
        }
        throw;
    }
}

long PgConnection::writeBlob(const char *data, qsizetype size)
{
    const QString where = u"long PgConnection::writeBlob(const char*, qsizetype=%1) -> "_s.arg(size);
    if (size < 0 || (size > 0 && !data)) {
        fail(where, u"no bytes to write"_s);
    }
    // The bytes go as they are, in binary; a null pointer would be SQL NULL.
    const char *const bytes = size > 0 ? data : "";
    const qsizetype first = std::min<qsizetype>(BlobChunk, size);
    static constexpr Oid firstType = ByteaTypeOid;
    static constexpr int binary = 1;
    const int firstLength = int(first);
    const Result made = d->run(where, "SELECT pg_catalog.lo_from_bytea(0, $1)", {PGRES_TUPLES_OK}, 1, &firstType,
                               &bytes, 0, &firstLength, &binary);
    bool converted = false;
    const long oid = PQntuples(made.get()) == 1 ? QByteArray(PQgetvalue(made.get(), 0, 0)).toLong(&converted) : 0;
    if (!converted || oid <= 0) {
        fail(where, u"no large object was made"_s);
    }

    // Each next slice is put behind the last.
    static constexpr std::array<Oid, 3> types{OidTypeOid, Int8TypeOid, ByteaTypeOid};
    static constexpr std::array<int, 3> formats{0, 0, 1};
    const QByteArray oidText = QByteArray::number(qint64(oid));
    for (qsizetype offset = first; offset < size;) {
        const qsizetype slice = std::min<qsizetype>(BlobChunk, size - offset);
        const QByteArray offsetText = QByteArray::number(offset);
        const std::array<const char *, 3> params{oidText.constData(), offsetText.constData(), data + offset};
        const std::array<int, 3> lengths{0, 0, int(slice)};
        d->run(where, "SELECT pg_catalog.lo_put($1, $2, $3)", {PGRES_TUPLES_OK}, 3, types.data(), params.data(), 0,
               lengths.data(), formats.data());
        offset += slice;
    }
    return oid;
}

void PgConnection::startTransaction(SqlEnums::transactionMode mode)
{
    startTransaction(mode, {});
}

void PgConnection::startTransaction(SqlEnums::transactionMode mode,
                                    const QList<std::pair<QByteArray, QByteArray>> &settings)
{
    const QString where = u"void PgConnection::startTransaction(SqlEnums::transactionMode=%1) -> "_s.arg(int(mode));
    static const std::array<const char *, 4> begin{
        "BEGIN",
        "BEGIN ISOLATION LEVEL READ COMMITTED",
        "BEGIN ISOLATION LEVEL REPEATABLE READ",
        "BEGIN ISOLATION LEVEL SERIALIZABLE",
    };
    if (int(mode) < 0 || size_t(mode) >= begin.size()) {
        fail(where, u"unknown transaction mode"_s);
    }
    d->requireOpen(where);
    // PostgreSQL only warns about a nested BEGIN; the caller would believe
    // in a unit of work that does not exist.
    if (inTransaction()) {
        fail(where, u"a transaction is already open"_s);
    }
    if (settings.isEmpty()) {
        d->run(where, begin[size_t(mode)], {PGRES_COMMAND_OK});
        return;
    }
    // Several statements go in one simple query only here, made of
    // checked words alone: nothing in it can be anything but a setting.
    const auto word = [](const QByteArray &text, bool value) {
        return !text.isEmpty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [value](char c) {
            return (c >= 'a' && c <= 'z') || c == '_' || (value && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')));
        });
    };
    QByteArray sql = begin[size_t(mode)];
    for (const auto &[name, value] : settings) {
        if (!word(name, false) || !word(value, true)) {
            fail(where, u"a setting that is not a plain name and value"_s);
        }
        sql += "; SET LOCAL " + name + " = '" + value + "'";
    }
    Result res{PQexec(d->conn.get(), sql.constData()), &PQclear};
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK) {
        const QString sqlState = res ? QString::fromLatin1(PQresultErrorField(res.get(), PG_DIAG_SQLSTATE)) : QString();
        const QString why = resultError(d->conn.get(), res.get());
        d->rollbackQuietly();
        fail(where, why, sqlState);
    }
}

bool PgConnection::inTransaction() const
{
    if (!d->conn) {
        return false;
    }
    switch (PQtransactionStatus(d->conn.get())) {
    case PQTRANS_ACTIVE:
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
        return true;
    default:
        return false;
    }
}

void PgConnection::commit()
{
    const QString where = u"void PgConnection::commit() -> "_s;
    d->requireOpen(where);
    if (!inTransaction()) {
        fail(where, u"no transaction is open"_s);
    }
    const bool aborted = PQtransactionStatus(d->conn.get()) == PQTRANS_INERROR;
    const Result res = d->run(where, "COMMIT", {PGRES_COMMAND_OK});
    // COMMIT of a failed transaction succeeds as a ROLLBACK: that is no commit.
    if (aborted || qstrcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
        fail(where, u"the transaction was rolled back because a statement in it had failed"_s);
    }
}

void PgConnection::rollback()
{
    if (!inTransaction()) {
        return;
    }
    d->run(u"void PgConnection::rollback() -> "_s, "ROLLBACK", {PGRES_COMMAND_OK});
}

PgTransaction::PgTransaction(PgConnection &connection, SqlEnums::transactionMode mode)
    : m_connection(connection)
{
    m_connection.startTransaction(mode);
}

PgTransaction::PgTransaction(PgConnection &connection, SqlEnums::transactionMode mode,
                             const QList<std::pair<QByteArray, QByteArray>> &settings)
    : m_connection(connection)
{
    m_connection.startTransaction(mode, settings);
}

PgTransaction::~PgTransaction()
{
    if (!m_open) {
        return;
    }
    try {
        m_connection.rollback();
    } catch (...) {
        // Already on the way out of a failure; the connection may be what failed.
    }
}

void PgTransaction::commit()
{
    m_open = false;
    m_connection.commit();
}

PgToSqlType *PgToSqlType::getInstance()
{
    static PgToSqlType instance;
    return &instance;
}

QString PgToSqlType::toSql(const QString &text) const
{
    // PQescapeLiteral needs a connection, which this singleton has not. An
    // E'' literal treats backslash as an escape whatever
    // standard_conforming_strings says, so doubling backslashes and quotes
    // is all it takes; every connection is forced to UTF-8, where no
    // multibyte character can hide a quote or a backslash.
    QString literal;
    literal.reserve(text.size() + text.size() / 16 + 3);
    literal += u"E'"_s;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case 0:
            break; // PostgreSQL text cannot hold NUL
        case u'\\':
            literal += u"\\\\"_s;
            break;
        case u'\'':
            literal += u"''"_s;
            break;
        default:
            literal += c;
        }
    }
    if (literal.size() == 2) {
        return u"''"_s;
    }
    literal += u'\'';
    return literal;
}

QString PgToSqlType::toSql(long long value) const
{
    return QString::number(value);
}
