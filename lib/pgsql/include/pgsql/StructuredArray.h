// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

/// One cell of a query result.
class Value
{
public:
    Value(const QString &column, std::optional<QString> text);
    virtual ~Value();

    bool isNull() const;
    /// The cell as text; @p maxLength limits it, -1 for all. NULL gives an empty string.
    QString toStr(int maxLength) const;
    /// The cell as a whole number in @p base; sets *ok (when given). NULL does not convert.
    long toLong(bool *ok, int base) const;
    /// A printable description of the cell: column name and value, "NULL" for NULL.
    virtual QString description() const;

private:
    QString m_column;
    std::optional<QString> m_text;
};

/// The rows of a query result, copied out of libpq: columns and rows count from 0.
class StructuredArray
{
public:
    StructuredArray(const QStringList &columns, QList<std::optional<QString>> cells);

    int rowSize() const;
    int columnSize() const;
    QStringList columns() const;
    /// The cell at @p column, @p row; an empty pointer outside the result.
    std::shared_ptr<Value> at(int column, int row) const;

private:
    QStringList m_columns;
    QList<std::optional<QString>> m_cells; // row-major
};
