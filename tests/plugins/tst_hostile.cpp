// SPDX-License-Identifier: GPL-3.0-or-later
// Crafted attachments, one class of attack a row, each made here from a few
// rules: through the real worker with its default limits, each is answered
// by its text or its limit line (never the time limit, the memory limit or a
// crash), and the stored text, metadata block included, keeps within the cap.
#include "StoredText.h"
#include "TextExtractor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <archive.h>
#include <archive_entry.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <zlib.h>

#include <algorithm>
#include <functional>

using namespace Qt::StringLiterals;

namespace
{
// Writes a crafted attachment into the given path.
using Maker = std::function<bool(const QString &path)>;

QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray data;
    for (int i = 0; i < bytes; ++i) {
        data += char((value >> (8 * i)) & 0xff);
    }
    return data;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

Maker bytes(const QByteArray &content)
{
    return [content](const QString &path) {
        return writeFile(path, content);
    };
}

// A head, @p size bytes of @p unit repeated, a tail: written piece by piece.
Maker repeated(const QByteArray &head, const QByteArray &unit, qint64 size, const QByteArray &tail)
{
    return [=](const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(head) != head.size()) {
            return false;
        }
        const QByteArray block = unit.repeated(qsizetype(1024 * 1024 / unit.size()));
        for (qint64 written = 0; written < size; written += block.size()) {
            if (file.write(block) != block.size()) {
                return false;
            }
        }
        return file.write(tail) == tail.size();
    };
}

// TNEF: the signature and key, then attributes (level, id, length, data, checksum).
QByteArray tnefAttribute(quint32 id, const QByteArray &data)
{
    QByteArray attribute(1, char(1));
    attribute += littleEndian(id, 4) + littleEndian(quint32(data.size()), 4) + data;
    quint16 checksum = 0;
    for (const char byte : data) {
        checksum = quint16(checksum + uchar(byte));
    }
    return attribute + littleEndian(checksum, 2);
}

QByteArray tnefStream(const QList<QByteArray> &attributes)
{
    QByteArray stream = QByteArray::fromHex("789f3e220100");
    for (const QByteArray &attribute : attributes) {
        stream += attribute;
    }
    return stream;
}

constexpr quint32 tnefSubject = 0x00018004;
constexpr quint32 tnefMapiProperties = 0x00069003;

using ZipWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A zip on @p path whose members are deflated; null when it cannot be opened.
ZipWriter openZip(const QString &path)
{
    ZipWriter writer(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(writer.get());
    archive_write_set_options(writer.get(), "zip:compression=deflate,zip:compression-level=1");
    if (archive_write_open_filename(writer.get(), QFile::encodeName(path).constData()) != ARCHIVE_OK) {
        writer.reset();
    }
    return writer;
}

// The header of a regular member of @p size bytes; its data follows.
bool addZipMember(archive *a, const QByteArray &name, qint64 size)
{
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.constData());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), size);
    return archive_write_header(a, entry.get()) == ARCHIVE_OK;
}

// A zip of @p members, each @p size bytes of @p unit, deflated.
Maker zip(const QList<QByteArray> &members, qint64 size, const QByteArray &unit)
{
    return [=](const QString &path) {
        const ZipWriter writer = openZip(path);
        if (!writer) {
            return false;
        }
        archive *a = writer.get();
        const QByteArray block = unit.repeated(qsizetype(1024 * 1024 / unit.size()));
        for (const QByteArray &name : members) {
            if (!addZipMember(a, name, size)) {
                return false;
            }
            for (qint64 written = 0; written < size;) {
                const la_ssize_t count = la_ssize_t(std::min<qint64>(block.size(), size - written));
                if (archive_write_data(a, block.constData(), size_t(count)) != count) {
                    return false;
                }
                written += count;
            }
        }
        return archive_write_close(a) == ARCHIVE_OK;
    };
}

// A zip of @p count texts of @p size bytes each, deflated: each its own
// block of random words, repeated, so that the zip keeps well within the
// ratio limit while its texts together pass the text cap many times.
Maker zipOfTexts(int count, qint64 size)
{
    return [=](const QString &path) {
        const ZipWriter writer = openZip(path);
        if (!writer) {
            return false;
        }
        archive *a = writer.get();
        quint32 seed = 1;
        for (int i = 0; i < count; ++i) {
            QByteArray words;
            while (words.size() < 4096) {
                seed = seed * 1103515245 + 12345;
                words += char('a' + (seed >> 16) % 26);
                if ((seed >> 8) % 7 == 0) {
                    words += (seed >> 4) % 10 == 0 ? '\n' : ' ';
                }
            }
            const QByteArray block = words.repeated(qsizetype(size / words.size() + 1)).left(qsizetype(size));
            if (!addZipMember(a, "text-" + QByteArray::number(i).rightJustified(4, '0') + ".txt", size)
                || archive_write_data(a, block.constData(), size_t(block.size())) != la_ssize_t(block.size())) {
                return false;
            }
        }
        return archive_write_close(a) == ARCHIVE_OK;
    };
}

// Outlook messages: an OLE2 compound file of property streams and storages.
void gsfStream(GsfOutfile *folder, const char *name, const QByteArray &data)
{
    GsfOutput *stream = gsf_outfile_new_child(folder, name, FALSE);
    gsf_output_write(stream, size_t(data.size()), reinterpret_cast<const guint8 *>(data.constData()));
    gsf_output_close(stream);
    g_object_unref(stream);
}

QByteArray utf16(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

// A message of @p recipients recipients, holding @p depth messages nested one in the other.
void writeMessage(GsfOutfile *folder, int headerSize, int depth, int recipients)
{
    gsfStream(folder, "__properties_version1.0", QByteArray(headerSize, '\0'));
    gsfStream(folder, "__substg1.0_0037001F", utf16(u"Level %1"_s.arg(depth)));
    gsfStream(folder, "__substg1.0_1000001F", utf16(u"Body at level %1"_s.arg(depth)));
    for (int i = 0; i < recipients; ++i) {
        const QByteArray name = "__recip_version1.0_#" + QByteArray::number(i, 16).rightJustified(8, '0').toUpper();
        GsfOutput *recipient = gsf_outfile_new_child(folder, name.constData(), TRUE);
        gsfStream(GSF_OUTFILE(recipient), "__substg1.0_3001001F", utf16(u"R%1"_s.arg(i)));
        gsf_output_close(recipient);
        g_object_unref(recipient);
    }
    if (depth == 0) {
        return;
    }
    GsfOutput *attachment = gsf_outfile_new_child(folder, "__attach_version1.0_#00000000", TRUE);
    // Attach method 5: an embedded message.
    gsfStream(GSF_OUTFILE(attachment), "__properties_version1.0",
              QByteArray(8, '\0') + littleEndian(0x37050003, 4) + littleEndian(6, 4) + littleEndian(5, 8));
    GsfOutput *inner = gsf_outfile_new_child(GSF_OUTFILE(attachment), "__substg1.0_3701000D", TRUE);
    writeMessage(GSF_OUTFILE(inner), 24, depth - 1, recipients);
    gsf_output_close(inner);
    g_object_unref(inner);
    gsf_output_close(attachment);
    g_object_unref(attachment);
}

Maker outlookMessage(int depth, int recipients)
{
    return [=](const QString &path) {
        GsfOutput *output = gsf_output_stdio_new(QFile::encodeName(path).constData(), nullptr);
        if (!output) {
            return false;
        }
        GsfOutfile *file = gsf_outfile_msole_new(output);
        writeMessage(file, 32, depth, recipients);
        const bool closed = gsf_output_close(GSF_OUTPUT(file));
        g_object_unref(file);
        g_object_unref(output);
        return closed;
    };
}

// An OLE2 compound file written sector by sector, as a hostile sender
// would: sectors of 4096 bytes (or of 512, the older form), every stream in
// them (no small blocks).
struct CompoundEntry {
    QString name;
    // 2 a stream, 1 a storage.
    quint8 type = 2;
    QByteArray data;
    quint32 left = 0xffffffff;
    quint32 right = 0xffffffff;
    quint32 child = 0xffffffff;
    // The stream's chain loops back to its first sector after its second.
    bool looping = false;
};

// With @p directoryLoops, the directory's own chain comes back to its first sector.
QByteArray compoundFile(const QList<CompoundEntry> &entries, quint32 rootChild, int sectorShift = 12, bool directoryLoops = false)
{
    const qint64 sector = qint64(1) << sectorShift;
    const qint64 perTableSector = sector / 4;
    const qint64 directorySectors = (qint64(entries.size()) + 1 + sector / 128 - 1) / (sector / 128);
    qint64 dataSectors = 0;
    for (const CompoundEntry &entry : entries) {
        dataSectors += std::max<qint64>((entry.data.size() + sector - 1) / sector, entry.looping ? 2 : 0);
    }
    const qint64 tableSectors = (directorySectors + dataSectors + 8) / perTableSector + 1;
    QList<quint32> table;
    for (qint64 i = 0; i < tableSectors; ++i) {
        table << 0xfffffffd;
    }
    const auto addChain = [&](qint64 count, bool looping) {
        const quint32 first = quint32(table.size());
        for (qint64 i = 0; i < count; ++i) {
            table << (i + 1 < count ? quint32(table.size() + 1) : (looping ? first : 0xfffffffe));
        }
        return first;
    };
    const quint32 directoryStart = addChain(directorySectors, directoryLoops);
    QByteArray directory;
    const auto addEntry = [&](const QString &name, quint8 type, quint32 left, quint32 right, quint32 child, quint32 start, quint32 size) {
        QByteArray entry(128, '\0');
        const QByteArray encoded = utf16(name.left(31)) + QByteArray(2, '\0');
        entry.replace(0, encoded.size(), encoded);
        entry.replace(0x40, 2, littleEndian(quint64(encoded.size()), 2));
        entry[0x42] = char(type);
        entry[0x43] = 1;
        entry.replace(0x44, 12, littleEndian(left, 4) + littleEndian(right, 4) + littleEndian(child, 4));
        entry.replace(0x74, 8, littleEndian(start, 4) + littleEndian(size, 4));
        directory += entry;
    };
    addEntry(u"Root Entry"_s, 5, 0xffffffff, 0xffffffff, rootChild, 0xfffffffe, 0);
    QByteArray data;
    for (const CompoundEntry &entry : entries) {
        const qint64 count = std::max<qint64>((entry.data.size() + sector - 1) / sector, entry.looping ? 2 : 0);
        const quint32 start = count > 0 ? addChain(count, entry.looping) : 0xfffffffe;
        addEntry(entry.name, entry.type, entry.left, entry.right, entry.child, start, quint32(entry.data.size()));
        data += entry.data;
        data += QByteArray(count * sector - entry.data.size(), '\0');
    }
    directory += QByteArray(directorySectors * sector - directory.size(), '\0');
    while (table.size() % perTableSector != 0) {
        table << 0xffffffff;
    }
    QByteArray header = QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(16, '\0');
    header += littleEndian(0x3e, 2) + littleEndian(sectorShift == 9 ? 3 : 4, 2) + littleEndian(0xfffe, 2);
    header += littleEndian(quint64(sectorShift), 2) + littleEndian(6, 2);
    // The older form counts no directory sectors.
    header += QByteArray(6, '\0') + littleEndian(sectorShift == 9 ? 0 : quint64(directorySectors), 4) + littleEndian(quint64(tableSectors), 4);
    header += littleEndian(directoryStart, 4) + littleEndian(0, 4) + littleEndian(0, 4);
    header += littleEndian(0xfffffffe, 4) + littleEndian(0, 4) + littleEndian(0xfffffffe, 4) + littleEndian(0, 4);
    for (int i = 0; i < 109; ++i) {
        header += littleEndian(i < tableSectors ? quint64(i) : 0xffffffff, 4);
    }
    header += QByteArray(std::max<qint64>(sector, 512) - header.size(), '\0');
    QByteArray tableBytes;
    for (const quint32 next : std::as_const(table)) {
        tableBytes += littleEndian(next, 4);
    }
    return header + tableBytes + directory + data;
}

// A message whose root storage holds its streams and then @p fillers more,
// each the right sibling of the one before: a chain, not a tree.
Maker siblingChain(int fillers)
{
    return [=](const QString &path) {
        QList<CompoundEntry> entries{{u"__substg1.0_0037001F"_s, 2, utf16(u"Right siblings"_s)},
                                     {u"__substg1.0_1000001F"_s, 2, utf16(u"The body before the chain."_s)},
                                     {u"__properties_version1.0"_s, 2, QByteArray(32, '\0')}};
        for (int i = 0; i < fillers; ++i) {
            entries.append({u"f%1"_s.arg(i), 2, QByteArray()});
        }
        for (qsizetype i = 0; i + 1 < entries.size(); ++i) {
            entries[i].right = quint32(i + 2);
        }
        return writeFile(path, compoundFile(entries, 1));
    };
}

// A legacy Word document whose directory's sector chain, or its stream's, comes back on itself.
Maker loopingDocument(bool directory)
{
    return [=](const QString &path) {
        CompoundEntry word{u"WordDocument"_s, 2, QByteArray(5000, 'w')};
        word.looping = !directory;
        return writeFile(path, compoundFile({word}, 1, 9, directory));
    };
}

QByteArray atom(const char *name, const QByteArray &content)
{
    QByteArray size(4, Qt::Uninitialized);
    qToBigEndian(quint32(8 + content.size()), size.data());
    return size + QByteArray(name, 4) + content;
}

// An M4A file with a title, whose movie atom then holds @p depth movie atoms nested in each other.
Maker nestedAtoms(int depth)
{
    return [=](const QString &path) {
        const QByteArray title = atom("\xa9nam", atom("data", QByteArray::fromHex("0000000100000000") + "Readable title"));
        const QByteArray meta = atom("meta", QByteArray(4, '\0') + atom("hdlr", QByteArray(8, '\0') + "mdirappl" + QByteArray(9, '\0'))
                                                 + atom("ilst", title));
        QByteArray chain;
        chain.reserve(qsizetype(depth) * 8);
        for (int level = depth; level > 0; --level) {
            QByteArray size(4, Qt::Uninitialized);
            qToBigEndian(quint32(8 * level), size.data());
            chain += size + "moov";
        }
        const QByteArray file = atom("ftyp", "M4A " + QByteArray::fromHex("00000200") + "M4A isom") + atom("moov", atom("udta", meta) + chain);
        return writeFile(path, file);
    };
}

// PDF: objects numbered from 1 (the first the catalogue), a cross-reference
// table and a trailer that declares @p size objects (their count when -1).
QByteArray pdfFile(const QList<QByteArray> &objects, qint64 size = -1)
{
    QByteArray pdf = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : std::as_const(offsets)) {
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + QByteArray::number(size < 0 ? objects.size() + 1 : size) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray pdfStream(const QByteArray &dictionary, const QByteArray &data)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// @p head, then @p unit until @p size bytes, deflated as it is made: never held whole.
QByteArray deflated(const QByteArray &head, const QByteArray &unit, qint64 size)
{
    z_stream stream{};
    if (deflateInit(&stream, 9) != Z_OK) {
        return {};
    }
    QByteArray out;
    const QByteArray block = unit.repeated(qsizetype(1024 * 1024 / unit.size()));
    char buffer[64 * 1024];
    const auto feed = [&](const QByteArray &data, int flush) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        stream.avail_in = uInt(data.size());
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    for (qint64 written = 0; written < size; written += block.size()) {
        feed(block, Z_NO_FLUSH);
    }
    feed({}, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// A catalogue, a page tree and a font, then one page a content stream (already encoded, its filters named).
struct PdfPage {
    QByteArray filters;
    QByteArray content;
    // Extra resources and objects, numbered after the pages' own.
    QByteArray resources;
};

QByteArray pdfPages(const QList<PdfPage> &pages, const QList<QByteArray> &extra = {})
{
    const qsizetype count = pages.size();
    // 1 catalogue, 2 page tree, 3 font, then a page and its content each, then the extra objects.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", {}, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    QByteArray kids;
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype page = 4 + 2 * i;
        kids += QByteArray::number(page) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                       + pages.at(i).resources + " >> /Contents " + QByteArray::number(page + 1) + " 0 R >>"
                << pdfStream(pages.at(i).filters, pages.at(i).content);
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>";
    return pdfFile(objects + extra);
}

PdfPage textPage(const QByteArray &text)
{
    return {{}, "BT /F1 12 Tf 72 700 Td (" + text + ") Tj ET", {}};
}

// Form XObjects @p levels deep, each drawing the next twice: 2^levels draws of the last.
Maker pdfFormTree(int levels)
{
    const int first = 4 + 2 * 3;
    QList<QByteArray> forms;
    for (int level = 0; level < levels; ++level) {
        const QByteArray next = QByteArray::number(first + level + 1);
        forms << (level + 1 < levels ? pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /X " + next
                                                     + " 0 R >> >>",
                                                 "/X Do /X Do")
                                     : pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>",
                                                 "BT /F1 1 Tf (x) Tj ET"));
    }
    const PdfPage drawing{{}, "/X Do", "/XObject << /X " + QByteArray::number(first) + " 0 R >>"};
    return bytes(pdfPages({textPage("Before the drawing"), drawing, textPage("After the drawing")}, forms));
}

// A page of text operators, @p size bytes of them deflated once, or twice when @p layers is 2.
Maker pdfTextOperators(qint64 size, int layers)
{
    return [=](const QString &path) {
        QByteArray content = deflated("BT /F1 12 Tf 72 700 Td (Start of the bomb) Tj ET\n", "BT /F1 9 Tf 72 600 Td (abcdefgh ijkl) Tj ET\n", size);
        QByteArray filters = "/Filter /FlateDecode";
        if (layers == 2) {
            content = deflated(content, " ", 0);
            filters = "/Filter [/FlateDecode /FlateDecode]";
        }
        return writeFile(path, pdfPages({textPage("Before the operators"), {filters, content, {}}, textPage("After the operators")}));
    };
}

const QString limitPrefix = u"Extraction interrompue : "_s;
} // namespace

Q_DECLARE_METATYPE(Maker)

class TestHostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void answered_data();
    void answered();

private:
    QTemporaryDir m_files;
    std::unique_ptr<TextExtractor> m_extractor;
};

void TestHostile::initTestCase()
{
    gsf_init();
    QVERIFY(m_files.isValid());
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    qputenv("TMPDIR", QFile::encodeName(m_files.path()));
    // The defaults of every limit: time, memory, text, walk.
    m_extractor = std::make_unique<TextExtractor>();
}

void TestHostile::answered_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<Maker>("make");
    // Found in this order in the stored text.
    QTest::addColumn<QStringList>("words");

    // A multi-valued property of a fixed size whose value count runs past the data, a few hundred times.
    QList<QByteArray> spinning{tnefAttribute(tnefSubject, QByteArray("Spinning properties\0", 20))};
    for (int i = 0; i < 300; ++i) {
        spinning << tnefAttribute(tnefMapiProperties,
                                  littleEndian(1, 4) + littleEndian(0x00201003, 4) + littleEndian(0xffffffff, 4) + littleEndian(7, 4));
    }
    QTest::addRow("TNEF value count") << u"winmail.dat"_s << bytes(tnefStream(spinning))
                                      << QStringList{u"Subject: Spinning properties"_s};

    QByteArray parts = "Subject: Many parts\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < 400000; ++i) {
        parts += "--b\nContent-Disposition: attachment\n\nx\n";
    }
    parts += "--b--\n";
    QTest::addRow("400,000 parts") << u"parts.eml"_s << bytes(parts)
                                   << QStringList{u"Subject: Many parts"_s, limitPrefix + u"nombre maximal de fichiers contenus atteint (10000)"_s};

    QByteArray chain;
    for (int i = 0; i < 20000; ++i) {
        chain += "Subject: level\nContent-Type: message/rfc822\n\n";
    }
    chain += "Subject: bottom\n\nThe bottom of the chain.\n";
    QTest::addRow("20,000 nested messages") << u"chain.eml"_s << bytes(chain)
                                            << QStringList{u"Subject: level"_s, limitPrefix + u"profondeur d'imbrication maximale atteinte (5)"_s};

    // A To: of 100,000 addresses (2.7 MB), which KMime parses in quadratic time.
    QByteArray addresses;
    for (int i = 0; i < 100000; ++i) {
        addresses += (i ? ", user" : "user") + QByteArray::number(i) + " <user" + QByteArray::number(i) + "@example.org>";
    }
    QTest::addRow("100,000 addresses") << u"addresses.eml"_s
                                      << bytes("From: a@example.org\nTo: " + addresses + "\nSubject: Many addresses\n\nThe body after them.\n")
                                      << QStringList{u"To: user0 <user0@example.org>"_s, u"Subject: Many addresses"_s, u"The body after them."_s};
    // A list given again in 3,000 To: fields: each parsed, each address kept.
    QByteArray shortList = "To: a@example.org";
    while (shortList.size() < 16000) {
        shortList += ",a@example.org";
    }
    QTest::addRow("3,000 address fields") << u"fields.eml"_s
                                          << repeated("From: a@example.org\n", shortList + '\n', qint64(3000) * (shortList.size() + 1),
                                                      "Subject: Many fields\n\nThe body after them.\n")
                                          << QStringList{u"To: a@example.org, a@example.org"_s, u"Subject: Many fields"_s, u"The body after them."_s};
    // 63 multipart levels around a text of 30 MB: KMime keeps a copy of it at each level.
    QByteArray levels = "Subject: Deep parts\nContent-Type: multipart/mixed; boundary=b0\n\n";
    for (int i = 1; i < 63; ++i) {
        levels += "--b" + QByteArray::number(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" + QByteArray::number(i) + "\n\n";
    }
    levels += "--b62\nContent-Type: text/plain\n\n";
    QTest::addRow("63 levels over 30 MB") << u"levels.eml"_s << repeated(levels, "deep words of the body\n", qint64(30) * 1024 * 1024, "--b62--\n")
                                          << QStringList{u"Subject: Deep parts"_s, u"deep words of the body"_s};
    // 20,000 multiparts whose boundaries are continued (boundary*0=, boundary*1=).
    QByteArray continued = "Subject: Continued boundaries\nContent-Type: multipart/mixed; boundary*0=b; boundary*1=0\n\n";
    for (int i = 1; i < 20000; ++i) {
        continued += "--b" + QByteArray::number(i - 1) + "\nContent-Type: multipart/mixed; boundary*0=b; boundary*1=" + QByteArray::number(i) + "\n\n";
    }
    continued += "--b19999\nContent-Type: text/plain\n\nThe bottom.\n";
    QTest::addRow("20,000 levels of continued boundaries") << u"continued.eml"_s << bytes(continued)
                                                           << QStringList{u"Subject: Continued boundaries"_s};

    // The same depth written so that the type a reader of the lines sees is not the one KMime takes:
    // a second Content-Type after the first, and comments around the type.
    QByteArray typedTwice = "Subject: Typed twice\nContent-Type: multipart/mixed; boundary=t0\n\n";
    QByteArray commented = "Subject: Commented types\nContent-Type: (a) multipart/mixed; boundary=c0\n\n";
    for (int i = 1; i < 20000; ++i) {
        const QByteArray number = QByteArray::number(i);
        const QByteArray previous = QByteArray::number(i - 1);
        typedTwice += "--t" + previous + "\nContent-Type: multipart/mixed; boundary=t" + number + "\nContent-Type: text/plain\n\n";
        commented += "--c" + previous + "\nContent-Type: (a) multipart / mixed; boundary=c" + number + "\n\n";
    }
    // Boundaries alike in their first 70 characters, and boundaries given twice (KMime keeps the last):
    // each level followed by a line that would close it, were the boundary read otherwise.
    const QByteArray stem(70, 'x');
    // Numbers of one width: no boundary starts with another.
    const auto fixed = [](int i) {
        return QByteArray::number(i).rightJustified(5, '0');
    };
    QByteArray longBoundaries = "Subject: Long boundaries\nContent-Type: multipart/mixed; boundary=" + stem + fixed(0) + "\n\n";
    QByteArray givenTwice = "Subject: Boundaries given twice\nContent-Type: multipart/mixed; boundary=f; boundary=r" + fixed(0) + "\n\n";
    for (int i = 1; i < 20000; ++i) {
        const QByteArray number = fixed(i);
        const QByteArray previous = fixed(i - 1);
        longBoundaries += "--" + stem + previous + "\nContent-Type: multipart/mixed; boundary=" + stem + number + "\n\n--" + stem + "--\n";
        givenTwice += "--r" + previous + "\nContent-Type: multipart/mixed; boundary=f; boundary=r" + number + "\n\n--f--\n";
    }
    QTest::addRow("20,000 levels of long boundaries") << u"long.eml"_s << bytes(longBoundaries) << QStringList{u"Subject: Long boundaries"_s};
    QTest::addRow("20,000 levels of boundaries given twice") << u"twice-bounded.eml"_s << bytes(givenTwice)
                                                             << QStringList{u"Subject: Boundaries given twice"_s};
    QTest::addRow("20,000 levels typed twice") << u"twice.eml"_s << bytes(typedTwice + "--t19999\n\nThe bottom.\n")
                                               << QStringList{u"Subject: Typed twice"_s};
    QTest::addRow("20,000 levels of commented types") << u"commented.eml"_s << bytes(commented + "--c19999\n\nThe bottom.\n")
                                                      << QStringList{u"Subject: Commented types"_s};

    QByteArray inner = "Subject: inner\nContent-Type: multipart/mixed; boundary=i\n\n";
    for (int i = 0; i < 200; ++i) {
        inner += "--i\nContent-Disposition: attachment; filename=part" + QByteArray::number(i) + ".txt\n\nsmall text\n";
    }
    inner += "--i--\n";
    const QByteArray named = "Subject: outer\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n"
                             "Content-Disposition: attachment; filename=\"" + QByteArray(64 * 1024, 'n') + ".eml\"\n\n" + inner + "--o--\n";
    QTest::addRow("member named with 64 KiB") << u"named.eml"_s << bytes(named) << QStringList{u"… > part199.txt"_s, u"small text"_s};

    // Properties of 80 MiB: made here, never kept.
    constexpr qint64 huge = qint64(80) * 1024 * 1024;
    QTest::addRow("RTF title of 80 MiB") << u"title.rtf"_s
                                         << repeated("{\\rtf1\\ansi{\\info{\\title ", "t", huge, "}}Body of the document.\\par}")
                                         << QStringList{u"Body of the document."_s};
    // A text past the cap beside a metadata block: the block counts against the cap too.
    QTest::addRow("RTF text of 80 MiB with a title")
        << u"text.rtf"_s << repeated("{\\rtf1\\ansi{\\info{\\title A title}}Start of the text. ", "w ", huge, "\\par}")
        << QStringList{u"A title"_s, u"Start of the text."_s, u"[Texte tronqué : limite de 64 Mio atteinte]"_s};
    // libxml2 gives up on a text node past its own 10 MB: the capped title is what remains.
    QTest::addRow("HTML title of 80 MiB") << u"title.html"_s
                                          << repeated("<html><head><title>", "t", huge, "</title></head><body><p>Body of the page.</p></body></html>")
                                          << QStringList{u"Title ....."_s, u"t…\n"_s};
    QTest::addRow("HTML meta of 80 MiB")
        << u"meta.html"_s
        << repeated("<html><head><meta name=\"description\" content=\"", "d", huge, "\"></head><body><p>Body of the page.</p></body></html>")
        << QStringList{u"Body of the page."_s};

    // 1 GiB of XML in about a megabyte, as a Word document in a zip and by its own name.
    const QList<QByteArray> word{"[Content_Types].xml", "word/document.xml"};
    const Maker wordBomb = zip(word, qint64(512) * 1024 * 1024, "<w:p><w:r><w:t>x</w:t></w:r></w:p>");
    QTest::addRow("Word document of 1 GiB in a zip") << u"report.zip"_s << wordBomb << QStringList{limitPrefix};
    QTest::addRow("Word document of 1 GiB") << u"report.docx"_s << wordBomb << QStringList{limitPrefix};

    // Texts of 1000 MiB in all, within every limit of the walk: its text stops at the cap, not the memory limit.
    QTest::addRow("zip of texts past the cap") << u"texts.zip"_s << zipOfTexts(4000, 256 * 1024)
                                               << QStringList{u"--- text-0000.txt"_s, u"--- text-0001.txt"_s,
                                                              u"[Texte tronqué : limite de 64 Mio atteinte]"_s};

    // Outlook messages nested in each other, and a message of more recipients than members allowed.
    QTest::addRow("Outlook nested messages") << u"nested.msg"_s << outlookMessage(3, 50)
                                             << QStringList{u"Body at level 3"_s, u"Body at level 2"_s, u"Body at level 0"_s};
    QTest::addRow("Outlook recipients") << u"recipients.msg"_s << outlookMessage(0, 12000)
                                        << QStringList{u"Subject: Level 0"_s, limitPrefix + u"nombre maximal de fichiers contenus atteint (10000)"_s};

    // Structures a library walks by recursion, deeper than any stack: bounded before it reads them.
    QTest::addRow("OLE2 chain of 150,000 right siblings")
        << u"chain.msg"_s << siblingChain(150000)
        << QStringList{u"Subject: Right siblings"_s, u"The body before the chain."_s, limitPrefix + u"profondeur d'imbrication maximale atteinte (16384)"_s};
    QTest::addRow("MP4 of 200,000 nested atoms") << u"nested.m4a"_s << nestedAtoms(200000)
                                                 << QStringList{u"Readable title"_s, limitPrefix + u"profondeur d'imbrication maximale atteinte (64)"_s};
    // Its converter would follow the chain for ever: it is not started.
    QTest::addRow("Word document whose directory chain loops") << u"loop.doc"_s << loopingDocument(true)
                                                               << QStringList{limitPrefix + u"chaîne de secteurs du fichier en boucle"_s};
    QTest::addRow("Word document whose stream chain loops") << u"loop.doc"_s << loopingDocument(false)
                                                            << QStringList{limitPrefix + u"chaîne de secteurs du fichier en boucle"_s};

    // A million distinct code pages.
    QByteArray codePages = "{\\rtf1\\ansi ";
    for (int i = 0; i < 1000000; ++i) {
        codePages += "\\ansicpg" + QByteArray::number(i + 1000) + ' ';
    }
    codePages += "Code pages end.\\par}";
    QTest::addRow("RTF of a million code pages") << u"pages.rtf"_s << bytes(codePages) << QStringList{u"Code pages end."_s};

    // PDF: what poppler believes of a page and of a file.
    QTest::addRow("PDF forms drawn 2^32 times")
        << u"forms.pdf"_s << pdfFormTree(32)
        << QStringList{u"Before the drawing"_s, u"After the drawing"_s, limitPrefix + u"nombre maximal d'opérations de dessin atteint (page 2)"_s};
    QTest::addRow("PDF text operators of 256 MiB")
        << u"operators.pdf"_s << pdfTextOperators(qint64(256) * 1024 * 1024, 1)
        << QStringList{u"Before the operators"_s, u"After the operators"_s, limitPrefix + u"nombre maximal d'opérations de dessin atteint (page 2)"_s};
    QTest::addRow("PDF text operators of 1 GiB, deflated twice")
        << u"layers.pdf"_s << pdfTextOperators(qint64(1024) * 1024 * 1024, 2)
        << QStringList{u"Before the operators"_s, u"After the operators"_s, limitPrefix + u"nombre maximal d'opérations de dessin atteint (page 2)"_s};
    // A page tree poppler rejects, and ten million objects declared in a few hundred bytes.
    QTest::addRow("PDF declaring 10^7 objects")
        << u"objects.pdf"_s
        << bytes(pdfFile({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R] /Count 10000000 >>"}, 10000000))
        << QStringList{limitPrefix + u"nombre d'objets déclaré hors de proportion avec la taille du fichier (10000000 pour "_s};

    // Compressed RTF whose compressed size lies below its own header.
    const QByteArray rtf = littleEndian(11, 4) + littleEndian(0x7fffffff, 4) + "LZFu" + littleEndian(0, 4) + QByteArray(64, 'A');
    const QByteArray property = littleEndian(1, 4) + littleEndian(0x10090102, 4) + littleEndian(1, 4) + littleEndian(quint32(rtf.size()), 4) + rtf;
    QTest::addRow("LZFu below its header")
        << u"winmail.dat"_s
        << bytes(tnefStream({tnefAttribute(tnefSubject, QByteArray("Short RTF\0", 10)), tnefAttribute(tnefMapiProperties, property)}))
        << QStringList{u"Subject: Short RTF"_s};
}

void TestHostile::answered()
{
    QFETCH(QString, fileName);
    QFETCH(Maker, make);
    QFETCH(QStringList, words);

    QTemporaryDir folder(m_files.filePath(u"crafted-XXXXXX"_s));
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(fileName);
    QVERIFY(make(path));

    const ExtractingResult result = m_extractor->extractFromFile(path, true);
    folder.remove();
    QVERIFY2(result.success, qPrintable(result.error));
    const QString stored = storedText(result);
    qsizetype from = 0;
    for (const QString &word : std::as_const(words)) {
        const qsizetype at = stored.indexOf(word, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in:\n%2"_s.arg(word, stored.left(4000))));
        from = at + word.size();
    }
    // Within the cap, but for the line that says the text was cut.
    const QString notice = u"[Texte tronqué : limite de %1 Mio atteinte]"_s.arg(m_extractor->maxTextMB());
    const qsizetype noticeBytes = stored.endsWith(notice) ? notice.toUtf8().size() + 1 : 0;
    // A text that was cut ends with the line that says so.
    QVERIFY(words.isEmpty() || words.constLast() != notice || noticeBytes > 0);
    QVERIFY2(stored.toUtf8().size() - noticeBytes <= qsizetype(m_extractor->maxTextMB()) * 1024 * 1024, qPrintable(fileName));
    // A property is a few lines, whatever the document claims.
    for (const auto &[name, value] : std::as_const(result.properties)) {
        QVERIFY2(value.size() <= 4096, qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
