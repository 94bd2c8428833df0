// SPDX-License-Identifier: GPL-3.0-or-later

#include "PartStore.h"

#include "AttachmentClaim.h"
#include "Exception.h"
#include "Messages.h"
#include "QuorlexConfig.h"
#include "Selection.h"

#include <StoredNotices.h>
#include <pgsql/StructuredArray.h>

#include <QHash>
#include <QStringEncoder>

#include <chrono>
#include <thread>

using namespace Qt::StringLiterals;

namespace
{
// A stored text longer than this goes to the server in slices, staged in a
// large object: as a statement's parameter, libpq would hold a whole second
// copy of it while sending it.
constexpr qsizetype stagedTextBytes = 1024 * 1024;

// The parts still as read under the claim: by c_id and row version. A row
// that was rewritten (its content changed in place, or it is another part
// that took over the expunged object's oid) has another version or c_id.
const QString asRead = QStringLiteral(
    " AND (c_id, xmin::text) IN (SELECT u.part, u.version FROM "
    "ROWS FROM (pg_catalog.unnest($3::int8[]), pg_catalog.unnest($4::text[])) AS u(part, version))");

QString stillWithoutText(bool forceAll)
{
    return forceAll ? QString() : QStringLiteral(" AND c_text IS NULL");
}

// Sets the text of a content's parts. Without "forceAll", a text stored
// meanwhile by someone else stays.
QString updateStatement(bool forceAll)
{
    return QStringLiteral("UPDATE t_part SET c_text=$1 WHERE c_content=$2") + stillWithoutText(forceAll);
}

// The same from the UTF-8 bytes of large object $1, which the server turns
// into text as it does a parameter: checked, and converted to its encoding.
QString stagedUpdateStatement(bool forceAll)
{
    return QStringLiteral("UPDATE t_part SET c_text=pg_catalog.convert_from(pg_catalog.lo_get($1::pg_catalog.oid), "
                          "'UTF8') WHERE c_content=$2")
        + stillWithoutText(forceAll);
}

// Arrays as the server reads them: {1,2,3}. Versions are xids, digits only.
template<typename Item, typename Text>
QByteArray arrayOf(const QList<Item> &items, Text text)
{
    QByteArray array("{");
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) {
            array += ',';
        }
        array += text(items.at(i));
    }
    return array + '}';
}

// What the database encoding named by PostgreSQL is called by Qt's converters.
QByteArray converterName(const QString &serverEncoding)
{
    const QString name = serverEncoding.toUpper();
    static const QHash<QString, QByteArray> names{
        {QStringLiteral("LATIN1"), "ISO-8859-1"},  {QStringLiteral("LATIN2"), "ISO-8859-2"},
        {QStringLiteral("LATIN3"), "ISO-8859-3"},  {QStringLiteral("LATIN4"), "ISO-8859-4"},
        {QStringLiteral("LATIN5"), "ISO-8859-9"},  {QStringLiteral("LATIN6"), "ISO-8859-10"},
        {QStringLiteral("LATIN7"), "ISO-8859-13"}, {QStringLiteral("LATIN8"), "ISO-8859-14"},
        {QStringLiteral("LATIN9"), "ISO-8859-15"}, {QStringLiteral("LATIN10"), "ISO-8859-16"},
        {QStringLiteral("KOI8R"), "KOI8-R"},       {QStringLiteral("KOI8U"), "KOI8-U"},
        {QStringLiteral("EUC_JP"), "EUC-JP"},      {QStringLiteral("EUC_KR"), "EUC-KR"},
        {QStringLiteral("EUC_CN"), "GB2312"},      {QStringLiteral("SJIS"), "Shift_JIS"},
        {QStringLiteral("BIG5"), "Big5"},          {QStringLiteral("GBK"), "GBK"},
        {QStringLiteral("GB18030"), "GB18030"},
    };
    if (name.startsWith(QLatin1String("WIN"))) {
        return "windows-" + name.mid(3).toLatin1();
    }
    if (name.startsWith(QLatin1String("ISO_8859_"))) {
        return "ISO-8859-" + name.mid(9).toLatin1();
    }
    return names.value(name);
}

// The text with every character that @p serverEncoding cannot hold as "?"
// (and no NUL, which no PostgreSQL text can hold). A character is held when
// it comes back unchanged from the encoding; an encoding Qt does not know
// keeps ASCII only.
QString storable(const QString &text, const QString &serverEncoding)
{
    const QByteArray name = converterName(serverEncoding);
    const auto roundTrip = [&name](QStringView piece) {
        QStringEncoder encoder(name.constData(), QStringConverter::Flag::Stateless);
        QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
        if (!encoder.isValid() || !decoder.isValid()) {
            return QString();
        }
        const QByteArray encoded = encoder.encode(piece);
        return QString(decoder.decode(encoded));
    };
    if (!text.contains(QChar(0)) && roundTrip(text) == text) {
        return text;
    }
    QString result;
    result.reserve(text.size());
    for (const char32_t c : QStringView(text).toUcs4()) {
        const QString one = QString::fromUcs4(&c, 1);
        const bool held = c != 0 && (c < 0x80 || roundTrip(one) == one);
        result += held ? one : QStringLiteral("?");
    }
    return result;
}

// Refusals that no later pass would change: a character the database
// encoding cannot hold, an invalid one, a size beyond the server's limits.
bool refusedForGood(const QString &state)
{
    return state == QLatin1String("22P05") || state == QLatin1String("22021") || state == QLatin1String("54000");
}

// A deadlock, or a row lock the mail server held past the lock timeout: the
// same statement a moment later usually goes through.
bool worthRetrying(const QString &state)
{
    return state == QLatin1String("40P01") || state == QLatin1String("55P03");
}

// Local to each transaction: they hold whatever session the transaction
// runs in, also behind a pooler that hands one out per transaction.
QList<std::pair<QByteArray, QByteArray>> transactionLimits()
{
    return {{"lock_timeout", QuorlexConfig::lockTimeout}, {"statement_timeout", QuorlexConfig::statementTimeout}};
}
} // namespace

PartStore::PartStore(PgConnection &connection)
    : m_connection(connection)
{
}

QString PartStore::selection(bool forceAll)
{
    return attachmentSelection(forceAll);
}

std::shared_ptr<StructuredArray> PartStore::attachments(bool forceAll)
{
    return m_connection.readSql(selection(forceAll));
}

QHash<long, qint64> PartStore::objectSizes(const QStringList &objects)
{
    // The size as a descriptor sees the end; a missing object has no row, so
    // it cannot abort the transaction as lo_open would.
    const std::shared_ptr<StructuredArray> rows = m_connection.readSql(
        QStringLiteral("SELECT m.oid, pg_catalog.lo_lseek64(pg_catalog.lo_open(m.oid, 262144), 0, 2) "
                       "FROM pg_catalog.pg_largeobject_metadata m WHERE m.oid = ANY ($1::pg_catalog.oid[])"),
        {QLatin1Char('{') + objects.join(QLatin1Char(',')) + QLatin1Char('}')});
    QHash<long, qint64> sizes;
    for (int row = 0; rows && row < rows->rowSize(); ++row) {
        bool objectRead = false;
        bool sizeRead = false;
        const long object = rows->at(0, row)->toLong(&objectRead, 10);
        const qint64 size = rows->at(1, row)->toStr(-1).toLongLong(&sizeRead);
        if (objectRead && sizeRead) {
            sizes.insert(object, size);
        }
    }
    return sizes;
}

qint64 PartStore::objectSize(long identifier)
{
    return objectSizes({QString::number(identifier)}).value(identifier, -1);
}

PartStore::PartVersions PartStore::awaitingParts(long identifier, const QList<qint64> &parts, bool forceAll)
{
    // By primary key: cheap whatever the indexes. No parts named: every one of the content.
    const QByteArray ids = arrayOf(parts, [](qint64 part) {
        return QByteArray::number(part);
    });
    const QString which = parts.isEmpty() ? QStringLiteral("$1::int8[] IS NOT NULL") : QStringLiteral("c_id = ANY ($1::int8[])");
    const std::shared_ptr<StructuredArray> rows =
        m_connection.readSql(QStringLiteral("SELECT c_id, xmin::text FROM t_part WHERE ") + which
                                 + QStringLiteral(" AND c_content=$2") + stillWithoutText(forceAll),
                             {QString::fromLatin1(ids), QString::number(identifier)});
    PartVersions versions;
    for (int row = 0; rows && row < rows->rowSize(); ++row) {
        bool read = false;
        const qint64 part = rows->at(0, row)->toStr(-1).toLongLong(&read);
        if (read) {
            versions.append({part, rows->at(1, row)->toStr(-1)});
        }
    }
    return versions;
}

PartStore::Claimed PartStore::claimContent(long identifier, const QList<qint64> &parts, bool forceAll, bool evenWhenDone)
{
    const QString space = QString::number(AttachmentClaim::keySpace);
    const QString key = QString::number(AttachmentClaim::objectKey(identifier));
    const QString object = QString::number(identifier);
    const QByteArray ids = arrayOf(parts, [](qint64 part) {
        return QByteArray::number(part);
    });
    const QString which = parts.isEmpty() ? QStringLiteral("$3::int8[] IS NOT NULL") : QStringLiteral("c_id = ANY ($3::int8[])");
    // A content whose parts all have their text is not claimed at all: it
    // costs no release. The claim first, then the rest only once it is
    // held. The statement's snapshot is older than the claim: the row locks
    // make it read the parts as the claim's last holder left them,
    // committed or not.
    std::shared_ptr<StructuredArray> rows;
    for (int attempt = 1;; ++attempt) {
        try {
            rows = m_connection.readSql(
                QStringLiteral("WITH claim AS MATERIALIZED (SELECT CASE WHEN $6::bool OR EXISTS (SELECT FROM t_part WHERE ")
                    + which + QStringLiteral(" AND c_content=$4") + stillWithoutText(forceAll)
                    + QStringLiteral(") THEN pg_catalog.pg_try_advisory_lock($1::int4, $2::int4) ELSE false END AS held) "
                                     "SELECT claim.held, "
                               "(SELECT pg_catalog.string_agg(v.c_id::text || ':' || v.version, ',') FROM "
                               "(SELECT c_id, xmin::text AS version FROM t_part WHERE claim.held AND ")
                    + which + QStringLiteral(" AND c_content=$4") + stillWithoutText(forceAll)
                    + QStringLiteral(" FOR SHARE) v), "
                                     "(SELECT pg_catalog.lo_lseek64(pg_catalog.lo_open(m.oid, 262144), 0, 2) "
                                     "FROM pg_catalog.pg_largeobject_metadata m WHERE claim.held AND m.oid = $5::pg_catalog.oid) "
                                     "FROM claim"),
                {space, key, QString::fromLatin1(ids), object, object, evenWhenDone ? u"t"_s : u"f"_s});
            break;
        } catch (PgError &e) {
            // Session locks outlive the failed statement: one it took goes now,
            // and only if it is held, so that nothing warns of a lock not held.
            if (m_connection.isOpen()) {
                try {
                    m_connection.readSql(QStringLiteral("SELECT pg_catalog.pg_advisory_unlock($1::int4, $2::int4) "
                                                        "FROM pg_catalog.pg_locks WHERE locktype = 'advisory' "
                                                        "AND pid = pg_catalog.pg_backend_pid() AND classid = $3::pg_catalog.oid "
                                                        "AND objid = $4::pg_catalog.oid AND objsubid = 2"),
                                         {space, key, space, object});
                } catch (Exception &) {
                    // The session is going; its claims go with it.
                }
            }
            if (isReadOnlyRefusal(e.sqlState())) {
                throw ReadOnly();
            }
            // A part's row the mail server holds: tried again as a store is.
            if (!worthRetrying(e.sqlState()) || attempt >= storeAttempts || !m_connection.isOpen()) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt * attempt));
        }
    }
    Claimed claimed;
    claimed.held = rows && rows->rowSize() > 0 && rows->at(0, 0)->toStr(-1) == QLatin1String("t");
    if (!claimed.held) {
        return claimed;
    }
    // "c_id:xmin,...": both digits only.
    const QString listed = rows->at(1, 0)->isNull() ? QString() : rows->at(1, 0)->toStr(-1);
    for (const QString &item : listed.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qsizetype colon = item.indexOf(QLatin1Char(':'));
        bool read = false;
        const qint64 part = item.left(colon).toLongLong(&read);
        if (colon > 0 && read) {
            claimed.versions.append({part, item.mid(colon + 1)});
        }
    }
    bool sizeRead = false;
    const qint64 size = rows->at(2, 0)->isNull() ? -1 : rows->at(2, 0)->toStr(-1).toLongLong(&sizeRead);
    claimed.size = sizeRead ? size : -1;
    return claimed;
}

bool PartStore::readContent(long identifier, quint64 maxSize, const ContentSink &sink, qint64 knownSize)
{
    if (knownSize >= 0 && knownSize <= PgConnection::blobSlice && maxSize > 0) {
        // One slice: one statement, consistent on its own. An object rewritten
        // in place since its size was read is read up to one slice, as one
        // above the cap is read up to the cap.
        return m_connection.readBlob(identifier, std::min<quint64>(maxSize, PgConnection::blobSlice), sink) >= 0;
    }
    PgTransaction transaction(m_connection, SqlEnums::ReadCommitted, transactionLimits());
    if (m_connection.readBlob(identifier, maxSize, sink) < 0) {
        return false;
    }
    transaction.commit();
    return true;
}

bool PartStore::isReadOnlyRefusal(const QString &sqlState)
{
    // 25006: read_only_sql_transaction, what a standby or a server set to
    // default_transaction_read_only answers every write with.
    return sqlState == QLatin1String("25006");
}

void PartStore::storeOnce(const QByteArray &text, const QByteArray &content, const PartVersions &versions,
                          bool forceAll)
{
    const QByteArray parts = arrayOf(versions, [](const PartVersion &v) {
        return QByteArray::number(v.part);
    });
    const QByteArray rowVersions = arrayOf(versions, [](const PartVersion &v) {
        return v.version.toLatin1();
    });
    if (text.size() <= stagedTextBytes) {
        // One statement, a transaction of its own under the session's
        // timeouts: a refusal leaves nothing behind to undo.
        m_connection.writeSQL(updateStatement(forceAll) + asRead, PgUtf8Parameters{text, content, parts, rowVersions});
        return;
    }
    // The staged object goes with the transaction, stored or refused.
    PgTransaction transaction(m_connection, SqlEnums::ReadCommitted, transactionLimits());
    // Without NUL, as a parameter goes (no text can hold one); a copy is
    // made only when there is one to take out.
    QByteArray bytes = text;
    bytes.removeIf([](char c) {
        return c == '\0';
    });
    const long staged = m_connection.writeBlob(bytes.constData(), bytes.size());
    bytes = QByteArray();
    const QByteArray object = QByteArray::number(qint64(staged));
    m_connection.writeSQL(stagedUpdateStatement(forceAll) + asRead, PgUtf8Parameters{object, content, parts, rowVersions});
    m_connection.writeSQL(QStringLiteral("SELECT pg_catalog.lo_unlink($1::pg_catalog.oid)"), PgUtf8Parameters{object});
    transaction.commit();
}

void PartStore::storeText(long identifier, const QByteArray &text, const PartVersions &versions, bool forceAll)
{
    if (versions.isEmpty()) {
        return; // nothing left as it was read
    }
    const QByteArray content = QByteArray::number(qint64(identifier));
    const auto once = [&]() {
        // Each try is whole on its own: a refused one changed nothing.
        const auto attempt = [&](const QByteArray &candidate) {
            try {
                storeOnce(candidate, content, versions, forceAll);
                return QString();
            } catch (PgError &e) {
                const QString state = e.sqlState();
                if (isReadOnlyRefusal(state)) {
                    throw ReadOnly();
                }
                if (!refusedForGood(state)) {
                    throw;
                }
                return state;
            }
        };

        QString state = attempt(text);
        if (state.isEmpty()) {
            return;
        }
        if (state != QLatin1String("54000")) {
            const std::shared_ptr<StructuredArray> encoding = m_connection.readSql(QStringLiteral("SHOW server_encoding"));
            const QString name = encoding && encoding->rowSize() > 0 ? encoding->at(0, 0)->toStr(-1) : QString();
            QuorlexConfig::traceErr(message("TextNotStorable"), 2, {QString::number(identifier), state});
            state = attempt(storable(QString::fromUtf8(text), name).toUtf8());
            if (state.isEmpty()) {
                return;
            }
        }
        const QString replacement = StoredNotices::refusedByDatabase(state);
        QuorlexConfig::traceErr(message("TextNotStored"), 3, {QString::number(identifier), state, replacement});
        storeOnce(replacement.toUtf8(), content, versions, forceAll);
    };

    for (int attempt = 1;; ++attempt) {
        try {
            once();
            return;
        } catch (PgError &e) {
            if (!worthRetrying(e.sqlState()) || attempt >= storeAttempts || !m_connection.isOpen()) {
                throw;
            }
            // Whoever holds the row is likely to finish soon; a pause that
            // grows keeps two retrying sides from meeting again at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt * attempt));
        }
    }
}

int PartStore::updatePartText(long identifier, const QString &text, bool forceAll)
{
    return m_connection.writeSQL(updateStatement(forceAll), {text, QString::number(identifier)});
}

PartStore::SessionCheck PartStore::checkSession(const std::function<std::unique_ptr<PgConnection>()> &openProbe)
{
    SessionCheck check;
    const auto backend = [](PgConnection &connection, const QString &sql) {
        const std::shared_ptr<StructuredArray> rows = connection.readSql(sql);
        return rows && rows->rowSize() > 0 ? rows->at(0, 0)->toStr(-1) : QString();
    };
    const std::shared_ptr<StructuredArray> first = m_connection.readSql(
        QStringLiteral("SELECT pg_catalog.pg_backend_pid(), pg_catalog.current_setting('transaction_read_only')"));
    const QString pid = first && first->rowSize() > 0 ? first->at(0, 0)->toStr(-1) : QString();
    check.readOnly = first && first->rowSize() > 0 && first->at(1, 0)->toStr(-1) == QLatin1String("on");

    // A session of our own keeps its server process while it lasts: another
    // client never sees it, and our own never changes between transactions.
    // A pooler that shares sessions hands the server process just released
    // to the next client, and ours another one when that one is busy.
    std::unique_ptr<PgConnection> probe;
    try {
        probe = openProbe();
    } catch (PgError &) {
        // No room for one more (a connection limit): nothing to compare
        // with. A shared session still shows when a claim is released.
        return check;
    }
    std::unique_ptr<PgTransaction> busy;
    try {
        busy = std::make_unique<PgTransaction>(*probe, SqlEnums::ReadCommitted);
    } catch (PgError &) {
        // A connection that just opened and cannot begin a transaction: a
        // pooler that hands out server sessions per statement (it ends the
        // client's connection as it refuses).
        check.ownSession = false;
        return check;
    }
    const QString probePid = backend(*probe, QStringLiteral("SELECT pg_catalog.pg_backend_pid()"));
    if (pid.isEmpty() || probePid == pid) {
        // Ours, handed to another client: asked again now, ours would wait
        // for that client's transaction to end.
        check.ownSession = false;
        return check;
    }
    const QString again = backend(m_connection, QStringLiteral("SELECT pg_catalog.pg_backend_pid()"));
    check.ownSession = again == pid;
    return check;
}
