// SPDX-License-Identifier: GPL-3.0-or-later
#include "StoreCheck.h"

#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>

#include <algorithm>

namespace StoreCheck
{
namespace
{
// Reads over one connection what the session's role may do on the mail store and which of the
// wanted indexes exist, and gathers it in a StoreState. readStore fills that state in steps:
// server and database, then tables and their privileges, then large objects, then indexes. The
// large-object step depends on the table step, which has to find t_part readable first. Query
// results pass through two small helpers that turn a value into a string or a PostgreSQL boolean
// into a bool, and privilegesComplete judges the filled state.
QString cell(const std::shared_ptr<StructuredArray> &rows, int row, int column)
{
    // StructuredArray takes the column first, the reverse of this helper's own order.
    const auto value = rows->at(column, row);
    return value ? value->toStr(-1) : QString();
}

bool yes(const std::shared_ptr<StructuredArray> &rows, int row, int column)
{
    // PostgreSQL writes true as "t"; an absent value becomes an empty string and so counts as
    // false.
    return cell(rows, row, column) == QLatin1String("t");
}

// readStore joins these unquoted into the array literal {t_part,t_header,r_part_header}, so a name
// here must stay free of commas, quotes and braces.
const QStringList tables{QStringLiteral("t_part"), QStringLiteral("t_header"), QStringLiteral("r_part_header")};

struct WantedIndex {
    const char *name;
    const char *table;
    /// An index of another name on this leading column does the same; null where the predicate matters.
    const char *leadingColumn;
};
// The indexes of quorlex-indexes.sql. The partial one helps only with its
// own predicate, which only its name vouches for.
const WantedIndex wantedIndexes[] = {
    {"t_part_content_idx", "t_part", "c_content"},
    {"t_header_attachment_idx", "t_header", nullptr},
};
} // namespace

bool StoreState::privilegesComplete() const
{
    // A read-only server is no matter of privileges and is left to the caller. all_of is true on
    // an empty list, so a state that readStore has not filled would pass.
    return missingTables.isEmpty() && largeObjects.unreadable == 0
        && std::all_of(privileges.cbegin(), privileges.cend(), [](const Privilege &p) { return p.granted; });
}

StoreState readStore(PgConnection &connection)
{
    StoreState state;
    // Read-only: a check must not be able to change the store, whatever it runs.
    PgTransaction transaction(connection, SqlEnums::DefaultIsolation);
    // Holds for this transaction alone, and comes first so that every query below runs under it.
    connection.exec(QStringLiteral("SET TRANSACTION READ ONLY"));

    // Asks for default_transaction_read_only because transaction_read_only is now on in any case,
    // through the SET above.
    const auto server = connection.readSql(QStringLiteral(
        "SELECT current_setting('server_version'), "
        "pg_is_in_recovery() OR current_setting('default_transaction_read_only')::boolean, "
        "current_database(), current_user, "
        "has_database_privilege(current_database(), 'CONNECT')"));
    state.server = Server{cell(server, 0, 0), yes(server, 0, 1), cell(server, 0, 2), cell(server, 0, 3)};
    state.privileges.append({QStringLiteral("CONNECT on database %1").arg(state.server.database), yes(server, 0, 4)});

    // Found as the service's statements find them: through the role's search path.
    const auto found = connection.readSql(
        QStringLiteral("SELECT t.name, n.nspname, has_schema_privilege(n.oid, 'USAGE'), "
                       "has_table_privilege(c.oid, 'SELECT'), "
                       "t.name <> 't_part' OR has_column_privilege(c.oid, 'c_text', 'UPDATE') "
                       "FROM unnest($1::text[]) WITH ORDINALITY AS t(name, position) "
                       "LEFT JOIN pg_class c ON c.oid = to_regclass(t.name) "
                       "LEFT JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "ORDER BY t.position"),
        {QStringLiteral("{%1}").arg(tables.join(QLatin1Char(',')))});
    // The left joins keep a row, with a null schema, for a name that resolves to no table, so
    // missing tables reach the loop too. Tables that share a schema give one USAGE entry.
    QStringList schemas;
    // Stays false when t_part is missing. The large-object query reads that table and would fail
    // without SELECT on it, ending the whole check.
    bool partsReadable = false;
    for (int row = 0; found && row < found->rowSize(); ++row) {
        const QString table = cell(found, row, 0);
        const QString schema = cell(found, row, 1);
        if (schema.isEmpty()) {
            state.missingTables.append(table);
            continue;
        }
        if (!schemas.contains(schema)) {
            schemas.append(schema);
            state.privileges.append({QStringLiteral("USAGE on schema %1").arg(schema), yes(found, row, 2)});
        }
        state.privileges.append({QStringLiteral("SELECT on %1").arg(table), yes(found, row, 3)});
        if (table == QLatin1String("t_part")) {
            partsReadable = yes(found, row, 2) && yes(found, row, 3);
            // Also true when the role holds UPDATE on the whole table.
            state.privileges.append({QStringLiteral("UPDATE (c_text) on t_part"), yes(found, row, 4)});
        }
    }

    // PostgreSQL checks each large object apart: count those the role may not read,
    // as the server decides (owner, grants to the role, its roles or PUBLIC).
    if (partsReadable) {
        // An object named by several parts counts once, and an identifier whose object is gone not
        // at all: parts naming 10, 10 and 11, with 11 deleted, give one object.
        const auto objects = connection.readSql(QStringLiteral(
            "SELECT count(*), count(*) FILTER (WHERE NOT ("
            "  current_setting('lo_compat_privileges')::boolean"
            "  OR (SELECT rolsuper FROM pg_roles WHERE rolname = current_user)"
            "  OR pg_has_role(m.lomowner, 'USAGE')"
            "  OR EXISTS (SELECT 1 FROM aclexplode(m.lomacl) AS a WHERE a.privilege_type = 'SELECT'"
            "             AND (a.grantee = 0 OR pg_has_role(a.grantee, 'USAGE')))))"
            " FROM pg_largeobject_metadata AS m"
            " WHERE m.oid IN (SELECT p.c_content FROM t_part AS p WHERE p.c_content IS NOT NULL)"));
        state.largeObjects = LargeObjects{cell(objects, 0, 0).toLongLong(), cell(objects, 0, 1).toLongLong()};
    }

    for (const WantedIndex &wanted : wantedIndexes) {
        Index index{QString::fromLatin1(wanted.name), QString::fromLatin1(wanted.table), QString(), false};
        // The index of the wanted name wins even when it is invalid; among the others a valid one
        // comes first. With a null $3 only the name can match.
        const auto rows = connection.readSql(
            QStringLiteral("SELECT i.relname, x.indisvalid AND x.indisready "
                           "FROM pg_index AS x JOIN pg_class AS i ON i.oid = x.indexrelid "
                           "WHERE x.indrelid = to_regclass($1) AND (i.relname = $2 OR ($3::text IS NOT NULL "
                           "  AND x.indpred IS NULL AND x.indkey[0] = (SELECT a.attnum FROM pg_attribute AS a "
                           "      WHERE a.attrelid = x.indrelid AND a.attname = $3))) "
                           "ORDER BY i.relname = $2 DESC, x.indisvalid DESC, i.relname LIMIT 1"),
            {index.table, index.name,
             wanted.leadingColumn ? std::optional<QString>(QString::fromLatin1(wanted.leadingColumn)) : std::nullopt});
        if (rows) {
            index.found = cell(rows, 0, 0);
            index.valid = yes(rows, 0, 1);
        }
        // Appended even when nothing was found, with an empty found, so that the report can name
        // what is missing.
        state.indexes.append(index);
    }
    transaction.commit();
    return state;
}
} // namespace StoreCheck
