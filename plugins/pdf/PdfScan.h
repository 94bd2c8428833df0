// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>

/**
 * A bounded reading of a PDF file's own structure, made before poppler is
 * given the file: what the file declares (its object counts, which poppler
 * believes and sizes its tables by) and the files embedded in it, whose
 * streams are decoded piece by piece.
 *
 * Written by hand: poppler's Qt and C++ interfaces show neither the counts a
 * file declares before poppler acts on them nor an embedded file other than
 * decoded whole in memory, which a compressed bomb of any size would fill.
 *
 * Everything here is linear in the file's size: one pass over the file for
 * objects, one for trailers and cross-reference sections, strings and names
 * kept only up to a few KiB, nesting at most maxNesting deep, and object
 * streams and drawing streams decoded within a budget proportional to the
 * file (a stream's decoding stops at maxStreamBytes).
 */
namespace PdfScan
{
/// Dictionaries and arrays nested deeper are skipped, not read.
constexpr int maxNesting = 32;

/// A file embedded in the document, as its file specification names it.
struct EmbeddedFile {
    /// Its name (/UF, else /F); empty when no specification names it.
    QString name;
    /// Offsets of the stream's raw bytes in the file.
    qsizetype begin = 0;
    qsizetype end = 0;
    /// Its filters, outermost first ("FlateDecode").
    QList<QByteArray> filters;
    /// False when a filter or its parameters are not ours to decode.
    bool decodable = true;
};

struct Structure {
    /// The largest object count the file declares: trailer /Size, xref stream /Size, xref sections.
    qint64 declaredObjects = 0;
    /// Objects found in the file ("N G obj"), object streams' members not counted.
    qint64 objects = 0;
    /// The document is encrypted: its streams are not readable without poppler.
    bool encrypted = false;
    /// In the order their specifications stand in the file, each stream once.
    QList<EmbeddedFile> embedded;
    /// Some dictionary is an annotation a reader writes (a note, a free text, a markup), not only links and widgets.
    bool markupAnnotations = false;
    /**
     * What poppler will draw for text is small, by the file's own streams:
     * every stream that is no image decodes here to at most
     * maxStreamBytes, each page's contents to at most maxPageBytes, no form
     * XObject draws another, and the most "Do" of a stream times the largest
     * form stays under maxFormDraws bytes; the document is not encrypted
     * and every filter is ours to decode. When false, the plugin reads the
     * pages through poppler's interface that can stop a page midway.
     */
    bool boundedDrawing = false;
    /// Why the drawing is not known to be small ("a form that draws another"), for a benchmark or a test.
    const char *unboundedBy = nullptr;
};

/// A stream that decodes to more is not a small drawing.
constexpr qint64 maxStreamBytes = qint64(8) * 1024 * 1024;
/// Contents of one page decoding to more are not a small drawing.
constexpr qint64 maxPageBytes = qint64(16) * 1024 * 1024;
/// The most "Do" operators of a stream times the largest form's bytes.
constexpr qint64 maxFormDraws = qint64(32) * 1024 * 1024;

/**
 * The most objects a file of @p fileSize bytes may declare: one per byte,
 * plus a margin for small files. Above it poppler is not given the file.
 */
qint64 objectBound(qint64 fileSize);

/// Reads @p file once.
Structure scan(QByteArrayView file);

/**
 * Decodes @p embedded out of @p file, handing the bytes to @p sink in
 * pieces of at most 64 KiB; stops when @p sink returns false. False when
 * the stream could not be decoded to its end (what was decoded was handed
 * over).
 */
bool decode(QByteArrayView file, const EmbeddedFile &embedded, const std::function<bool(const char *data, qsizetype size)> &sink);
} // namespace PdfScan
