// SPDX-License-Identifier: GPL-3.0-or-later
//
// The MAPI property reader of the Outlook plugin on any bytes: first as one
// __properties_version1.0 stream and as string and time values, then as a
// whole compound file read by libgsf from memory, every storage walked as the
// plugin walks it (recipients, attachments, embedded messages) within the
// walk's default limits: depth, members, and bytes written out by size and
// by ratio.
#include <ContainerLimits.h>
#include <MapiStorage.h>
#include <Ole2Directory.h>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace
{
// The properties the plugin reads, by kind.
constexpr quint16 textProperties[] = {0x0037, 0x0C1A, 0x0C1F, 0x5D01, 0x0E03, 0x0E04, 0x1000,
                                      0x1013, 0x3001, 0x3003, 0x39FE, 0x3704, 0x3707};
constexpr quint16 timeProperties[] = {0x0039, 0x0E06};
constexpr quint16 binaryProperties[] = {0x1009, 0x1013};
constexpr quint16 codePageId = 0x3FDE;
constexpr quint16 recipientTypeId = 0x0C15;
constexpr quint16 attachMethodId = 0x3705;
constexpr quint16 attachDataId = 0x3701;
constexpr quint64 embeddedMessage = 5;
constexpr size_t readBlock = 64 * 1024;

struct Walk {
    ContainerWalk::Limits limits;
    qint64 members = 0;
    qint64 written = 0;
    qint64 maxWritten = 0;

    bool full() const
    {
        return members > limits.maxMembers || written > maxWritten;
    }

    void message(GsfInfile *folder, int headerSize, int depth)
    {
        MapiStorage storage(folder);
        storage.setHeaderSize(headerSize);
        if (const std::optional<quint64> codePage = storage.fixed(codePageId, 0x0003)) {
            storage.setCodePage("windows-" + QByteArray::number(*codePage));
        }
        properties(storage);
        for (const auto &[name, recipient] : storage.folders("__recip_version1.0_#")) {
            GObjectPointer<GsfInfile> owner(recipient);
            if (++members > limits.maxMembers) {
                continue;
            }
            MapiStorage entry(recipient);
            entry.setHeaderSize(MapiProperties::RecipientHeader);
            properties(entry);
            entry.fixed(recipientTypeId, 0x0003);
        }
        for (const auto &[name, attachmentFolder] : storage.folders("__attach_version1.0_#")) {
            GObjectPointer<GsfInfile> owner(attachmentFolder);
            if (++members > limits.maxMembers || full()) {
                continue;
            }
            MapiStorage attachment(attachmentFolder);
            attachment.setHeaderSize(MapiProperties::AttachmentHeader);
            properties(attachment);
            const std::optional<quint64> method = attachment.fixed(attachMethodId, 0x0003);
            GObjectPointer<GsfInput> object(attachment.child(MapiProperties::streamName(attachDataId, 0x000D)));
            if (method && *method == embeddedMessage && object && GSF_IS_INFILE(object.get())) {
                if (depth < limits.maxDepth) {
                    message(GSF_INFILE(object.get()), MapiProperties::EmbeddedMessageHeader, depth + 1);
                }
                continue;
            }
            GObjectPointer<GsfInput> data(attachment.child(MapiProperties::streamName(attachDataId, 0x0102)));
            if (data) {
                copy(data.get());
            }
        }
    }

    static void properties(const MapiStorage &storage)
    {
        for (const quint16 id : textProperties) {
            storage.text(id);
        }
        for (const quint16 id : timeProperties) {
            storage.time(id);
        }
        for (const quint16 id : binaryProperties) {
            storage.bytes(id, 0x0102);
        }
    }

    // An attachment's data, read in blocks as the plugin writes it out.
    void copy(GsfInput *data)
    {
        std::unique_ptr<guint8[]> buffer(new guint8[readBlock]);
        for (gsf_off_t left = gsf_input_size(data); left > 0 && written <= maxWritten;) {
            const size_t count = size_t(std::min<gsf_off_t>(left, gsf_off_t(readBlock)));
            if (!gsf_input_read(data, count, buffer.get())) {
                break;
            }
            left -= gsf_off_t(count);
            written += qint64(count);
        }
    }
};

void propertyStream(const QByteArray &bytes)
{
    for (const int headerSize : {int(MapiProperties::TopMessageHeader), int(MapiProperties::EmbeddedMessageHeader),
                                 int(MapiProperties::AttachmentHeader)}) {
        // Tags taken from the bytes, so that some are found.
        for (qsizetype at = headerSize; at + 4 <= bytes.size() && at < headerSize + 16 * 8; at += 16) {
            const quint32 tag = qFromLittleEndian<quint32>(bytes.constData() + at);
            if (const std::optional<quint64> value = MapiProperties::fixedValue(bytes, headerSize, quint16(tag >> 16), quint16(tag))) {
                MapiProperties::fileTime(*value);
                MapiProperties::eightBitString(bytes, "windows-" + QByteArray::number(*value));
            }
        }
    }
    MapiProperties::unicodeString(bytes);
    MapiProperties::eightBitString(bytes, "windows-1252");
}
} // namespace

// libgsf loses the entries of a malformed OLE2 directory it gives up on
// (lsan.supp leaves that to it), but libgsf and glib keep no frame pointers:
// only a full unwind at each allocation shows the leak to be theirs.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gsf_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    propertyStream(bytes);

    // As the worker hands it over: its directory bounded first (see Ole2Directory.h).
    std::vector<uint8_t> bounded(data, data + size);
    if (const int descriptor = memfd_create("ole2", MFD_CLOEXEC); descriptor >= 0) {
        if (write(descriptor, data, size) == ssize_t(size) && Ole2Directory::prepare(descriptor).linksCut > 0) {
            pread(descriptor, bounded.data(), size, 0);
        }
        close(descriptor);
    }
    GObjectPointer<GsfInput> input(gsf_input_memory_new(bounded.data(), gsf_off_t(size), FALSE));
    if (!input) {
        return 0;
    }
    GObjectPointer<GsfInfile> file(gsf_infile_msole_new(input.get(), nullptr));
    if (!file || !isMapiMessage(file.get())) {
        return 0;
    }
    Walk walk;
    // The plugin's ratio: past the first MiB, never more than maxRatio times the file.
    walk.maxWritten = std::min(walk.limits.maxExpandedBytes, std::max<qint64>(qint64(1) << 20, walk.limits.maxRatio * qint64(size)));
    walk.message(file.get(), MapiProperties::TopMessageHeader, 1);
    return 0;
}
