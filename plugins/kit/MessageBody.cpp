// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageBody.h"

#include <QStringDecoder>
#include <QTimeZone>

#include <libxml/HTMLparser.h>

#include <cstring>
#include <memory>

namespace
{
bool isBlock(const xmlChar *name)
{
    static const char *const blocks[] = {"p",  "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "table",
                                         "ul", "ol",  "blockquote", "pre", "hr", "dt", "dd", "section", "article", "title"};
    for (const char *block : blocks) {
        if (xmlStrcasecmp(name, reinterpret_cast<const xmlChar *>(block)) == 0) {
            return true;
        }
    }
    return false;
}

void collect(xmlNode *node, QString &text, int depth)
{
    // Deeper than any real message: a hostile one would exhaust the stack.
    if (depth > 256) {
        return;
    }
    for (; node; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            QString piece = QString::fromUtf8(reinterpret_cast<const char *>(node->content)).simplified();
            if (!piece.isEmpty()) {
                if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')) && !text.endsWith(QLatin1Char(' '))) {
                    text += QLatin1Char(' ');
                }
                text += piece;
            }
            continue;
        }
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        const xmlChar *name = node->name;
        if (xmlStrcasecmp(name, reinterpret_cast<const xmlChar *>("script")) == 0
            || xmlStrcasecmp(name, reinterpret_cast<const xmlChar *>("style")) == 0) {
            continue;
        }
        collect(node->children, text, depth + 1);
        if (isBlock(name) && !text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) {
            text += QLatin1Char('\n');
        }
    }
}

struct RtfState {
    bool skip = false;
    int unicodeSkip = 1;
};
} // namespace

QString MessageBody::fromHtml(const QByteArray &html, const QByteArray &charset)
{
    // TODO: use the shared HTML-to-text helper of the kit once it is there.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_NOBLANKS;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        htmlReadMemory(html.constData(), int(html.size()), nullptr, charset.isEmpty() ? nullptr : charset.constData(), options),
        &xmlFreeDoc);
    if (!document) {
        return {};
    }
    QString text;
    collect(xmlDocGetRootElement(document.get()), text, 0);
    return text.trimmed();
}

QString MessageBody::fromRtf(const QByteArray &rtf)
{
    // TODO: use the shared RTF-to-text helper of the kit once it is there.
    // Enough of RTF for message bodies: groups, destinations to skip, paragraph
    // marks, hexadecimal and Unicode characters.
    static const QByteArrayList skipped = {"fonttbl", "colortbl", "stylesheet", "info",   "pict",   "object",  "header",
                                           "footer",  "listtable", "listoverridetable", "rsidtbl", "generator", "themedata",
                                           "latentstyles", "datastore", "xmlnstbl", "mmathPr", "filetbl", "revtbl"};
    QByteArray codePage = "windows-1252";
    QString text;
    QByteArray pending;
    auto flush = [&]() {
        if (!pending.isEmpty()) {
            QStringDecoder decoder(codePage.constData());
            if (!decoder.isValid()) {
                decoder = QStringDecoder(QStringDecoder::Latin1);
            }
            text += decoder.decode(pending);
            pending.clear();
        }
    };
    QList<RtfState> stack{RtfState{}};
    int toSkip = 0;
    const qsizetype size = rtf.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = rtf.at(i);
        RtfState &state = stack.last();
        if (c == '{') {
            if (stack.size() > 512) {
                break;
            }
            const RtfState inherited = state;
            stack.append(inherited);
            continue;
        }
        if (c == '}') {
            if (stack.size() > 1) {
                stack.removeLast();
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (c != '\\') {
            if (toSkip > 0) {
                --toSkip;
            } else if (!state.skip) {
                pending += c;
            }
            continue;
        }
        if (++i >= size) {
            break;
        }
        const char next = rtf.at(i);
        if (next == '\\' || next == '{' || next == '}') {
            if (toSkip > 0) {
                --toSkip;
            } else if (!state.skip) {
                pending += next;
            }
            continue;
        }
        if (next == '*') {
            state.skip = true;
            continue;
        }
        if (next == '\'') {
            const QByteArray hex = rtf.mid(i + 1, 2);
            i += 2;
            bool ok = false;
            const int value = hex.toInt(&ok, 16);
            if (toSkip > 0) {
                --toSkip;
            } else if (ok && !state.skip) {
                pending += char(value);
            }
            continue;
        }
        if (next == '~') {
            if (!state.skip) {
                pending += ' ';
            }
            continue;
        }
        if (!((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))) {
            continue;
        }
        qsizetype end = i;
        while (end < size && ((rtf.at(end) >= 'a' && rtf.at(end) <= 'z') || (rtf.at(end) >= 'A' && rtf.at(end) <= 'Z'))) {
            ++end;
        }
        const QByteArray word = rtf.mid(i, end - i);
        qsizetype numberEnd = end;
        if (numberEnd < size && (rtf.at(numberEnd) == '-' || (rtf.at(numberEnd) >= '0' && rtf.at(numberEnd) <= '9'))) {
            ++numberEnd;
            while (numberEnd < size && rtf.at(numberEnd) >= '0' && rtf.at(numberEnd) <= '9' && numberEnd - end < 12) {
                ++numberEnd;
            }
        }
        const bool hasNumber = numberEnd > end;
        const int number = hasNumber ? rtf.mid(end, numberEnd - end).toInt() : 0;
        i = numberEnd;
        if (i < size && rtf.at(i) != ' ') {
            --i;
        }
        toSkip = 0;
        if (skipped.contains(word)) {
            state.skip = true;
        } else if (word == "ansicpg" && hasNumber && number > 0) {
            flush();
            codePage = "windows-" + QByteArray::number(number);
        } else if (state.skip) {
            continue;
        } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
            flush();
            text += QLatin1Char('\n');
        } else if (word == "tab" || word == "cell") {
            flush();
            text += QLatin1Char('\t');
        } else if (word == "uc" && hasNumber) {
            state.unicodeSkip = std::max(0, number);
        } else if (word == "u" && hasNumber) {
            flush();
            text += QChar(char16_t(number < 0 ? number + 65536 : number));
            toSkip = state.unicodeSkip;
        } else if (word == "emdash") {
            flush();
            text += QChar(0x2014);
        } else if (word == "endash") {
            flush();
            text += QChar(0x2013);
        } else if (word == "lquote" || word == "rquote") {
            flush();
            text += QChar(word == "lquote" ? 0x2018 : 0x2019);
        }
    }
    flush();
    return text.trimmed();
}

QByteArray MessageBody::decompressRtf(const QByteArray &data, qint64 maxBytes)
{
    // Outlook's compressed RTF: a 16-byte header, then groups of a control
    // byte and eight items, each a literal byte or a 2-byte reference (12-bit
    // offset, 4-bit length - 2) into a 4096-byte ring that starts with a
    // fixed RTF prefix. A reference to the ring's write position ends it.
    static const QByteArray prefix = QByteArrayLiteral(
        "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
        "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
        "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx");
    Q_ASSERT(prefix.size() == 207);
    if (data.size() < 16) {
        return {};
    }
    const auto word = [&data](qsizetype at) {
        const auto *bytes = reinterpret_cast<const uchar *>(data.constData() + at);
        return quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
    };
    const quint32 compressedSize = word(0);
    const qint64 rawSize = std::min<qint64>(word(4), maxBytes);
    const quint32 kind = word(8);
    // The declared size counts from after its own field; never trusted beyond the data.
    const qsizetype end = std::min<qsizetype>(data.size(), qsizetype(std::min<quint32>(compressedSize, 0x7fffffff - 4)) + 4);
    if (kind == 0x414c454d) {
        return data.mid(16, std::min<qint64>(rawSize, end - 16));
    }
    if (kind != 0x75465a4c) {
        return {};
    }
    char ring[4096];
    std::memcpy(ring, prefix.constData(), size_t(prefix.size()));
    std::memset(ring + prefix.size(), 0, sizeof ring - size_t(prefix.size()));
    int write = int(prefix.size());
    QByteArray out;
    out.reserve(qsizetype(std::min<qint64>(rawSize, 1024 * 1024)));
    qsizetype at = 16;
    while (at < end && out.size() < rawSize) {
        const uchar control = uchar(data.at(at++));
        for (int bit = 0; bit < 8 && at < end && out.size() < rawSize; ++bit) {
            if (!(control & (1 << bit))) {
                const char byte = data.at(at++);
                out += byte;
                ring[write] = byte;
                write = (write + 1) % 4096;
                continue;
            }
            if (at + 1 >= end) {
                return out;
            }
            const int reference = (uchar(data.at(at)) << 8) | uchar(data.at(at + 1));
            at += 2;
            int offset = reference >> 4;
            const int length = (reference & 0xf) + 2;
            if (offset == write) {
                return out;
            }
            for (int i = 0; i < length && out.size() < rawSize; ++i) {
                const char byte = ring[offset];
                offset = (offset + 1) % 4096;
                out += byte;
                ring[write] = byte;
                write = (write + 1) % 4096;
            }
        }
    }
    return out;
}

QString MessageBody::dateText(const QDateTime &dateTime)
{
    if (!dateTime.isValid()) {
        return {};
    }
    const int offset = dateTime.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss "))
        + QStringLiteral("%1%2:%3").arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+")).arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}
