// SPDX-License-Identifier: GPL-3.0-or-later
#include "MailExtractor.h"

#include <ContainerWalk.h>
#include <MessageBody.h>
#include <StoredNotices.h>
#include <TextDecoder.h>
#include <WalkResult.h>

#include <KMime/Message>
#include <KMime/Util>

#include <QFile>

// pem.h first: cms.h declares its PEM functions only once pem.h is read.
#include <openssl/pem.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
// Past this, a file handed over as a message is not one worth reading whole.
constexpr qint64 maxMessageBytes = qint64(256) * 1024 * 1024;
// Multiparts and messages nested deeper than this are not handed to KMime,
// which parses them recursively: no real message comes near it.
constexpr int maxNesting = 64;
// Header values read for a part's type are at most this long.
constexpr qsizetype maxTypeLength = 4096;

// The value of parameter @p name of a Content-Type value, unquoted; of a
// parameter given more than once, the last value, as KMime keeps it.
QByteArray typeParameter(const QByteArray &value, const QByteArray &name)
{
    const QByteArray lower = value.toLower();
    QByteArray found;
    qsizetype at = 0;
    while ((at = lower.indexOf(name, at)) >= 0) {
        const bool startsWord = at == 0 || lower.at(at - 1) == ';' || QChar::isSpace(uchar(lower.at(at - 1)));
        qsizetype after = at + name.size();
        at = after;
        while (after < lower.size() && QChar::isSpace(uchar(lower.at(after)))) {
            ++after;
        }
        if (!startsWord || after >= lower.size() || lower.at(after) != '=') {
            continue;
        }
        ++after;
        while (after < value.size() && QChar::isSpace(uchar(value.at(after)))) {
            ++after;
        }
        if (after < value.size() && value.at(after) == '"') {
            const qsizetype close = value.indexOf('"', after + 1);
            found = value.mid(after + 1, close < 0 ? -1 : close - after - 1);
            at = close < 0 ? value.size() : close + 1;
            continue;
        }
        qsizetype end = after;
        while (end < value.size() && value.at(end) != ';' && !QChar::isSpace(uchar(value.at(end)))) {
            ++end;
        }
        found = value.mid(after, end - after);
        at = end;
    }
    return found;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The boundary of a multipart's Content-Type value, in any of its forms:
// boundary=, boundary*= (with its charset and language) and the continued
// boundary*0=, boundary*1= ... (each plain or percent-encoded), joined in
// order as KMime joins them, whole: KMime compares the whole boundary, and
// a line that starts with only a part of it ends no part. The value is at
// most maxTypeLength bytes.
QByteArray boundaryParameter(const QByteArray &value)
{
    constexpr qsizetype maxBoundary = maxTypeLength;
    constexpr int maxSections = 100;
    const QByteArray lower = value.toLower();
    const QByteArray plain = typeParameter(value, "boundary");
    if (!plain.isEmpty()) {
        return plain.left(maxBoundary);
    }
    // Sections by number; a number seen again keeps its first value.
    QList<QByteArray> sections(maxSections);
    QList<bool> present(maxSections, false);
    QByteArray single;
    const auto percentDecoded = [](QByteArray text, bool first) {
        if (first) {
            // charset'language'value
            const qsizetype quote = text.indexOf('\'');
            const qsizetype second = quote < 0 ? -1 : text.indexOf('\'', quote + 1);
            if (second >= 0) {
                text = text.sliced(second + 1);
            }
        }
        return QByteArray::fromPercentEncoding(text);
    };
    for (qsizetype at = 0; (at = lower.indexOf("boundary*", at)) >= 0;) {
        const bool startsWord = at == 0 || lower.at(at - 1) == ';' || isBlank(lower.at(at - 1));
        qsizetype after = at + 9;
        at = after;
        if (!startsWord) {
            continue;
        }
        int number = -1;
        qsizetype digits = after;
        while (digits < lower.size() && digits - after < 3 && lower.at(digits) >= '0' && lower.at(digits) <= '9') {
            ++digits;
        }
        if (digits > after) {
            number = lower.mid(after, digits - after).toInt();
            after = digits;
        }
        const bool encoded = number < 0 || (after < lower.size() && lower.at(after) == '*');
        if (number >= 0 && encoded) {
            ++after;
        }
        while (after < lower.size() && isBlank(lower.at(after))) {
            ++after;
        }
        if (after >= lower.size() || lower.at(after) != '=') {
            continue;
        }
        ++after;
        while (after < value.size() && isBlank(value.at(after))) {
            ++after;
        }
        QByteArray text;
        if (after < value.size() && value.at(after) == '"') {
            const qsizetype close = value.indexOf('"', after + 1);
            text = value.mid(after + 1, close < 0 ? -1 : close - after - 1);
        } else {
            qsizetype end = after;
            while (end < value.size() && value.at(end) != ';' && !isBlank(value.at(end))) {
                ++end;
            }
            text = value.mid(after, end - after);
        }
        if (number < 0) {
            single = percentDecoded(text, true);
        } else if (number < maxSections && !present.at(number)) {
            present[number] = true;
            sections[number] = encoded ? percentDecoded(text, number == 0) : text;
        }
    }
    if (!single.isEmpty()) {
        return single.left(maxBoundary);
    }
    QByteArray joined;
    for (int i = 0; i < maxSections && present.at(i) && joined.size() < maxBoundary; ++i) {
        joined += sections.at(i);
    }
    return joined.left(maxBoundary);
}

// Header names KMime gives a class of its own. KMime keeps such a name
// followed by a NUL as a generic header, then finds it by the name as a C
// string (cut at the NUL) and casts it to the class of the name: the class's
// code runs on an object of another layout.
constexpr std::array<QByteArrayView, 28> typedNames = {
    "Bcc", "Cc", "Content-Description", "Content-Disposition", "Content-ID", "Content-Location",
    "Content-Transfer-Encoding", "Content-Type", "Control", "Date", "Followup-To", "From", "In-Reply-To",
    "Keywords", "Lines", "Mail-Copies-To", "Message-ID", "MIME-Version", "Newsgroups", "Organization",
    "References", "Reply-To", "Return-Path", "Sender", "Subject", "Supersedes", "To", "User-Agent",
};

bool isTypedName(QByteArrayView name)
{
    return std::any_of(typedNames.begin(), typedNames.end(), [name](QByteArrayView typed) {
        return name.compare(typed, Qt::CaseInsensitive) == 0;
    });
}

/**
 * Copies the line of @p d at @p read (up to its line feed) to @p write, at
 * most @p read, with its field name made one KMime reads as the name it is.
 * In a header block (@p header), blanks, tabs and NULs between a field name
 * and its colon go, and so does a fold there (obsolete syntax KMime keeps in
 * the name, which loses the field). On every line, NULs after a name KMime
 * has a class for go up to the colon: even in a body, where KMime would take
 * such a line for a field once a boundary or a type is read otherwise.
 * Leaves @p read at the line feed (or @p size), @p write past the copy.
 */
void copyNormalisedLine(char *d, qsizetype size, qsizetype &read, qsizetype &write, bool header)
{
    qsizetype nameEnd = read;
    while (nameEnd < size && d[nameEnd] != ':' && d[nameEnd] != '\n' && d[nameEnd] != '\0' && !isBlank(d[nameEnd])) {
        ++nameEnd;
    }
    const qsizetype nameLength = nameEnd - read;
    qsizetype rest = nameEnd;
    if (nameLength > 0 && header) {
        qsizetype at = nameEnd;
        while (at < size && (isBlank(d[at]) || d[at] == '\0' || (d[at] == '\n' && at + 1 < size && isBlank(d[at + 1])))) {
            ++at;
        }
        if (at < size && d[at] == ':') {
            rest = at;
        }
    }
    const bool nulAfterName = rest == nameEnd && nameEnd < size && d[nameEnd] == '\0' && isTypedName(QByteArrayView(d + read, nameLength));
    std::memmove(d + write, d + read, size_t(nameLength));
    write += nameLength;
    read = rest;
    if (nulAfterName) {
        for (; read < size && d[read] != ':' && d[read] != '\n'; ++read) {
            if (d[read] != '\0') {
                d[write++] = d[read];
            }
        }
    }
    const char *lineFeed = static_cast<const char *>(std::memchr(d + read, '\n', size_t(size - read)));
    const qsizetype end = lineFeed ? lineFeed - d : size;
    std::memmove(d + write, d + read, size_t(end - read));
    write += end - read;
    read = end;
}

// The media type of a Content-Type value as KMime reads it: lower case,
// without the comments and blanks the syntax allows around its parts.
QByteArray mediaType(const QByteArray &value)
{
    QByteArray type;
    int comment = 0;
    for (const char c : value) {
        if (comment > 0) {
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '(') {
            comment = 1;
        } else if (c == ';') {
            break;
        } else if (!isBlank(c) && c != '\n' && c != '\r') {
            type += char(QChar::toLower(uint(uchar(c))));
        }
    }
    return type;
}

// A header field's first line: a name of printable characters, then its colon.
bool isFieldLine(QByteArrayView line)
{
    qsizetype at = 0;
    while (at < line.size() && uchar(line.at(at)) > ' ' && uchar(line.at(at)) < 127 && line.at(at) != ':') {
        ++at;
    }
    if (at == 0) {
        return false;
    }
    while (at < line.size() && isBlank(line.at(at))) {
        ++at;
    }
    return at < line.size() && line.at(at) == ':';
}

bool startsWithName(QByteArrayView line, QByteArrayView name)
{
    return line.size() > name.size() && line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0
        && (line.at(name.size()) == ':' || isBlank(line.at(name.size())));
}

// Fields KMime parses as address lists, at a cost that grows faster than their length.
bool isAddressField(QByteArrayView line)
{
    static constexpr std::array<QByteArrayView, 12> names = {
        "From", "To", "Cc", "Bcc", "Reply-To", "Sender", "Mail-Copies-To", "Return-Path",
        "Resent-From", "Resent-To", "Resent-Cc", "Mail-Followup-To",
    };
    return std::any_of(names.begin(), names.end(), [line](QByteArrayView name) {
        return startsWithName(line, name);
    });
}

bool isBlankLine(QByteArrayView line)
{
    return std::all_of(line.begin(), line.end(), [](char c) {
        return isBlank(c) || c == '\r';
    });
}

/**
 * True when the lines of @p d from @p at on, up to the next empty line, are
 * all header fields (with their folds) and name the part's type: the rest
 * of a header block that a stray empty line cut short. Looks at no more than
 * a header block's worth of bytes.
 */
bool headerBlockFollows(const char *d, qsizetype size, qsizetype at)
{
    constexpr qsizetype maxLookahead = 16 * 1024;
    const qsizetype end = std::min(size, at + maxLookahead);
    bool typed = false;
    bool field = false;
    while (at < end) {
        const char *lineFeed = static_cast<const char *>(std::memchr(d + at, '\n', size_t(end - at)));
        if (!lineFeed) {
            return false;
        }
        const QByteArrayView line(d + at, lineFeed - (d + at));
        if (line.isEmpty() || line == "\r") {
            return typed;
        }
        if (isBlank(line.front())) {
            if (!field) {
                return false;
            }
        } else if (isFieldLine(line)) {
            field = true;
            typed = typed || startsWithName(line, "Content-Type") || startsWithName(line, "MIME-Version");
        } else {
            return false;
        }
        at = lineFeed - d + 1;
    }
    return false;
}

/// Where in @p d[from, to) the value of the boundary parameter @p boundary starts; -1 when it is not there as it is.
qsizetype boundaryValueAt(const char *d, qsizetype from, qsizetype to, const QByteArray &boundary)
{
    const QByteArrayView region(d + from, to - from);
    for (qsizetype at = 0; at + 8 < region.size(); ++at) {
        if (region.sliced(at, 8).compare("boundary", Qt::CaseInsensitive) != 0) {
            continue;
        }
        qsizetype value = at + 8;
        while (value < region.size() && (isBlank(region.at(value)) || region.at(value) == '\n')) {
            ++value;
        }
        if (value >= region.size() || region.at(value) != '=') {
            continue;
        }
        ++value;
        while (value < region.size() && (isBlank(region.at(value)) || region.at(value) == '\n')) {
            ++value;
        }
        if (value < region.size() && region.at(value) == '"') {
            ++value;
        }
        if (region.sliced(value).startsWith(boundary)) {
            return from + value;
        }
    }
    return -1;
}

// True when a line of boundary @p inner would also end a part of @p outer for KMime, which finds a boundary as a prefix.
bool boundariesClash(const QByteArray &outer, const QByteArray &inner)
{
    return !outer.isEmpty() && inner.startsWith(outer);
}

/**
 * Makes @p data what may be handed to KMime, in place and in one pass over
 * its lines, never longer than it was:
 * - field names normalised (see copyNormalisedLine);
 * - a header block ended by a line of blanks as by an empty line, and an
 *   empty line inside a forwarded message's header block dropped when the
 *   rest of the block follows it (fields only, with the part's type);
 * - a forwarded message that starts with its body, no header block, typed
 *   as the text it is;
 * - a multipart whose boundary clashes with one of the multiparts around it
 *   (the same string, or one that starts with it) given a boundary of its
 *   own, so that each boundary line ends the part of the innermost multipart
 *   it names, as mail readers read it;
 * - an address field cut after maxAddressBytes, at an address, and the
 *   address fields of a header block past maxBlockAddressBytes left out,
 *   since KMime parses address lists in more than linear time and keeps
 *   every address it parsed;
 * - cut before the header of the first part too deep when messages nest more
 *   than @p maxMessages deep or multiparts and messages together more than
 *   maxNesting deep (a boundary counts in every form it may be written in),
 *   and cut where KMime's copies of the parts would pass maxCopiedBytes:
 *   KMime keeps a copy of a part's bytes at each level that holds it.
 * The pass follows the nesting by the parts' types and boundaries as KMime
 * will; each line is compared with at most maxNesting boundaries.
 */
void prepareMessage(QByteArray &data, int maxMessages)
{
    constexpr qsizetype maxAddressBytes = 16 * 1024;
    constexpr qsizetype maxBlockAddressBytes = 4 * maxAddressBytes;
    // Room for a few levels around a large message, never near the worker's memory cap.
    const qint64 maxCopiedBytes = std::clamp<qint64>(qint64(data.size()) * 6, qint64(256) * 1024 * 1024, qint64(1024) * 1024 * 1024);
    struct Level {
        // What its boundary lines start with in the message; empty when none is known.
        QByteArray boundary;
        // The first byte of the boundary given in its place, or 0.
        char renamed = 0;
        bool message = false;
        // The boundary as KMime reads it, once renamed.
        QByteArray seen;
    };
    QList<Level> levels;
    int messages = 0;
    bool inHeader = true;
    bool headerStart = true;
    bool inType = false;
    bool typeSeen = false;
    // A field being left out with its continuation lines.
    bool droppingField = false;
    qsizetype typeLineAt = -1;
    bool inAddress = false;
    bool addressFull = false;
    qsizetype addressBytes = 0;
    // Bytes of address fields kept in the header block being read.
    qsizetype blockAddressBytes = 0;
    // Where the type of the message being read starts, while its header block is read.
    qsizetype messageTypeAt = -1;
    qint64 copied = 0;
    QByteArray type;
    char *d = data.data();
    const qsizetype size = data.size();
    qsizetype read = 0;
    qsizetype write = 0;
    while (read < size) {
        const qsizetype lineStart = write;
        copyNormalisedLine(d, size, read, write, inHeader);
        QByteArrayView line(d + lineStart, write - lineStart);
        bool keepLineFeed = true;
        if (inHeader) {
            if (!line.isEmpty() && isBlankLine(line) && !(line.size() == 1 && line.front() == '\r')) {
                // Only blanks: the end of the block, as mail readers take it.
                write = lineStart;
                line = {};
            }
            if (headerStart && !line.isEmpty() && !isFieldLine(line) && !line.startsWith("From ") && messageTypeAt >= 0 && !levels.isEmpty()
                && levels.constLast().message) {
                // A forwarded message that is only a body: read as the text it is.
                std::memcpy(d + messageTypeAt, "text/plain    ", 14);
                levels.removeLast();
                --messages;
                inHeader = false;
            }
            headerStart = false;
        }
        if (inHeader) {
            if (line.isEmpty() || line == "\r") {
                if (!typeSeen && !levels.isEmpty() && levels.constLast().message && headerBlockFollows(d, size, read + 1)) {
                    // A stray empty line inside the header block of a forwarded message.
                    write = lineStart;
                    if (read < size) {
                        ++read;
                    }
                    continue;
                }
                inHeader = false;
                inType = false;
                inAddress = false;
                droppingField = false;
                blockAddressBytes = 0;
                const QByteArray mimeType = mediaType(type);
                messageTypeAt = -1;
                if (mimeType.startsWith("multipart/")) {
                    Level level;
                    level.boundary = boundaryParameter(type);
                    level.seen = level.boundary;
                    const bool clashes = std::any_of(levels.cbegin(), levels.cend(), [&level](const Level &outer) {
                        return boundariesClash(outer.seen, level.boundary);
                    });
                    const qsizetype valueAt = clashes && typeLineAt >= 0 ? boundaryValueAt(d, typeLineAt, lineStart, level.boundary) : -1;
                    if (valueAt >= 0) {
                        for (const char candidate : QByteArrayView("QZXJKqzxjk0123456789")) {
                            QByteArray renamed = level.boundary;
                            renamed[0] = candidate;
                            if (std::none_of(levels.cbegin(), levels.cend(), [&renamed](const Level &outer) {
                                    return boundariesClash(outer.seen, renamed) || boundariesClash(renamed, outer.seen);
                                })) {
                                d[valueAt] = candidate;
                                level.renamed = candidate;
                                level.seen = renamed;
                                break;
                            }
                        }
                    }
                    // Every multipart counts toward the nesting, with a boundary or without one KMime could read.
                    levels.append(level);
                } else if (mimeType == "message/rfc822" || mimeType == "message/global") {
                    Level message;
                    message.message = true;
                    levels.append(message);
                    ++messages;
                    inHeader = true;
                    headerStart = true;
                    if (typeLineAt >= 0) {
                        const QByteArrayView typeLine(d + typeLineAt, lineStart - typeLineAt);
                        for (qsizetype at = 0; at + 14 <= typeLine.size(); ++at) {
                            const QByteArrayView candidate = typeLine.sliced(at, 14);
                            if (candidate.compare("message/rfc822", Qt::CaseInsensitive) == 0
                                || candidate.compare("message/global", Qt::CaseInsensitive) == 0) {
                                messageTypeAt = typeLineAt + at;
                                break;
                            }
                        }
                    }
                }
                type.clear();
                typeSeen = false;
                typeLineAt = -1;
                if (messages > maxMessages || levels.size() > maxNesting) {
                    write = lineStart;
                    break;
                }
            } else if (line.front() == ' ' || line.front() == '\t') {
                if (droppingField) {
                    write = lineStart;
                    keepLineFeed = false;
                } else if (inType && type.size() < maxTypeLength) {
                    type += line.toByteArray().left(maxTypeLength);
                }
                if (inAddress) {
                    if (addressFull || addressBytes + line.size() > maxAddressBytes) {
                        // The rest of a long address list goes, continuation lines included.
                        write = lineStart;
                        keepLineFeed = false;
                        addressFull = true;
                    }
                    addressBytes += line.size();
                }
            } else {
                inType = line.size() >= 13 && line.first(13).compare("Content-Type:", Qt::CaseInsensitive) == 0;
                // KMime reads the first type of a part: a second one goes, folds and all, lest the nesting be read otherwise.
                droppingField = inType && typeSeen;
                if (droppingField) {
                    inType = false;
                    write = lineStart;
                    keepLineFeed = false;
                } else if (inType) {
                    type = line.sliced(13).toByteArray().left(maxTypeLength);
                    typeSeen = true;
                    typeLineAt = lineStart;
                }
                inAddress = !droppingField && isAddressField(line);
                addressFull = false;
                addressBytes = line.size();
                if (inAddress && blockAddressBytes >= maxBlockAddressBytes) {
                    // Address fields given again and again: past the block's share, they go whole.
                    droppingField = true;
                    inAddress = false;
                    write = lineStart;
                    keepLineFeed = false;
                } else if (inAddress && line.size() > maxAddressBytes) {
                    // Cut at the last address that fits.
                    const qsizetype comma = line.first(maxAddressBytes).lastIndexOf(',');
                    write = lineStart + (comma > 0 ? comma : maxAddressBytes);
                    addressFull = true;
                }
            }
            if (inAddress) {
                blockAddressBytes += write - lineStart;
            }
        }
        // KMime splits a multipart at its boundary lines wherever they are, in a part's header block too.
        if (line.startsWith("--") && !levels.isEmpty()) {
            const QByteArrayView rest = line.sliced(2);
            for (qsizetype i = levels.size() - 1; i >= 0; --i) {
                const Level &level = levels.at(i);
                if (level.message || level.boundary.isEmpty() || !rest.startsWith(level.boundary)) {
                    continue;
                }
                if (level.renamed) {
                    d[lineStart + 2] = level.renamed;
                }
                const bool closing = rest.sliced(level.boundary.size()).startsWith("--");
                while (levels.size() > i + 1) {
                    if (levels.constLast().message) {
                        --messages;
                    }
                    levels.removeLast();
                }
                if (closing) {
                    levels.removeLast();
                    inHeader = false;
                } else {
                    inHeader = true;
                    headerStart = true;
                }
                // A header block cut short by the line says nothing of the next part.
                messageTypeAt = -1;
                type.clear();
                typeSeen = false;
                typeLineAt = -1;
                inType = false;
                inAddress = false;
                droppingField = false;
                blockAddressBytes = 0;
                break;
            }
        }
        copied += qint64(write - lineStart + 1) * std::max<qsizetype>(1, levels.size());
        if (copied > maxCopiedBytes) {
            write = lineStart;
            break;
        }
        if (read < size) {
            if (keepLineFeed) {
                d[write++] = '\n';
            }
            ++read;
        }
    }
    data.truncate(write);
}

// The messages of an mbox: each starts with a "From " envelope line at the
// start of the file or after an empty line. The envelope line is left out
// and ">From " quoting in the bodies undone.
QList<QByteArray> mboxMessages(const QByteArray &data)
{
    QList<qsizetype> starts;
    for (qsizetype at = 0; at >= 0 && at < data.size();) {
        if (QByteArrayView(data).sliced(at).startsWith("From ") && (at == 0 || (at >= 2 && data.at(at - 2) == '\n'))) {
            starts << at;
        }
        at = data.indexOf('\n', at);
        if (at >= 0) {
            ++at;
        }
    }
    QList<QByteArray> messages;
    for (qsizetype i = 0; i < starts.size(); ++i) {
        const qsizetype start = starts.at(i);
        const qsizetype end = i + 1 < starts.size() ? starts.at(i + 1) : data.size();
        const qsizetype headers = data.indexOf('\n', start);
        if (headers < 0 || headers >= end) {
            continue;
        }
        QByteArray message;
        message.reserve(end - headers);
        for (qsizetype at = headers + 1; at < end;) {
            qsizetype lineEnd = data.indexOf('\n', at);
            lineEnd = lineEnd < 0 || lineEnd >= end ? end : lineEnd + 1;
            qsizetype quotes = 0;
            while (at + quotes < lineEnd && data.at(at + quotes) == '>') {
                ++quotes;
            }
            const bool quoted = quotes > 0 && QByteArrayView(data).sliced(at + quotes).startsWith("From ");
            message.append(data.constData() + at + (quoted ? 1 : 0), lineEnd - at - (quoted ? 1 : 0));
            at = lineEnd;
        }
        messages << message;
    }
    return messages;
}

QString headerSubject(const QByteArray &message)
{
    qsizetype end = message.indexOf("\n\n");
    QByteArray header = message.left(end < 0 ? message.size() : end + 1);
    prepareMessage(header, 0);
    KMime::Message head;
    head.setHead(header);
    head.parse();
    return head.subject(false) ? head.subject(false)->asUnicodeString().trimmed() : QString();
}

// The name of an attachment in the message; an attached message is named after its subject.
QString attachmentName(KMime::Content *content, int index)
{
    QString name;
    if (const auto *disposition = content->contentDisposition(false)) {
        name = disposition->filename();
    }
    if (name.isEmpty()) {
        if (const auto *type = content->contentType(false)) {
            name = type->name();
        }
    }
    if (name.isEmpty() && content->bodyIsMessage()) {
        if (const auto *subject = content->bodyAsMessage()->subject(false)) {
            name = subject->asUnicodeString();
        }
        name = (name.isEmpty() ? QStringLiteral("message") : name) + QStringLiteral(".eml");
    }
    return name.isEmpty() ? QStringLiteral("attachment-%1").arg(index) : name;
}

QByteArray mimeTypeOf(KMime::Content *content)
{
    const auto *type = content->contentType(false);
    return type ? type->mimeType().toLower() : QByteArray("text/plain");
}

QByteArray charsetOf(KMime::Content *content)
{
    const auto *type = content->contentType(false);
    return type ? type->parameter("charset").toLatin1() : QByteArray();
}

// What CMS data holds, as far as it can be read without a key.
enum class CmsKind {
    // Not CMS, or a form of it that holds nothing to read here (a detached signature).
    None,
    // Signed data with its content inside: readable by anyone.
    Signed,
    // Enveloped or encrypted data: unreadable without the recipient's key.
    Encrypted,
};

/**
 * The kind of the CMS (PKCS #7) structure in @p data, DER, BER or PEM, and
 * for signed data the content it signs, in @p content. Read with OpenSSL,
 * whose parser bounds its own nesting; no signature is verified, none needs
 * to be to read the content.
 */
CmsKind readCms(const QByteArray &data, QByteArray *content)
{
    if (data.isEmpty() || data.size() > std::numeric_limits<int>::max()) {
        return CmsKind::None;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.constData(), int(data.size())), &BIO_free);
    if (!bio) {
        return CmsKind::None;
    }
    CMS_ContentInfo *parsed = data.startsWith("-----BEGIN") ? PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr)
                                                            : d2i_CMS_bio(bio.get(), nullptr);
    // A failed parse leaves its reasons queued; a worker reads many attachments.
    ERR_clear_error();
    if (!parsed) {
        return CmsKind::None;
    }
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(parsed, &CMS_ContentInfo_free);
    switch (OBJ_obj2nid(CMS_get0_type(cms.get()))) {
    case NID_pkcs7_signed: {
        ASN1_OCTET_STRING **signedContent = CMS_get0_content(cms.get());
        if (!signedContent || !*signedContent) {
            return CmsKind::None;
        }
        *content = QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(*signedContent)), ASN1_STRING_length(*signedContent));
        return CmsKind::Signed;
    }
    case NID_pkcs7_enveloped:
    case NID_pkcs7_encrypted:
    case NID_id_smime_ct_authEnvelopedData:
        return CmsKind::Encrypted;
    default:
        return CmsKind::None;
    }
}

// An S/MIME part: by its type, or by the name an S/MIME file has when sent as a plain file.
bool isSmime(KMime::Content *content)
{
    const QByteArray type = mimeTypeOf(content);
    if (type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime") {
        return true;
    }
    QString name;
    if (const auto *disposition = content->contentDisposition(false)) {
        name = disposition->filename();
    }
    if (name.isEmpty()) {
        if (const auto *contentType = content->contentType(false)) {
            name = contentType->name();
        }
    }
    return name.endsWith(QLatin1String(".p7m"), Qt::CaseInsensitive);
}

// The S/MIME type a part declares, lower case; empty when none.
QString smimeType(KMime::Content *content)
{
    const auto *type = content->contentType(false);
    return type ? type->parameter("smime-type").toLower() : QString();
}

// A part of PGP/MIME encrypted content: every part of a multipart/encrypted
// but its control part and a text part that holds no PGP message (a clear
// part that a mailer put beside the encrypted one).
bool isPgpEncryptedPart(KMime::Content *content)
{
    const QByteArray type = mimeTypeOf(content);
    if (type == "application/pgp-encrypted") {
        return false;
    }
    if (type.startsWith("text/")) {
        return content->body().contains("-----BEGIN PGP MESSAGE-----");
    }
    return true;
}

/**
 * (Named apart from KMime's isEncrypted(Message *), which argument-dependent
 * lookup would prefer for a message and which takes any S/MIME for encrypted.)
 * Encrypted content: a part of PGP/MIME (multipart/encrypted) and S/MIME
 * enveloped data. Signed data is readable and read; S/MIME data that cannot
 * be read as CMS counts as encrypted unless it says it is signed.
 */
bool isEncryptedPart(KMime::Content *content)
{
    if (isSmime(content)) {
        QByteArray signedContent;
        switch (readCms(content->decodedContent(), &signedContent)) {
        case CmsKind::Signed:
            return false;
        case CmsKind::Encrypted:
            return true;
        case CmsKind::None:
            break;
        }
        const QString declared = smimeType(content);
        const QByteArray type = mimeTypeOf(content);
        return (type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime")
            && (declared.isEmpty() || declared == QLatin1String("enveloped-data") || declared == QLatin1String("authenveloped-data"));
    }
    for (KMime::Content *part = content; part; part = part->parent()) {
        const auto *type = part->contentType(false);
        if (!type) {
            continue;
        }
        const QByteArray mimeType = type->mimeType().toLower();
        if (mimeType == "multipart/encrypted") {
            return part == content || isPgpEncryptedPart(content);
        }
        if (mimeType == "application/pgp-encrypted" && part == content) {
            return true;
        }
        // An attached message starts an envelope of its own.
        if (part != content && part->bodyIsMessage()) {
            break;
        }
    }
    return false;
}

bool isAttachment(KMime::Content *content)
{
    const auto *disposition = content->contentDisposition(false);
    return disposition && disposition->disposition() == KMime::Headers::CDattachment;
}

// A part a mail reader shows as text where it stands: text/plain and
// text/html (and the report parts of a bounce) that are not attachments.
bool isInlineText(KMime::Content *content)
{
    if (isAttachment(content) || content->bodyIsMessage()) {
        return false;
    }
    const QByteArray type = mimeTypeOf(content);
    if (type == "text/plain" || type == "text/html") {
        // A named text part without a disposition is a file sent along.
        const auto *disposition = content->contentDisposition(false);
        const auto *contentType = content->contentType(false);
        const bool named = (disposition && !disposition->filename().isEmpty()) || (contentType && !contentType->name().isEmpty());
        return !named || (disposition && disposition->disposition() == KMime::Headers::CDinline);
    }
    return type == "message/delivery-status" || type == "text/rfc822-headers";
}

// The share of @p bytes that no text holds: control characters, and bytes
// that are no UTF-8 when the part is read as UTF-8 (@p utf8).
double garbageShare(QByteArrayView bytes, bool utf8)
{
    if (bytes.isEmpty()) {
        return 0;
    }
    qsizetype bad = 0;
    for (const char c : bytes) {
        const uchar u = uchar(c);
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f') || u == 0x7f) {
            ++bad;
        }
    }
    if (utf8 && !bytes.isValidUtf8()) {
        bad += std::count_if(bytes.begin(), bytes.end(), [](char c) {
            return uchar(c) >= 0x80;
        }) / 2;
    }
    return double(bad) / double(bytes.size());
}

// A base64 body with more bytes outside its alphabet than a wrapped line would have.
bool isFalseBase64(QByteArrayView raw)
{
    qsizetype counted = 0;
    qsizetype foreign = 0;
    for (const char c : raw) {
        if (isBlank(c) || c == '\n' || c == '\r') {
            continue;
        }
        ++counted;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')) {
            ++foreign;
        }
    }
    return counted > 0 && foreign * 10 > counted;
}

/**
 * The bytes of a leaf part, decoded by its transfer encoding, unless the
 * label is false: a base64 body that is no base64, or a text part whose
 * decoded bytes are mostly no text where its raw content is text. Then the
 * raw content, as mail readers show it.
 */
QByteArray partBytes(KMime::Content *content)
{
    const QByteArray decoded = content->decodedContent();
    const auto *encoding = content->contentTransferEncoding(false);
    if (!encoding || (encoding->encoding() != KMime::Headers::CEbase64 && encoding->encoding() != KMime::Headers::CEquPr)) {
        return decoded;
    }
    const QByteArray raw = content->body();
    if (encoding->encoding() == KMime::Headers::CEbase64 && isFalseBase64(raw)) {
        return raw;
    }
    if (!mimeTypeOf(content).startsWith("text/")) {
        return decoded;
    }
    const QByteArray charset = TextDecoder::detectCharset(decoded, charsetOf(content));
    // UTF-16 and UTF-32 text is full of bytes that would be control characters one by one.
    if (charset.startsWith("UTF-16") || charset.startsWith("UTF-32")) {
        return decoded;
    }
    const bool utf8 = charset == "UTF-8";
    if (garbageShare(decoded, utf8) > 0.05 && garbageShare(raw, utf8) < 0.01) {
        return raw;
    }
    return decoded;
}

// A delivery report's status fields, one a line: folds undone, blanks
// simplified, the empty lines between its blocks dropped.
QString deliveryStatusText(const QString &status)
{
    QStringList fields;
    for (const QStringView line : QStringView(status).split(u'\n')) {
        const QString simplified = line.toString().simplified();
        if (simplified.isEmpty()) {
            continue;
        }
        if (!fields.isEmpty() && !line.isEmpty() && line.front().isSpace()) {
            fields.last() += QLatin1Char(' ') + simplified;
        } else {
            fields << simplified;
        }
    }
    return fields.join(QLatin1Char('\n'));
}

QString headerBlockText(QByteArray header)
{
    if (!header.endsWith('\n')) {
        header += '\n';
    }
    prepareMessage(header, 0);
    KMime::Message head;
    head.setHead(header);
    head.parse();
    const MessageBody::Envelope envelope{
        head.from(false) ? head.from(false)->asUnicodeString() : QString(),
        head.to(false) ? head.to(false)->asUnicodeString() : QString(),
        head.cc(false) ? head.cc(false)->asUnicodeString() : QString(),
        head.subject(false) ? head.subject(false)->asUnicodeString() : QString(),
        head.date(false) ? head.date(false)->dateTime() : QDateTime(),
    };
    return envelope.headerLines().trimmed();
}

QString partText(KMime::Content *content)
{
    const QByteArray type = mimeTypeOf(content);
    const QByteArray bytes = partBytes(content);
    const QByteArray charset = charsetOf(content);
    if (type == "text/html") {
        return MessageBody::fromHtml(bytes, charset);
    }
    // The header block of a returned message, shown as a forwarded message's is.
    if (type == "text/rfc822-headers") {
        return headerBlockText(bytes);
    }
    // Labels nobody knows and parts without one are read by the decoder's
    // fallbacks, never with a replacement character for what they read.
    const QString text = TextDecoder::decode(bytes, charset).text;
    if (type == "message/delivery-status") {
        return deliveryStatusText(text);
    }
    return text.trimmed();
}

/**
 * What a message shows, in its order, as a reader would: the text of each
 * inline text part (of an alternative, the plain one, else the HTML one)
 * and every other part as a member (attachments, attached or forwarded
 * messages, inline images, encrypted parts). Each part is visited once.
 */
class PartWalk
{
public:
    explicit PartWalk(int maxDepth)
        : m_maxDepth(maxDepth)
    {
    }

    QStringList texts;
    QList<KMime::Content *> members;
    // Encrypted parts of an encrypted message, shown by the notice in its text.
    bool encryptedBody = false;

    void walk(KMime::Content *content, bool membersOnly)
    {
        const QByteArray type = mimeTypeOf(content);
        if (content->bodyIsMessage()) {
            members << content;
            return;
        }
        const QList<KMime::Content *> children = content->contents();
        if (children.isEmpty()) {
            leaf(content, type, membersOnly);
            return;
        }
        if (type == "multipart/alternative") {
            KMime::Content *shown = preferred(children);
            for (KMime::Content *child : children) {
                walk(child, membersOnly || child != shown);
            }
            return;
        }
        const bool signedParts = type == "multipart/signed";
        for (KMime::Content *child : children) {
            // A signature is no content of the message.
            const QByteArray childType = mimeTypeOf(child);
            if (signedParts && (childType == "application/pgp-signature" || childType.endsWith("pkcs7-signature"))) {
                continue;
            }
            walk(child, membersOnly);
        }
    }

    /**
     * The parts of a message that is multipart/encrypted as a whole: its
     * encrypted parts are the notice of its text, a clear part beside them
     * is read.
     */
    void walkEncrypted(KMime::Content *message)
    {
        for (KMime::Content *child : message->contents()) {
            if (isPgpEncryptedPart(child)) {
                encryptedBody = true;
            } else {
                walk(child, false);
            }
        }
    }

private:
    // S/MIME signed data nested in signed data, read at most this deep.
    static constexpr int maxSignedNesting = 2;

    void leaf(KMime::Content *content, const QByteArray &type, bool membersOnly)
    {
        // The control part of PGP/MIME holds nothing but a version.
        if (type == "application/pgp-encrypted") {
            return;
        }
        if (isSmime(content) && m_signedNesting < maxSignedNesting) {
            QByteArray signedContent;
            if (readCms(content->decodedContent(), &signedContent) == CmsKind::Signed) {
                // The signed entity takes the place of its envelope, read as any
                // part; signing made its line ends CRLF.
                signedContent = KMime::CRLFtoLF(signedContent);
                prepareMessage(signedContent, m_maxDepth);
                auto unwrapped = std::make_unique<KMime::Content>();
                unwrapped->setContent(signedContent);
                unwrapped->parse();
                ++m_signedNesting;
                walk(unwrapped.get(), membersOnly);
                --m_signedNesting;
                m_unwrapped.push_back(std::move(unwrapped));
                return;
            }
        }
        if (isEncryptedPart(content)) {
            members << content;
            return;
        }
        if (isInlineText(content)) {
            if (!membersOnly) {
                const QString text = partText(content);
                if (!text.isEmpty()) {
                    texts << text;
                }
            }
            return;
        }
        members << content;
    }

    // The alternative shown: plain text first, then HTML, else the last one.
    static KMime::Content *preferred(const QList<KMime::Content *> &children)
    {
        for (const char *wanted : {"text/plain", "text/html"}) {
            for (KMime::Content *child : children) {
                if (child->contents().isEmpty() && mimeTypeOf(child) == wanted && isInlineText(child)) {
                    return child;
                }
            }
        }
        return children.constLast();
    }

    int m_maxDepth;
    int m_signedNesting = 0;
    // The unwrapped signed entities, alive as long as their parts are walked.
    std::vector<std::unique_ptr<KMime::Content>> m_unwrapped;
};

void extractMessage(QByteArray data, KFileMetaData::ExtractionResult *result)
{
    KMime::Message message;
    // The parse stops short of a nesting deeper than the walk would read:
    // the walk reaches its depth limit on what remains.
    const WalkResult *walk = WalkResult::from(result);
    const int maxDepth = walk ? walk->state().settings.limits.maxDepth : ContainerWalk::Limits().maxDepth;
    // A byte order mark that an editor put before the header block is no part of its first field.
    if (data.startsWith("\xEF\xBB\xBF")) {
        data.remove(0, 3);
    }
    // A message that starts with its body (a forwarded one whose header
    // block was dropped) has an empty header block.
    const qsizetype firstLineEnd = data.indexOf('\n');
    const QByteArrayView firstLine = QByteArrayView(data).first(firstLineEnd < 0 ? data.size() : firstLineEnd);
    if (!firstLine.isEmpty() && !isBlankLine(firstLine) && !isFieldLine(firstLine) && !firstLine.startsWith("From ")) {
        data.prepend('\n');
    }
    prepareMessage(data, maxDepth);
    message.setContent(data);
    message.parse();

    const QString subject = message.subject(false) ? message.subject(false)->asUnicodeString() : QString();
    const QString from = message.from(false) ? message.from(false)->asUnicodeString() : QString();
    const QString to = message.to(false) ? message.to(false)->asUnicodeString() : QString();
    const QString cc = message.cc(false) ? message.cc(false)->asUnicodeString() : QString();
    const QDateTime date = message.date(false) ? message.date(false)->dateTime() : QDateTime();

    const MessageBody::Envelope envelope{from, to, cc, subject, date};
    const std::unique_ptr<ContainerScope> scope = envelope.open(result);
    if (!scope) {
        return;
    }
    PartWalk parts(maxDepth);
    if (mimeTypeOf(&message) == "multipart/encrypted") {
        parts.walkEncrypted(&message);
    } else if (isEncryptedPart(&message)) {
        // Nothing else of it can be read: its parts are the envelope.
        scope->appendText(QLatin1Char('\n') + StoredNotices::encrypted());
        return;
    } else {
        parts.walk(&message, false);
    }
    for (const QString &text : std::as_const(parts.texts)) {
        scope->appendText(QLatin1Char('\n') + text);
    }
    if (parts.encryptedBody) {
        scope->appendText(QLatin1Char('\n') + StoredNotices::encrypted());
    }
    int index = 0;
    for (KMime::Content *attachment : std::as_const(parts.members)) {
        if (scope->stopped()) {
            break;
        }
        ++index;
        const QString name = attachmentName(attachment, index);
        if (isEncryptedPart(attachment)) {
            scope->addEncryptedMember(name);
        } else if (attachment->bodyIsMessage()) {
            scope->addMember(name, attachment->bodyAsMessage()->encodedContent());
        } else {
            scope->addMember(name, partBytes(attachment));
        }
    }
}

// An mbox of several messages: a container whose members are its messages.
void extractMailbox(const QList<QByteArray> &messages, KFileMetaData::ExtractionResult *result)
{
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
        return;
    }
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    int index = 0;
    for (const QByteArray &message : messages) {
        if (scope.stopped()) {
            break;
        }
        ++index;
        const QString subject = headerSubject(message);
        scope.addMember((subject.isEmpty() ? QStringLiteral("message-%1").arg(index) : subject) + QStringLiteral(".eml"), message);
    }
}
} // namespace

MailExtractor::MailExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void MailExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    QFile file(result->inputUrl());
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxMessageBytes) {
        return;
    }
    // An S/MIME file of its own (smime.p7m): what it signs is read as a message part.
    const QString type = result->inputMimetype();
    if (type == QLatin1String("application/pkcs7-mime") || type == QLatin1String("application/x-pkcs7-mime")) {
        QByteArray content;
        switch (readCms(file.readAll(), &content)) {
        case CmsKind::Signed:
            extractMessage(KMime::CRLFtoLF(content), result);
            break;
        case CmsKind::Encrypted:
            if (const std::unique_ptr<ContainerScope> scope = MessageBody::Envelope{}.open(result)) {
                scope->appendText(StoredNotices::encrypted());
            }
            break;
        case CmsKind::None:
            break;
        }
        return;
    }
    // Saved messages often keep the CRLF line ends of the wire; KMime parses LF ones.
    QByteArray data = KMime::CRLFtoLF(file.readAll());
    file.close();

    // A message saved in mbox form starts with its envelope line.
    if (data.startsWith("From ")) {
        const QList<QByteArray> messages = mboxMessages(data);
        if (messages.size() > 1) {
            extractMailbox(messages, result);
            return;
        }
        extractMessage(messages.isEmpty() ? QByteArray() : messages.constFirst(), result);
        return;
    }
    extractMessage(std::move(data), result);
}
