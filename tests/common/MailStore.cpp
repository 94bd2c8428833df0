// SPDX-License-Identifier: GPL-3.0-or-later

#include "MailStore.h"

#include "PgServer.h"

// Turns each operation on the mail store into one SQL statement, runs it through PgServer's psql
// and parses the printed output. Text travels as hex in both directions, so quoting and line
// breaks cannot disturb either side. Every statement goes through run(), which records the
// server's message for errorString(). addPart() first stores the content as a large object, then
// passes its number to addPartWithContent().
QString sqlText(const QString &text)
{
    // Hex keeps quotes, backslashes and control characters out of the SQL text.
    return QStringLiteral("convert_from(decode('%1','hex'),'UTF8')")
        .arg(QString::fromLatin1(text.toUtf8().toHex()));
}

MailStore::MailStore(PgServer &server, const QString &database)
    : m_server(server)
    , m_database(database)
{
}

bool MailStore::run(const QString &sql, QString *output)
{
    if (!m_server.psql(sql, m_database, output)) {
        // Written only on failure and not cleared on success, so errorString() gives the latest
        // failure.
        m_error = m_server.errorString();
        return false;
    }
    return true;
}

qint64 MailStore::addPart(const QString &fileName, const QByteArray &content, const QStringList &headers)
{
    const quint32 oid = m_server.importLargeObject(m_database, content);
    // Zero is never a valid object number in PostgreSQL, so it can signal failure.
    if (oid == 0) {
        m_error = m_server.errorString();
        return -1;
    }
    return addPartWithContent(fileName, qint64(oid), headers);
}

qint64 MailStore::addPartWithContent(const QString &fileName, const std::optional<qint64> &content,
                                     const QStringList &headers)
{
    // One statement inserts everything, so a failure leaves no part without its headers.
    QString sql = QStringLiteral("WITH part AS (INSERT INTO t_part (c_content, c_filename) VALUES (%1, %2) "
                                 "RETURNING c_id)")
                      .arg(content ? QString::number(*content) : QStringLiteral("NULL"), sqlText(fileName));
    for (int i = 0; i < headers.size(); ++i) {
        // Header 0 adds the steps h0 and l0, header 1 adds h1 and l1. The links take their ids
        // from the RETURNING results, because rows inserted by a statement are not yet visible in
        // its tables.
        sql += QStringLiteral(", h%1 AS (INSERT INTO t_header (c_value) VALUES (%2) RETURNING c_id)"
                              ", l%1 AS (INSERT INTO r_part_header (c_part, c_header) "
                              "SELECT part.c_id, h%1.c_id FROM part, h%1)")
                   .arg(QString::number(i), sqlText(headers.at(i)));
    }
    sql += QStringLiteral(" SELECT c_id FROM part");
    QString output;
    if (!run(sql, &output)) {
        return -1;
    }
    bool ok = false;
    const qint64 id = output.trimmed().toLongLong(&ok);
    return ok ? id : -1;
}

qint64 MailStore::contentOf(qint64 part)
{
    QString output;
    if (!run(QStringLiteral("SELECT c_content FROM t_part WHERE c_id = %1").arg(part), &output)) {
        return -1;
    }
    bool ok = false;
    const qint64 content = output.trimmed().toLongLong(&ok);
    // A missing part or a NULL content prints no number and so gives -1 as well.
    return ok ? content : -1;
}

std::optional<QString> MailStore::text(qint64 part, bool *ok)
{
    QString output;
    // The leading T separates three cases: "NULL" for no text, a bare "T" for an empty text, and
    // no output for a missing part. "hi" comes back as "T6869".
    const bool ran = run(QStringLiteral("SELECT CASE WHEN c_text IS NULL THEN 'NULL' "
                                        "ELSE 'T' || encode(convert_to(c_text, 'UTF8'), 'hex') END "
                                        "FROM t_part WHERE c_id = %1")
                             .arg(part),
                         &output);
    output = output.trimmed();
    if (ok) {
        *ok = ran && !output.isEmpty();
    }
    if (!ran || !output.startsWith(QLatin1Char('T'))) {
        return std::nullopt;
    }
    return QString::fromUtf8(QByteArray::fromHex(output.mid(1).toLatin1()));
}

bool MailStore::setText(qint64 part, const std::optional<QString> &text)
{
    return run(QStringLiteral("UPDATE t_part SET c_text = %1 WHERE c_id = %2")
                   .arg(text ? sqlText(*text) : QStringLiteral("NULL"), QString::number(part)));
}

bool MailStore::clear()
{
    // The three tables are named together because TRUNCATE refuses a table that others outside the
    // list refer to by foreign key.
    return run(QStringLiteral("TRUNCATE r_part_header, t_header, t_part"));
}

QString MailStore::errorString() const
{
    return m_error;
}
