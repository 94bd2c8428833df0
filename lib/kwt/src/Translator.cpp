// SPDX-License-Identifier: GPL-3.0-or-later
#include <kwt/Translator.h>

#include "Exception.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QStringDecoder>

namespace
{
const QString loadSignature =
    QStringLiteral("std::shared_ptr<LangBundle> LangBundle::load(const QString&, const QString&, const QString&)");
const QString parseSignature = QStringLiteral(
    "std::shared_ptr<LangBundle> LangBundle::parse(const QByteArray&, const QString&, const QString&, const QString&)");

// Puts the signature before the reason, as "signature -> reason". Being noreturn, it lets callers
// go on after a failed check without a return of their own.
[[noreturn]] void fail(const QString &signature, const QString &what)
{
    throw Exception(signature + QStringLiteral(" -> ") + what);
}

[[noreturn]] void failAt(const QString &origin, qsizetype line, const QString &what)
{
    fail(parseSignature, QStringLiteral("%1 (file [%2], line %3)").arg(what, origin).arg(line));
}

// Module names and language codes become part of a file name: nothing that
// could step into another folder gets through.
bool isNamePart(const QString &part)
{
    // The loop below would accept an empty name, having no character to refuse.
    if (part.isEmpty()) {
        return false;
    }
    for (const QChar c : part) {
        const char16_t u = c.unicode();
        // Plain ASCII ranges, with neither dot nor slash: "fr_FR" passes, "../x" is refused at its
        // first character.
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
            || u == u'_' || u == u'-' || u == u'@';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An empty key would pass here; parse() refuses it beforehand with a message of its own. Allowing
// ASCII only is also what lets parse() use a byte offset as a text offset.
bool isKey(QByteArrayView key)
{
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Strict decoding: a lenient decoder would silently turn bad bytes into
// replacement characters that then reach the user.
bool decodeUtf8(QByteArrayView bytes, QString &text)
{
    // Stateless makes a sequence cut short at the end of the bytes an error, instead of holding it
    // back for a next call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() only prepares the conversion; assigning its result to text runs it. hasError()
    // therefore has to be asked after this line.
    text = decoder.decode(bytes);
    return !decoder.hasError();
}
} // namespace

// Checks both names before they enter the path, reads the whole file, then leaves every format
// check to parse(), which gets the path as the origin for its messages.
std::shared_ptr<LangBundle> LangBundle::load(const QString &directory, const QString &module, const QString &code)
{
    if (!isNamePart(module)) {
        fail(loadSignature, QStringLiteral("invalid module name [%1]").arg(module));
    }
    if (!isNamePart(code)) {
        fail(loadSignature, QStringLiteral("invalid language code [%1]").arg(code));
    }
    QString path = directory;
    // An empty directory stays empty, which gives a relative path. With "lang", "kwt" and "fr_FR"
    // the result is "lang/kwt_fr_FR.lang".
    if (!path.isEmpty() && !path.endsWith(QLatin1Char('/'))) {
        path += QLatin1Char('/');
    }
    path += module + QLatin1Char('_') + code + QStringLiteral(".lang");

    QFile file(path);
    // Binary mode on purpose: a text-mode read would hide carriage returns.
    if (!file.open(QIODevice::ReadOnly)) {
        fail(loadSignature, QStringLiteral("cannot open language bundle [%1]: %2").arg(path, file.errorString()));
    }
    const QByteArray content = file.readAll();
    // readAll() returns whatever it got before a failure, so only the file's error state tells a
    // partial read from a complete one.
    if (file.error() != QFileDevice::NoError) {
        fail(loadSignature, QStringLiteral("cannot read language bundle [%1]: %2").arg(path, file.errorString()));
    }
    return parse(content, module, code, path);
}

// Checks the content as a whole, then line by line, and throws at the first broken rule. The
// bundle being filled is then released with its shared pointer, so a caller gets a complete bundle
// or none.
std::shared_ptr<LangBundle> LangBundle::parse(const QByteArray &content, const QString &module, const QString &code,
                                              const QString &origin)
{
    if (content.isEmpty()) {
        fail(parseSignature, QStringLiteral("empty language bundle, no header line (file [%1])").arg(origin));
    }
    // Tested before the header comparison, which would otherwise fail over a character that does
    // not show in the message.
    if (content.startsWith("\xEF\xBB\xBF")) {
        failAt(origin, 1, QStringLiteral("byte-order mark at the start of the bundle"));
    }
    if (!content.endsWith('\n')) {
        failAt(origin, content.count('\n') + 1, QStringLiteral("the last line does not end with a line feed"));
    }

    const QString expectedHeader = QStringLiteral("module=%1;lang=%2").arg(module, code);
    // The constructor is private, so std::make_shared could not call it; a member function can use
    // new.
    std::shared_ptr<LangBundle> bundle(new LangBundle);
    bundle->m_module = module;
    bundle->m_language = code;

    qsizetype start = 0;
    qsizetype lineNumber = 0;
    while (start < content.size()) {
        const qsizetype end = content.indexOf('\n', start);
        // A view into content, without a copy and without the line feed; it is valid only while
        // content lives.
        const QByteArrayView line(content.constData() + start, end - start);
        start = end + 1;
        ++lineNumber;

        // This test and the search for '=' can work on raw bytes, because UTF-8 never uses an
        // ASCII byte inside a longer sequence.
        if (line.contains('\r')) {
            failAt(origin, lineNumber, QStringLiteral("carriage return: lines must end with a line feed only"));
        }
        if (line.isEmpty()) {
            failAt(origin, lineNumber, QStringLiteral("blank line"));
        }
        QString text;
        if (!decodeUtf8(line, text)) {
            failAt(origin, lineNumber, QStringLiteral("invalid UTF-8"));
        }

        if (lineNumber == 1) {
            // The whole line must match, case and order included, so a file renamed to another
            // module or language is refused.
            if (text != expectedHeader) {
                failAt(origin, lineNumber, QStringLiteral("header [%1] instead of [%2]").arg(text, expectedHeader));
            }
            continue;
        }

        // Only the first '=' separates: "Sum=a=b" gives the key "Sum" and the text "a=b".
        const qsizetype equals = line.indexOf('=');
        if (equals < 0) {
            failAt(origin, lineNumber, QStringLiteral("no '=' between key and text"));
        }
        const QByteArrayView keyBytes = line.first(equals);
        if (keyBytes.isEmpty()) {
            failAt(origin, lineNumber, QStringLiteral("empty key"));
        }
        if (!isKey(keyBytes)) {
            failAt(origin, lineNumber, QStringLiteral("key with characters other than ASCII letters and digits"));
        }
        const QString key = QString::fromLatin1(keyBytes);
        if (bundle->m_texts.contains(key)) {
            failAt(origin, lineNumber, QStringLiteral("duplicate key [%1]").arg(key));
        }
        // Reached only for a new key, so the list and the hash hold the same keys, once each.
        // "Key=" is accepted and stores an empty text.
        bundle->m_keys.append(key);
        // The key is ASCII, so its length in bytes is also its length in text.
        bundle->m_texts.insert(key, text.mid(equals + 1));
    }
    return bundle;
}

QString LangBundle::module() const
{
    return m_module;
}

QString LangBundle::language() const
{
    return m_language;
}

bool LangBundle::contains(const QString &key) const
{
    return m_texts.contains(key);
}

// An unknown key gives an empty string, just as a key with an empty text does; contains() tells
// them apart.
QString LangBundle::text(const QString &key) const
{
    return m_texts.value(key);
}

QList<QString> LangBundle::keys() const
{
    return m_keys;
}

Translator *Translator::getInstance()
{
    static Translator instance;
    return &instance;
}

QString Translator::string(const QString &key)
{
    // Asks contains() first so that a key whose text is empty gives that empty text, not the
    // marks. A missing "Title" comes back as "#Title#".
    if (m_bundle && m_bundle->contains(key)) {
        return m_bundle->text(key);
    }
    return QLatin1Char('#') + key + QLatin1Char('#');
}

void Translator::insertBundle(std::shared_ptr<LangBundle> bundle)
{
    // Thrown before the assignment, so a null argument leaves the current bundle in place.
    if (!bundle) {
        throw Exception(QStringLiteral("void Translator::insertBundle(std::shared_ptr<LangBundle>) -> no bundle given"));
    }
    m_bundle = std::move(bundle);
}

QString Translator::language() const
{
    return m_bundle ? m_bundle->language() : QString();
}
