// SPDX-License-Identifier: GPL-3.0-or-later
// Written by hand: no packaged library reads the MAPI property streams of
// .msg files (libytnef reads those of TNEF only).
#include "MapiStorage.h"

#include <QStringDecoder>
#include <QTimeZone>
#include <QtEndian>

#include <algorithm>

// Reads MAPI properties out of one storage of an OLE2 compound file. A string or binary property
// has a stream of its own, named after its id and type: id 0x37 with type 0x1F gives
// __substg1.0_0037001F. Fixed-size values share one stream, which is scanned entry by entry.
// MapiStorage finds the bytes through libgsf and the MapiProperties functions decode them. The
// header size and code page must be set on a storage before its fixed values and 8-bit strings are
// read.
QByteArray MapiProperties::streamName(quint16 id, quint16 type)
{
    return "__substg1.0_" + QByteArray::number(id, 16).rightJustified(4, '0').toUpper()
        + QByteArray::number(type, 16).rightJustified(4, '0').toUpper();
}

std::optional<quint64> MapiProperties::fixedValue(const QByteArray &stream, int headerSize, quint16 id, quint16 type)
{
    // The tag has the id in its high half: id 0x3705 with type 0x0003 is looked for as 0x37050003.
    const quint32 wanted = quint32(id) << 16 | type;
    // With a header of 32 bytes the entries start at 32, 48, 64 and so on; an incomplete one at
    // the end is not read.
    for (qsizetype at = std::max(headerSize, 0); at + 16 <= stream.size(); at += 16) {
        if (qFromLittleEndian<quint32>(stream.constData() + at) == wanted) {
            return qFromLittleEndian<quint64>(stream.constData() + at + 8);
        }
    }
    return {};
}

QString MapiProperties::unicodeString(const QByteArray &value)
{
    // The length is in 16-bit units, so an odd byte at the end is dropped.
    QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(value.constData()), value.size() / 2);
    while (text.endsWith(QChar(0))) {
        text.chop(1);
    }
    return text.trimmed();
}

QString MapiProperties::eightBitString(QByteArray value, const QByteArray &codePage)
{
    while (value.endsWith('\0')) {
        value.chop(1);
    }
    if (value.isEmpty()) {
        return {};
    }
    QStringDecoder decoder(codePage.constData());
    if (!decoder.isValid()) {
        decoder = QStringDecoder(QStringDecoder::Latin1);
    }
    return QString(decoder.decode(value)).trimmed();
}

QDateTime MapiProperties::fileTime(quint64 value)
{
    if (value == 0) {
        return {};
    }
    constexpr qint64 unixEpoch = 11644473600LL;
    // Whole seconds are kept: 116444736000000000 becomes 11644473600 seconds, less the epoch 0,
    // which is the start of 1970.
    return QDateTime::fromSecsSinceEpoch(qint64(value / 10000000ULL) - unixEpoch, QTimeZone::UTC);
}

QByteArray readGsfStream(GsfInput *input, qint64 maxBytes)
{
    const gsf_off_t size = gsf_input_size(input);
    if (size <= 0 || size > maxBytes) {
        return {};
    }
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    // The buffer starts uninitialized, so after a failed read nothing of it may be returned.
    if (!gsf_input_read(input, size_t(size), reinterpret_cast<guint8 *>(data.data()))) {
        return {};
    }
    return data;
}

bool isMapiMessage(GsfInfile *folder)
{
    const int count = gsf_infile_num_children(folder);
    for (int i = 0; i < count; ++i) {
        const char *name = gsf_infile_name_by_index(folder, i);
        if (name && qstrncmp(name, "__substg1.0_", 12) == 0) {
            return true;
        }
    }
    return false;
}

MapiStorage::MapiStorage(GsfInfile *folder)
    : m_folder(folder)
{
}

GsfInput *MapiStorage::child(const QByteArray &name) const
{
    return gsf_infile_child_by_name(m_folder, name.constData());
}

QByteArray MapiStorage::bytes(quint16 id, quint16 type) const
{
    GObjectPointer<GsfInput> input(child(MapiProperties::streamName(id, type)));
    return input ? readGsfStream(input.get(), MapiProperties::maxStreamBytes) : QByteArray();
}

QString MapiStorage::text(quint16 id) const
{
    // The Unicode stream wins; the 8-bit one is tried only when that is missing or empty.
    const QByteArray unicode = bytes(id, 0x001F);
    if (!unicode.isEmpty()) {
        return MapiProperties::unicodeString(unicode);
    }
    return MapiProperties::eightBitString(bytes(id, 0x001E), m_codePage);
}

std::optional<quint64> MapiStorage::fixed(quint16 id, quint16 type) const
{
    GObjectPointer<GsfInput> input(child("__properties_version1.0"));
    if (!input) {
        return {};
    }
    return MapiProperties::fixedValue(readGsfStream(input.get(), MapiProperties::maxStreamBytes), m_headerSize, id, type);
}

QDateTime MapiStorage::time(quint16 id) const
{
    const std::optional<quint64> value = fixed(id, 0x0040);
    return value ? MapiProperties::fileTime(*value) : QDateTime();
}

QList<std::pair<QByteArray, GsfInfile *>> MapiStorage::folders(const char *prefix) const
{
    QList<std::pair<QByteArray, GsfInfile *>> found;
    const int count = gsf_infile_num_children(m_folder);
    for (int i = 0; i < count; ++i) {
        const char *name = gsf_infile_name_by_index(m_folder, i);
        if (name && qstrncmp(name, prefix, qstrlen(prefix)) == 0) {
            GsfInput *child = gsf_infile_child_by_index(m_folder, i);
            // A child that cannot hold others reports a negative count and is released below; a
            // matching storage passes its reference to the list.
            if (child && GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
                found.append({QByteArray(name), GSF_INFILE(child)});
            } else if (child) {
                g_object_unref(child);
            }
        }
    }
    // A fixed order keeps the numbering of unnamed attachments independent of the order in the
    // file's directory.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        return a.first < b.first;
    });
    return found;
}
