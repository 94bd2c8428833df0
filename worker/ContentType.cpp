// SPDX-License-Identifier: GPL-3.0-or-later
#include "ContentType.h"

#include <KFileMetaData/MimeUtils>

#include <QFile>
#include <QMimeDatabase>

#include <archive.h>

#include <memory>

namespace
{
// Enough of a file to tell text from bytes, read whatever the file's size.
constexpr qint64 sampleSize = 64 * 1024;
// A Gnumeric workbook names its namespace in its first element.
constexpr qint64 gnumericHead = 4096;

const QString plainText = QStringLiteral("text/plain");
const QString octetStream = QStringLiteral("application/octet-stream");

bool isTextType(const QMimeType &type)
{
    // Inheritance brings in subtypes such as source code and XML, so detect() checks their bytes
    // as it does those of plain text.
    return type.name() == plainText || type.inherits(plainText);
}

QByteArray inflatedHead(const QString &path)
{
    // The deleter frees the reader on every return path, including the early one below.
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    // The raw format presents the inflated stream as a single entry, whose header has to be read
    // before its data.
    archive_read_support_format_raw(reader.get());
    const QByteArray encoded = QFile::encodeName(path);
    archive_entry *entry = nullptr;
    if (archive_read_open_filename(reader.get(), encoded.constData(), 16 * 1024) != ARCHIVE_OK
        || archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) {
        return {};
    }
    QByteArray head(gnumericHead, Qt::Uninitialized);
    qint64 filled = 0;
    // One read may deliver less than was asked for, so reading goes on until the buffer is full.
    // End of data (0) or an error (negative) stops it, and what was inflated so far is kept.
    while (filled < head.size()) {
        const la_ssize_t count = archive_read_data(reader.get(), head.data() + filled, size_t(head.size() - filled));
        if (count <= 0) {
            break;
        }
        filled += count;
    }
    head.truncate(filled);
    return head;
}

// A disc's volume descriptors start at 32 KiB, each 2 KiB: ISO 9660's "CD001", UDF's "BEA01", "NSR02", "NSR03".
bool isDiscImage(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // Sector 16 is byte 32768, and the extra 1 skips the descriptor's type byte, so the first
    // identifier is read at 32769. In a file that ends earlier, no identifier matches.
    for (qint64 sector = 16; sector < 20; ++sector) {
        if (!file.seek(sector * 2048 + 1)) {
            return false;
        }
        const QByteArray id = file.read(5);
        if (id == "CD001" || id == "BEA01" || id == "NSR02" || id == "NSR03") {
            return true;
        }
    }
    return false;
}

bool isGnumeric(QByteArrayView head)
{
    return head.trimmed().startsWith("<?xml") && head.contains("http://www.gnumeric.org/v10.dtd");
}
} // namespace

namespace ContentType
{
bool looksLikeText(QByteArrayView sample)
{
    // This must come before the NUL test, because UTF-16 text stores ASCII characters with a zero
    // byte.
    if (sample.startsWith("\xEF\xBB\xBF") || sample.startsWith("\xFF\xFE") || sample.startsWith("\xFE\xFF")) {
        return true;
    }
    qsizetype control = 0;
    for (const char c : sample) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes;
        // unsigned, they pass, so UTF-8 and 8-bit encodings read as text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            return false;
        }
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != '\v' && byte != 0x1b) || byte == 0x7f) {
            ++control;
        }
    }
    // Multiplying avoids rounding: 100 bytes may hold 5 control bytes (100 <= 100) but not 6
    // (120). An empty sample passes, so an empty file keeps its type.
    return control * 20 <= sample.size();
}

QMimeType detect(const QString &path, const QMimeDatabase &mimeDatabase)
{
    QMimeType type = KFileMetaData::MimeUtils::strictMimeType(path, mimeDatabase);
    if (!type.isValid()) {
        type = mimeDatabase.mimeTypeForFile(path);
    }
    // Only files that nothing else recognised are probed for disc descriptors.
    if (type.name() == octetStream && isDiscImage(path)) {
        return mimeDatabase.mimeTypeForName(QStringLiteral("application/vnd.efi.iso"));
    }
    if (type.name() == QLatin1String("application/gzip") || type.name() == QLatin1String("application/x-gnumeric")) {
        if (isGnumeric(inflatedHead(path))) {
            return mimeDatabase.mimeTypeForName(QStringLiteral("application/x-gnumeric"));
        }
        return type;
    }
    if (!isTextType(type)) {
        return type;
    }
    // Content that said something of its own (a message, a calendar) is believed; a text only by name, or by a
    // start that looked like text, is checked.
    const QMimeType byContent = mimeDatabase.mimeTypeForFile(path, QMimeDatabase::MatchContent);
    // The content match only decides whether to check the bytes; the type returned is still the
    // one found above.
    if (byContent.name() != plainText && byContent.name() != octetStream) {
        return type;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return type;
    }
    if (!looksLikeText(file.read(sampleSize))) {
        return mimeDatabase.mimeTypeForName(octetStream);
    }
    return type;
}
} // namespace ContentType
