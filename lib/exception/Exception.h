// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QException>
#include <QString>

#include <memory>

/**
 * The one exception type of quorlex and of its companion libraries.
 *
 * It carries a ready-to-print message and, optionally, the exception that
 * caused it. detail() gives the message alone; the parent is never folded
 * into it. Thrown by value, caught by non-const reference.
 */
class Exception : public QException
{
public:
    Exception(const QString &message, const std::shared_ptr<Exception> &parent = {})
        : m_message(message)
        , m_parent(parent)
    {
    }

    // Shares the parent: a rethrown copy keeps the same cause object.
    Exception(const Exception &other)
        : QException(other)
        , m_message(other.m_message)
        , m_parent(other.m_parent)
    {
    }

    ~Exception() override = default;

    virtual QString detail()
    {
        return m_message;
    }

    virtual std::shared_ptr<Exception> parent()
    {
        return m_parent;
    }

private:
    QString m_message;
    std::shared_ptr<Exception> m_parent;
};
