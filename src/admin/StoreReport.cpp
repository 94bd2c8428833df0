// SPDX-License-Identifier: GPL-3.0-or-later
#include "StoreReport.h"

#include "Selection.h"

#include <StoredNotices.h>
#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>

#include <QHash>
#include <QMimeDatabase>

#include <algorithm>

namespace StoreReport
{
namespace
{
// Every notice is far shorter: a longer text is only looked at through its last characters.
constexpr int noticeSpan = 4096;
// Most present types a report lists.
constexpr int listedTypes = 10;

// The extension of a file name, as the service keeps it for the temporary file.
const QString extensionExpression = QStringLiteral("\\.([A-Za-z0-9]{1,10})$");

// A statement and its bound values: regular expressions travel as values, never in its text.
struct Query {
    PgParameters parameters;

    QString bind(const QString &value)
    {
        parameters.append(value);
        return QStringLiteral("$%1").arg(parameters.size());
    }
};

// The condition that the text is a notice of @p kind, on @p whole (the text
// when it is short, NULL otherwise) and @p tail (its last characters).
QString kindCondition(Query &query, const StoredNotices::Kind &kind, const QString &whole, const QString &tail)
{
    QStringList alternatives;
    for (const QString &form : kind.forms) {
        alternatives.append(StoredNotices::expression(form));
    }
    const QString forms = QStringLiteral("(?:") + alternatives.join(QLatin1Char('|')) + QLatin1Char(')');
    if (kind.placement == StoredNotices::Placement::Whole) {
        const QString alone = query.bind(QStringLiteral("\\A") + forms + QStringLiteral("\\Z"));
        return QStringLiteral("%1 ~ %2").arg(whole, alone);
    }
    // The extractors end what they append with a blank, and a container's
    // text with a line feed. Bound one after the other: the order of a
    // call's arguments is not the order they are evaluated in.
    const QString alone = query.bind(QStringLiteral("\\A") + forms + QStringLiteral("\\s*\\Z"));
    const QString last = query.bind(QStringLiteral("\\n") + forms + QStringLiteral("\\s*\\Z"));
    return QStringLiteral("(%1 ~ %2 OR %3 ~ %4)").arg(whole, alone, tail, last);
}

QList<StoredNotices::Kind> chosenKinds(const QStringList &names)
{
    QList<StoredNotices::Kind> chosen;
    for (const StoredNotices::Kind &kind : StoredNotices::kinds()) {
        if (names.contains(QLatin1String(kind.name))) {
            chosen.append(kind);
        }
    }
    return chosen;
}

// The attachments with a text, each with the kind of its notice (NULL for
// an extracted text), the extension of its name and the type a "no
// extractor" notice names.
QString classified(Query &query)
{
    QString kindCase = QStringLiteral("CASE");
    for (const StoredNotices::Kind &kind : StoredNotices::kinds()) {
        kindCase += QStringLiteral(" WHEN %1 THEN '%2'")
                        .arg(kindCondition(query, kind, QStringLiteral("whole"), QStringLiteral("tail")),
                             QLatin1String(kind.name));
    }
    kindCase += QStringLiteral(" END");
    const QString noticeType = query.bind(QStringLiteral("\\A") + StoredNotices::expression(StoredNotices::Forms::noExtractor(), true)
                                          + QStringLiteral("\\Z"));
    // Each text is read once, for both its short form and its tail.
    const QString extension = query.bind(extensionExpression);
    return QStringLiteral("SELECT c_id, %1 AS kind, lower(substring(c_filename from %2)) AS extension, "
                          "substring(whole from %3) AS notice_type FROM "
                          "(SELECT c_id, c_filename, CASE WHEN octet_length(c_text) <= %4 THEN c_text END AS whole, "
                          "right(c_text, %4) AS tail FROM t_part WHERE %5 AND c_text IS NOT NULL) t")
        .arg(kindCase, extension, noticeType, QString::number(noticeSpan), attachmentCondition());
}

QString cell(const StructuredArray &rows, int column, int row)
{
    const std::shared_ptr<Value> value = rows.at(column, row);
    return value && !value->isNull() ? value->toStr(-1) : QString();
}

// The type a report shows: the one a notice names, else the one the extension stands for.
QString typeOf(const QString &noticeType, const QString &extension)
{
    if (!noticeType.isEmpty()) {
        return noticeType;
    }
    static const QMimeDatabase database;
    if (extension.isEmpty()) {
        return database.mimeTypeForName(QStringLiteral("application/octet-stream")).name();
    }
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("file.") + extension, QMimeDatabase::MatchExtension);
    return type.isDefault() ? QStringLiteral("*.") + extension : type.name();
}

// Most present first, then by name; at most listedTypes.
QList<TypeCount> topTypes(const QHash<QString, qint64> &counts)
{
    QList<TypeCount> types;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        types.append({it.key(), it.value()});
    }
    std::sort(types.begin(), types.end(), [](const TypeCount &a, const TypeCount &b) {
        return a.parts != b.parts ? a.parts > b.parts : a.type < b.type;
    });
    if (types.size() > listedTypes) {
        types.resize(listedTypes);
    }
    return types;
}

QList<KindCount> countsByKind(const QList<StoredNotices::Kind> &kinds, const QHash<QString, QHash<QString, qint64>> &types)
{
    QList<KindCount> counts;
    for (const StoredNotices::Kind &kind : kinds) {
        KindCount count;
        count.kind = QLatin1String(kind.name);
        const QHash<QString, qint64> byType = types.value(count.kind);
        for (const qint64 parts : byType) {
            count.parts += parts;
        }
        count.types = topTypes(byType);
        counts.append(count);
    }
    return counts;
}
} // namespace

QStringList kindNames()
{
    QStringList names;
    for (const StoredNotices::Kind &kind : StoredNotices::kinds()) {
        names.append(QLatin1String(kind.name));
    }
    return names;
}

Status readStatus(PgConnection &connection)
{
    Status status;
    // One snapshot: the backlog and the texts are counted at the same moment.
    PgTransaction transaction(connection, SqlEnums::RepeatableRead);

    const std::shared_ptr<StructuredArray> backlog = connection.readSql(
        QStringLiteral("SELECT lower(substring(c_filename from $1)), count(*) FROM (%1) s GROUP BY 1")
            .arg(attachmentSelection(false)),
        {extensionExpression});
    QHash<QString, qint64> backlogTypes;
    for (int row = 0; backlog && row < backlog->rowSize(); ++row) {
        const qint64 parts = cell(*backlog, 1, row).toLongLong();
        status.backlog += parts;
        backlogTypes[typeOf({}, cell(*backlog, 0, row))] += parts;
    }
    status.backlogTypes = topTypes(backlogTypes);

    Query query;
    const QString rows = classified(query);
    const std::shared_ptr<StructuredArray> texts = connection.readSql(
        QStringLiteral("SELECT kind, CASE WHEN kind IS NOT NULL THEN extension END, notice_type, count(*) "
                       "FROM (%1) c GROUP BY 1, 2, 3")
            .arg(rows),
        query.parameters);
    QHash<QString, QHash<QString, qint64>> kindTypes;
    QHash<QString, qint64> noticeTypes;
    for (int row = 0; texts && row < texts->rowSize(); ++row) {
        const QString kind = cell(*texts, 0, row);
        const qint64 parts = cell(*texts, 3, row).toLongLong();
        status.withText += parts;
        if (kind.isEmpty()) {
            status.extracted += parts;
            continue;
        }
        status.notices += parts;
        const QString type = typeOf(cell(*texts, 2, row), cell(*texts, 1, row));
        kindTypes[kind][type] += parts;
        noticeTypes[type] += parts;
    }
    status.kinds = countsByKind(StoredNotices::kinds(), kindTypes);
    status.noticeTypes = topTypes(noticeTypes);
    transaction.commit();
    return status;
}

RetryPlan planRetry(PgConnection &connection, const QStringList &kinds, const QStringList &types)
{
    Query query;
    const QString rows = classified(query);
    QStringList chosen;
    for (const StoredNotices::Kind &kind : chosenKinds(kinds)) {
        chosen.append(QStringLiteral("'%1'").arg(QLatin1String(kind.name)));
    }
    RetryPlan plan;
    if (chosen.isEmpty()) {
        return plan;
    }
    const std::shared_ptr<StructuredArray> found = connection.readSql(
        QStringLiteral("SELECT c_id, kind, extension, notice_type FROM (%1) c WHERE kind IN (%2) ORDER BY c_id")
            .arg(rows, chosen.join(QLatin1Char(','))),
        query.parameters);
    QHash<QString, QHash<QString, qint64>> kindTypes;
    for (int row = 0; found && row < found->rowSize(); ++row) {
        const QString type = typeOf(cell(*found, 3, row), cell(*found, 2, row));
        if (!types.isEmpty() && !types.contains(type)) {
            continue;
        }
        plan.parts.append(cell(*found, 0, row).toLongLong());
        kindTypes[cell(*found, 1, row)][type] += 1;
    }
    plan.kinds = countsByKind(chosenKinds(kinds), kindTypes);
    return plan;
}

qint64 applyRetry(PgConnection &connection, const RetryPlan &plan, const QStringList &kinds, int batch)
{
    Query query;
    const QString identifiers = query.bind(QString());
    QStringList conditions;
    for (const StoredNotices::Kind &kind : chosenKinds(kinds)) {
        conditions.append(kindCondition(query,
                                        kind,
                                        QStringLiteral("(CASE WHEN octet_length(c_text) <= %1 THEN c_text END)")
                                            .arg(noticeSpan),
                                        QStringLiteral("right(c_text, %1)").arg(noticeSpan)));
    }
    if (conditions.isEmpty()) {
        return 0;
    }
    // The text is looked at again: one stored since the plan stays.
    const QString update = QStringLiteral("UPDATE t_part SET c_text = NULL WHERE c_id = ANY(%1::bigint[]) "
                                          "AND c_text IS NOT NULL AND (%2)")
                               .arg(identifiers, conditions.join(QStringLiteral(" OR ")));
    qint64 changed = 0;
    for (qsizetype first = 0; first < plan.parts.size(); first += batch) {
        QStringList slice;
        for (qsizetype i = first; i < std::min(first + batch, plan.parts.size()); ++i) {
            slice.append(QString::number(plan.parts.at(i)));
        }
        query.parameters[0] = QLatin1Char('{') + slice.join(QLatin1Char(',')) + QLatin1Char('}');
        // Short transactions: the mail server's own writes never wait long on these rows.
        PgTransaction transaction(connection, SqlEnums::ReadCommitted);
        changed += connection.writeSQL(update, query.parameters);
        transaction.commit();
    }
    return changed;
}
} // namespace StoreReport
