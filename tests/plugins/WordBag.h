// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdlib>

/// The words of a text, lower-cased, with how often each occurs.
class WordBag
{
public:
    enum Hyphens {
        KeepHyphens,
        /// Joins a word broken by a hyphen at a line end ("sous-" "répertoires").
        JoinHyphenated,
    };

    explicit WordBag(const QString &text, Hyphens hyphens = KeepHyphens)
    {
        static const QRegularExpression separator(QStringLiteral("[^\\w]+"),
                                                  QRegularExpression::UseUnicodePropertiesOption);
        static const QRegularExpression broken(QStringLiteral("(\\w)-\\s+(\\w)"),
                                               QRegularExpression::UseUnicodePropertiesOption);
        QString joined = text.toLower();
        if (hyphens == JoinHyphenated) {
            joined.replace(broken, QStringLiteral("\\1\\2"));
        }
        const QStringList words = joined.split(separator, Qt::SkipEmptyParts);
        for (const QString &word : words) {
            ++m_counts[word];
            ++m_total;
        }
    }

    qint64 total() const
    {
        return m_total;
    }

    int count(const QString &word) const
    {
        return m_counts.value(word);
    }

    /// Words in one bag and not in the other, as a share of this bag.
    double differenceFrom(const WordBag &other) const
    {
        qint64 differing = 0;
        for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it) {
            differing += std::abs(it.value() - other.m_counts.value(it.key()));
        }
        for (auto it = other.m_counts.cbegin(); it != other.m_counts.cend(); ++it) {
            if (!m_counts.contains(it.key())) {
                differing += it.value();
            }
        }
        return m_total ? double(differing) / double(m_total) : (differing ? 1.0 : 0.0);
    }

    /// Up to @p limit words counted differently in the two bags, for a failure message.
    QStringList differing(const WordBag &other, int limit = 12) const
    {
        QStringList words;
        QHash<QString, int> all = m_counts;
        for (auto it = other.m_counts.cbegin(); it != other.m_counts.cend(); ++it) {
            all.insert(it.key(), 0);
        }
        for (auto it = all.cbegin(); it != all.cend() && words.size() < limit; ++it) {
            const int here = m_counts.value(it.key());
            const int there = other.m_counts.value(it.key());
            if (here != there) {
                words.append(QStringLiteral("%1 %2/%3").arg(it.key()).arg(here).arg(there));
            }
        }
        return words;
    }

    /// Share of this bag's words that @p found holds too.
    double recallIn(const WordBag &found) const
    {
        qint64 wanted = 0;
        qint64 matched = 0;
        for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it) {
            wanted += it.value();
            matched += std::min(it.value(), found.m_counts.value(it.key()));
        }
        return wanted ? double(matched) / double(wanted) : 1.0;
    }

private:
    QHash<QString, int> m_counts;
    qint64 m_total = 0;
};
