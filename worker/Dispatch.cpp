// SPDX-License-Identifier: GPL-3.0-or-later
#include "Dispatch.h"

#include "ContentType.h"

#include "ZipExpansion.h"

#include <Mp4Atoms.h>
#include <Ole2Directory.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <KFileMetaData/MimeUtils>

#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <gsf/gsf.h>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace
{
// Types TagLib reads; an MP4 file may come under any of them by its name.
bool readByTagLib(const QString &mimeType)
{
    return mimeType.startsWith(QLatin1String("audio/")) || mimeType.startsWith(QLatin1String("video/"))
        || mimeType.contains(QLatin1String("mp4"));
}

struct StructureBound {
    /// The line the text read ends with; empty when the file kept within the bounds.
    QString line;
    /// A cut was needed but could not be made: no library may read the file.
    bool unreadable = false;
    /// A sector chain comes back on itself: no converter may follow it.
    bool chainLoops = false;
};

// What the libraries beneath the plugins would believe of the file's
// structure, bounded in the job's copy before any of them reads it (see
// Ole2Directory.h and Mp4Atoms.h).
StructureBound boundStructure(const QString &path, const QString &mimeType)
{
    StructureBound bound;
    const QByteArray name = QFile::encodeName(path);
    int descriptor = open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        descriptor = open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (descriptor < 0) {
        return bound;
    }
    const Ole2Directory::Outcome ole2 = Ole2Directory::prepare(descriptor);
    if (ole2.isOle2) {
        if (ole2.linksCut > 0) {
            bound.line = StoredNotices::depthLimit(Ole2Directory::maxDepth);
            bound.unreadable = ole2.uncut;
        }
        bound.chainLoops = ole2.chainLoops;
    } else if (readByTagLib(mimeType)) {
        const Mp4Atoms::Outcome mp4 = Mp4Atoms::prepare(descriptor);
        if (mp4.renamed > 0) {
            bound.line = StoredNotices::depthLimit(Mp4Atoms::maxDepth);
            bound.unreadable = mp4.unrenamed;
        }
    }
    close(descriptor);
    return bound;
}

const QString zipType = QStringLiteral("application/zip");
const QString oleType = QStringLiteral("application/x-ole-storage");

// Zip-based documents: read by their own plugins, never as archives.
bool isZipDocument(const QMimeDatabase &mimeDatabase, const QString &mimeTypeName)
{
    const QMimeType mimeType = mimeDatabase.mimeTypeForName(mimeTypeName);
    return mimeType.isValid() && mimeType.name() != zipType && mimeType.inherits(zipType)
        && (mimeTypeName.contains(QLatin1String("opendocument")) || mimeTypeName.contains(QLatin1String("openxmlformats"))
            || mimeTypeName.contains(QLatin1String("epub")));
}

// A zip typed by content alone may be a document whose name did not tell:
// its members say which. Empty for a plain zip.
QString zipDocumentType(const QMimeDatabase &mimeDatabase, const QString &path)
{
    const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive *a = reader.get();
    archive_read_support_format_zip(a);
    const QByteArray encoded = QFile::encodeName(path);
    if (archive_read_open_filename(a, encoded.constData(), 64 * 1024) != ARCHIVE_OK) {
        return {};
    }
    archive_entry *entry = nullptr;
    // The telling members come first or early in any document a program wrote.
    for (int index = 0; index < 64 && archive_read_next_header(a, &entry) == ARCHIVE_OK; ++index) {
        const QByteArray name = archive_entry_pathname(entry);
        if (name == "word/document.xml") {
            return QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
        }
        if (name == "xl/workbook.xml") {
            return QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
        }
        if (name == "ppt/presentation.xml") {
            return QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");
        }
        if (name == "FixedDocumentSequence.fdseq") {
            return QStringLiteral("application/vnd.ms-xpsdocument");
        }
        if (name == "mimetype" && !archive_entry_is_encrypted(entry)) {
            // OpenDocument and EPUB: the type, stored as the first member.
            char type[128] = {};
            const la_ssize_t count = archive_read_data(a, type, sizeof type - 1);
            const QString typeName = count > 0 ? QString::fromLatin1(type, count).trimmed() : QString();
            return isZipDocument(mimeDatabase, typeName) ? typeName : QString();
        }
    }
    return {};
}

template<typename T>
struct GObjectDeleter {
    void operator()(T *object) const
    {
        if (object) {
            g_object_unref(object);
        }
    }
};
template<typename T>
using GObjectPointer = std::unique_ptr<T, GObjectDeleter<T>>;

// An OLE2 compound file says what it is by its streams: an Outlook message
// by its property storages, a legacy Office document by the stream of its
// content. Empty when it says neither.
QString compoundFileType(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    GObjectPointer<GsfInput> input(gsf_input_stdio_new(encoded.constData(), nullptr));
    if (!input) {
        return {};
    }
    GObjectPointer<GsfInfile> file(gsf_infile_msole_new(input.get(), nullptr));
    if (!file) {
        return {};
    }
    const int count = gsf_infile_num_children(file.get());
    for (int i = 0; i < count; ++i) {
        const char *name = gsf_infile_name_by_index(file.get(), i);
        if (name && qstrncmp(name, "__substg1.0_", 12) == 0) {
            return QStringLiteral("application/vnd.ms-outlook");
        }
    }
    static const std::pair<const char *, const char *> streams[] = {
        {"WordDocument", "application/msword"},
        {"Workbook", "application/vnd.ms-excel"},
        {"Book", "application/vnd.ms-excel"},
        {"PowerPoint Document", "application/vnd.ms-powerpoint"},
    };
    for (const auto &[stream, type] : streams) {
        if (GObjectPointer<GsfInput> child(gsf_infile_child_by_name(file.get(), stream)); child) {
            return QString::fromLatin1(type);
        }
    }
    return {};
}
} // namespace

Dispatch::Dispatch(const ExtractorRegistry &registry)
    : m_registry(registry)
{
    gsf_init();
}

QString Dispatch::typeOf(const QString &path) const
{
    return refinedType(path, detectedType(path));
}

QString Dispatch::detectedType(const QString &path) const
{
    return ContentType::detect(path, m_mimeDatabase).name();
}

QString Dispatch::refinedType(const QString &path, const QString &name) const
{
    // Only a refinement that some plugin serves replaces the envelope's type:
    // a zip document nobody reads stays a zip, and is read as one.
    QString refined;
    if (name == zipType) {
        refined = zipDocumentType(m_mimeDatabase, path);
    } else if (name == oleType) {
        refined = compoundFileType(path);
    }
    if (!refined.isEmpty() && !m_registry.extractorsFor(refined).isEmpty()) {
        return refined;
    }
    return name;
}

ExtractionHost::Extracted Dispatch::extract(const QString &path, const ResultMaker &makeResult, const ResultTaker &take,
                                            const std::function<void(const QString &)> &typeDetected) const
{
    Extracted extracted;
    extracted.mimeType = detectedType(path);
    if (typeDetected) {
        typeDetected(extracted.mimeType);
    }
    // An empty file has an empty text: no plugin is missing for it.
    if (extracted.mimeType == QLatin1String("application/x-zerosize")) {
        extracted.served = true;
        return extracted;
    }
    // Before any library reads the file, the refinement's included.
    const StructureBound bound = boundStructure(path, extracted.mimeType);
    // The plugins read the file as what it is; the result still tells the type its content showed.
    const QString readAs = bound.unreadable ? extracted.mimeType : refinedType(path, extracted.mimeType);
    const QList<ExtractorRegistry::Entry> extractors = m_registry.extractorsFor(readAs);
    extracted.served = !extractors.isEmpty();
    for (const ExtractorRegistry::Entry &extractor : std::as_const(extractors)) {
        const std::unique_ptr<WalkResult> result = makeResult(readAs);
        // A converter that follows a chain in a loop never ends: it is not started.
        const bool converterHeld = bound.chainLoops && !extractor.isOwn();
        if (!bound.unreadable && !converterHeld) {
            run(extractor, *result);
        }
        const QString line = converterHeld ? StoredNotices::structureLoop() : bound.line;
        if (!line.isEmpty() && (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
            result->append(line + QLatin1Char('\n'));
        }
        take(*result);
    }
    return extracted;
}

bool Dispatch::boundFileStructure(const QString &path, const QString &mimeType)
{
    return !boundStructure(path, mimeType).unreadable;
}

void Dispatch::run(const ExtractorRegistry::Entry &extractor, WalkResult &result) const
{
    // KF6's readers of zip documents inflate in memory, out of the walk's
    // reach: the walk's limits are checked before the hand-over.
    if (!extractor.isOwn() && ContainerWalk::looksLikeZip(result.inputUrl())) {
        ContainerWalk::State &state = result.state();
        qint64 expanded = 0;
        const QString stop = ContainerWalk::zipExpansionStop(result.inputUrl(), state.settings.limits, state.expanded, &expanded);
        if (!stop.isEmpty()) {
            // Inside a container, its outermost one ends with the line; an attachment ends with it itself.
            if (state.depth > 0) {
                if (state.stopLine.isEmpty()) {
                    state.stopLine = stop;
                }
            } else if (result.inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText) {
                result.append(stop + QLatin1Char('\n'));
            }
            return;
        }
        state.expanded += expanded;
    }
    extractor.extract(&result);
}
