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
 * streams decoded within a budget proportional to the file.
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
};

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
