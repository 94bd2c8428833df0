// SPDX-License-Identifier: GPL-3.0-or-later
#include "Selection.h"

QString attachmentCondition()
{
    return QStringLiteral(
        "c_id IN (SELECT c_part FROM r_part_header WHERE c_header IN "
        "(SELECT c_id FROM t_header WHERE (c_value ~* 'filename' or c_value ~* 'attachment') AND NOT (c_value ~* "
        "'inline')))");
}

QString attachmentSelection(bool forceAll)
{
    // sql/quorlex-indexes.sql holds a partial index on this very condition:
    // it serves only while the two texts match, so change them together.
    QString query = QStringLiteral("SELECT c_content,c_filename,c_id FROM t_part WHERE ") + attachmentCondition();
    if (!forceAll) {
        query += QStringLiteral(" AND c_text IS NULL");
    }
    return query;
}
