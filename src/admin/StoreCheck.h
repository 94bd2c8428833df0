// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class PgConnection;

/**
 * What `quorlex-admin check` finds on the mail store: what the service's
 * role may do there (the privileges of the operator's guide, the large
 * objects it can read) and the indexes of quorlex-indexes.sql. Reads
 * only: nothing is changed, nothing is created.
 */
namespace StoreCheck
{

/// One privilege the role needs; granted is false when it lacks it.
struct Privilege {
    QString what; ///< e.g. "SELECT on t_part", in SQL terms
    bool granted = false;
};

/// The server and what its session allows.
struct Server {
    QString version; ///< server_version, e.g. "17.6 (Debian 17.6-0+deb13u1)"
    bool readOnly = false; ///< a standby, or transactions read-only by default: no text can be stored
    QString database;
    QString user;
};

/// The large objects named by t_part.c_content.
struct LargeObjects {
    qint64 objects = 0; ///< existing objects that parts name
    qint64 unreadable = 0; ///< among them, those the role may not read
};

/// One index of quorlex-indexes.sql.
struct Index {
    QString name; ///< as the file names it
    QString table;
    /// The index found: the file's name, or another index that does the same; empty when none.
    QString found;
    /// False for an index whose concurrent build failed: it exists but is never used.
    bool valid = false;
};

struct StoreState {
    Server server;
    QList<Privilege> privileges;
    /// Tables not found through the role's search path (missing, or a schema without USAGE).
    QStringList missingTables;
    LargeObjects largeObjects;
    QList<Index> indexes;

    bool privilegesComplete() const;
};

/// Reads it all on @p connection, in one read-only transaction. Throws Exception.
StoreState readStore(PgConnection &connection);
} // namespace StoreCheck
