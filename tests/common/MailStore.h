// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class PgServer;

/**
 * Fills and reads the mail store tables of one database of a PgServer, the
 * way a mail server would have stored its messages' parts.
 */
class MailStore
{
public:
    MailStore(PgServer &server, const QString &database);

    /**
     * A part whose content is @p content, stored as a new large object, linked
     * to one header row per entry of @p headers. Returns the part's c_id, or
     * -1 on failure.
     */
    qint64 addPart(const QString &fileName, const QByteArray &content, const QStringList &headers);

    /// A part whose c_content is @p content as given (a missing object, NULL when empty).
    qint64 addPartWithContent(const QString &fileName, const std::optional<qint64> &content,
                              const QStringList &headers);

    /// The c_content of part @p part, or -1.
    qint64 contentOf(qint64 part);

    /// The part's c_text; no value for NULL. Sets @p ok false when the query fails.
    std::optional<QString> text(qint64 part, bool *ok = nullptr);

    bool setText(qint64 part, const std::optional<QString> &text);

    /// Deletes every part and header row (the large objects stay).
    bool clear();

    QString errorString() const;

private:
    bool run(const QString &sql, QString *output = nullptr);

    PgServer &m_server;
    QString m_database;
    QString m_error;
};

/// An SQL expression giving @p text exactly, whatever it holds.
QString sqlText(const QString &text);
