// SPDX-License-Identifier: GPL-3.0-or-later

#include <pgsql/StructuredArray.h>

#include <utility>

using namespace Qt::StringLiterals;

// Keeps a table as one flat list of optional texts, cut into rows by the number of column names,
// and hands out single cells as values that carry their column's name and tell NULL from empty
// text.
Value::Value(const QString &column, std::optional<QString> text)
    : m_column(column)
    , m_text(std::move(text))
{
}

Value::~Value() = default;

bool Value::isNull() const
{
    return !m_text.has_value();
}

QString Value::toStr(int maxLength) const
{
    if (!m_text) {
        return QString();
    }
    // A negative length means the whole text, while 0 gives an empty string.
    return maxLength < 0 ? *m_text : m_text->left(maxLength);
}

long Value::toLong(bool *ok, int base) const
{
    if (!m_text) {
        // A NULL cell reports failure here, so its 0 can be told from a stored "0".
        if (ok) {
            *ok = false;
        }
        return 0;
    }
    return m_text->toLong(ok, base);
}

QString Value::description() const
{
    if (!m_text) {
        return m_column + u"=NULL"_s;
    }
    return m_column + u"='"_s + *m_text + u'\'';
}

StructuredArray::StructuredArray(const QStringList &columns, QList<std::optional<QString>> cells)
    : m_columns(columns)
    , m_cells(std::move(cells))
{
}

int StructuredArray::rowSize() const
{
    // The division drops an incomplete last row: 7 cells in 3 columns give 2 rows, and at()
    // refuses the seventh cell.
    return m_columns.isEmpty() ? 0 : int(m_cells.size() / m_columns.size());
}

int StructuredArray::columnSize() const
{
    return int(m_columns.size());
}

QStringList StructuredArray::columns() const
{
    return m_columns;
}

std::shared_ptr<Value> StructuredArray::at(int column, int row) const
{
    // Outside the table the pointer is null; a NULL cell inside it still gives a Value, whose
    // isNull() is true.
    if (column < 0 || column >= columnSize() || row < 0 || row >= rowSize()) {
        return {};
    }
    // Cells lie row by row: with 3 columns, column 1 of row 2 is at 2 * 3 + 1 = 7.
    const qsizetype index = qsizetype(row) * m_columns.size() + column;
    return std::make_shared<Value>(m_columns.at(column), m_cells.at(index));
}
