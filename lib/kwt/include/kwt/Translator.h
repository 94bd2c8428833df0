// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <utility>

/**
 * One language bundle: the messages of one module in one language.
 *
 * Text format (UTF-8 without BOM, LF line ends, the last line ended too):
 *   line 1:   module=<module>;lang=<code>
 *   then:     <Key>=<text>   (the key ends at the first '=', the text may
 *                             hold '=' and the placeholders %1, %2, %3)
 * No blank lines, no comments, no escapes.
 */
class LangBundle
{
public:
    /**
     * Reads <directory>/<module>_<code>.lang (a Qt resource directory such
     * as ":resources/lang" works too). Throws Exception when the file is
     * missing or unreadable, when its header does not name the same module
     * and code, or when a line breaks the format.
     */
    static std::shared_ptr<LangBundle> load(const QString &directory, const QString &module, const QString &code);

    /// Parses a bundle from memory; @p origin only names it in messages.
    static std::shared_ptr<LangBundle> parse(const QByteArray &content, const QString &module, const QString &code,
                                             const QString &origin);

    QString module() const;
    QString language() const;
    bool contains(const QString &key) const;
    QString text(const QString &key) const;
    /// Keys in file order.
    QList<QString> keys() const;

private:
    LangBundle() = default;

    QString m_module;
    QString m_language;
    QList<QString> m_keys;
    QHash<QString, QString> m_texts;
};

/// The process-wide translator: answers message keys from the inserted bundle.
class Translator
{
public:
    static Translator *getInstance();

    /**
     * The text of @p key in the inserted bundle, placeholders intact. A key
     * the bundle lacks (or a call before any bundle was inserted) gives the
     * key itself between '#' marks, so a missing text shows but never throws.
     */
    QString string(const QString &key);

    /// Replaces the current bundle. Throws Exception on a null bundle.
    void insertBundle(std::shared_ptr<LangBundle> bundle);

    /// The language code of the inserted bundle ("fr_FR"), empty before any.
    QString language() const;

private:
    Translator() = default;

    std::shared_ptr<LangBundle> m_bundle;
};
