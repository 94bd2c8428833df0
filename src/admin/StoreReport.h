// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class PgConnection;

/// The reading of the mail store that quorlex-admin reports and acts on.
namespace StoreReport
{
/// How many parts have one file type: a MIME type, or "*.ext" for an extension no type claims.
struct TypeCount {
    QString type;
    qint64 parts = 0;
};

/// The parts whose text is a stored notice of one kind (StoredNotices::kinds()).
struct KindCount {
    QString kind;
    qint64 parts = 0;
    /// Most present first.
    QList<TypeCount> types;
};

struct Status {
    /// The parts the service's next pass would select.
    qint64 backlog = 0;
    QList<TypeCount> backlogTypes;
    /// The attachments with a text: extracted, or a stored notice.
    qint64 withText = 0;
    qint64 extracted = 0;
    qint64 notices = 0;
    /// Every kind, in the catalogue's order, none left out.
    QList<KindCount> kinds;
    /// The types of the parts with a notice, most present first.
    QList<TypeCount> noticeTypes;
};

/// Reads the whole status in one read-only transaction. Throws PgError.
Status readStatus(PgConnection &connection);

/// The parts whose notice is of one of @p kinds and, unless @p types is empty, whose type is one of them.
struct RetryPlan {
    QList<qint64> parts;
    QList<KindCount> kinds;
};

/// What retry would change; nothing is written. Throws PgError.
RetryPlan planRetry(PgConnection &connection, const QStringList &kinds, const QStringList &types);

/**
 * Sets the text of the planned parts back to NULL, @p batch parts per short
 * transaction, each part only while its text is still a notice of one of
 * @p kinds. Returns how many were changed. Throws PgError.
 */
qint64 applyRetry(PgConnection &connection, const RetryPlan &plan, const QStringList &kinds, int batch);

/// The names of every kind, in the catalogue's order.
QStringList kindNames();
} // namespace StoreReport
