// SPDX-License-Identifier: GPL-3.0-or-later
//
// Written by hand: no packaged library reads the MAPI property streams of
// Outlook's .msg files (libytnef reads those of TNEF only). libgsf reads the
// OLE2 compound file; what is read here is the bytes of its streams.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <gsf/gsf-infile.h>
#include <gsf/gsf-input.h>

#include <optional>
#include <utility>

/// Owns one reference to a GObject of libgsf.
template<typename T>
struct GObjectPointer {
    explicit GObjectPointer(T *object = nullptr)
        : m_object(object)
    {
    }
    ~GObjectPointer()
    {
        if (m_object) {
            g_object_unref(m_object);
        }
    }
    GObjectPointer(const GObjectPointer &) = delete;
    GObjectPointer &operator=(const GObjectPointer &) = delete;
    T *get() const
    {
        return m_object;
    }
    explicit operator bool() const
    {
        return m_object != nullptr;
    }
    T *m_object;
};

/// The MAPI property streams of a .msg file, read from their bytes.
namespace MapiProperties
{
/// Past this, a property stream is no header or body worth reading.
constexpr qint64 maxStreamBytes = qint64(32) * 1024 * 1024;

/// The header before the entries of __properties_version1.0, by its storage.
enum HeaderSize : int {
    TopMessageHeader = 32,
    EmbeddedMessageHeader = 24,
    AttachmentHeader = 8,
    RecipientHeader = 8,
};

/// The stream of property @p id of type @p type: "__substg1.0_<ID><TYPE>".
QByteArray streamName(quint16 id, quint16 type);
/**
 * The 8-byte value of fixed-size property @p id of type @p type in the
 * entries of a __properties_version1.0 stream (16 bytes each: tag, flags,
 * value) after a header of @p headerSize bytes. None when absent.
 */
std::optional<quint64> fixedValue(const QByteArray &stream, int headerSize, quint16 id, quint16 type);
/// A PT_UNICODE value: UTF-16LE, without its NULs at the end, trimmed.
QString unicodeString(const QByteArray &value);
/// A PT_STRING8 value in @p codePage (Latin-1 when Qt knows no such code page), trimmed.
QString eightBitString(QByteArray value, const QByteArray &codePage);
/// A PT_SYSTIME value (100 ns steps since 1601) as UTC; invalid for 0.
QDateTime fileTime(quint64 value);
} // namespace MapiProperties

/// One storage of the compound file: a message, an attachment or a recipient.
class MapiStorage
{
public:
    explicit MapiStorage(GsfInfile *folder);

    GsfInfile *folder() const
    {
        return m_folder;
    }
    /// A new reference to the child @p name, null when there is none.
    GsfInput *child(const QByteArray &name) const;
    /// The bytes of property stream @p id, @p type; empty past MapiProperties::maxStreamBytes.
    QByteArray bytes(quint16 id, quint16 type) const;
    /// A string property, Unicode or in the message's code page.
    QString text(quint16 id) const;
    /// The 8-byte value of a fixed-size property from __properties_version1.0.
    std::optional<quint64> fixed(quint16 id, quint16 type) const;
    /// A time property; invalid when absent.
    QDateTime time(quint16 id) const;
    void setHeaderSize(int size)
    {
        m_headerSize = size;
    }
    void setCodePage(const QByteArray &codePage)
    {
        m_codePage = codePage;
    }
    /// Child storages whose name starts with @p prefix, in order of name; each a reference the caller owns.
    QList<std::pair<QByteArray, GsfInfile *>> folders(const char *prefix) const;

private:
    GsfInfile *m_folder;
    int m_headerSize = MapiProperties::TopMessageHeader;
    QByteArray m_codePage = "windows-1252";
};

/// A whole stream of @p input, empty when it is empty or larger than @p maxBytes.
QByteArray readGsfStream(GsfInput *input, qint64 maxBytes);
/// Whether @p folder holds MAPI property streams: a message.
bool isMapiMessage(GsfInfile *folder);
