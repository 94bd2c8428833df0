// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImageExtractor.h"

#include <KFileMetaData/ExtractionResult>

#include <QDateTime>
#include <QFile>
#include <QMap>

#include <png.h>

#include <cstdio>
#include <memory>

using namespace KFileMetaData;

namespace
{
struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    // Keyword and text, in the order of the file.
    QList<std::pair<QByteArray, QString>> texts;
};

[[noreturn]] void quietError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Chunks past the bounds, bad checksums of ancillary chunks: they are left out.
void quietWarning(png_structp, png_const_charp)
{
}

struct FileCloser {
    void operator()(FILE *file) const
    {
        std::fclose(file);
    }
};

// Nothing here owns what a longjmp would skip: libpng's structures are freed on both paths.
bool readPngHeader(FILE *file, PngHeader &header)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
    if (!png) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_benign_errors(png, 1);
    png_set_chunk_malloc_max(png, ImageExtractor::maxChunkBytes);
    // libpng counts the chunks it keeps, and leaves out those past one less than this.
    png_set_chunk_cache_max(png, ImageExtractor::maxTextChunks + 1);
    // No pixel is decoded: any size it may state is read.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);

    header.width = png_get_image_width(png, info);
    header.height = png_get_image_height(png, info);
    png_textp texts = nullptr;
    const int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count && texts; ++i) {
        const png_text &text = texts[i];
        if (!text.key || !text.text) {
            continue;
        }
        // tEXt and zTXt are Latin-1, iTXt UTF-8.
        const bool international = text.compression >= PNG_ITXT_COMPRESSION_NONE;
        const size_t length = international ? text.itxt_length : text.text_length;
        const QByteArrayView bytes(text.text, qsizetype(std::min<size_t>(length, ImageExtractor::maxChunkBytes)));
        header.texts.append({QByteArray(text.key), international ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes)});
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void extractPng(ExtractionResult *result)
{
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(QFile::encodeName(result->inputUrl()).constData(), "rb"));
    PngHeader header;
    if (!file || !readPngHeader(file.get(), header)) {
        return;
    }
    result->addType(Type::Image);
    if (!(result->inputFlags() & ExtractionResult::ExtractMetaData)) {
        return;
    }
    if (header.width > 0 && header.height > 0) {
        result->add(Property::Width, uint(header.width));
        result->add(Property::Height, uint(header.height));
    }
    // The keywords of the PNG specification that name a property; of one keyword given twice, the last.
    static const QMap<QByteArray, Property::Property> properties{
        {"Title", Property::Title},          {"Author", Property::Author},   {"Comment", Property::Comment},
        {"Description", Property::Description}, {"Copyright", Property::Copyright}, {"Software", Property::Generator},
    };
    QMap<Property::Property, QString> values;
    QDateTime created;
    for (const auto &[key, text] : std::as_const(header.texts)) {
        if (text.trimmed().isEmpty()) {
            continue;
        }
        if (const auto found = properties.constFind(key); found != properties.cend()) {
            values.insert(found.value(), text.trimmed());
        } else if (key == "Creation Time") {
            // RFC 1123 as the specification recommends; ISO 8601 as many programs write it.
            QDateTime time = QDateTime::fromString(text.trimmed(), Qt::RFC2822Date);
            if (!time.isValid()) {
                time = QDateTime::fromString(text.trimmed(), Qt::ISODate);
            }
            if (time.isValid()) {
                created = time;
            }
        }
    }
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        result->add(it.key(), it.value());
    }
    if (created.isValid()) {
        result->add(Property::CreationDate, created);
    }
}

void extractGif(ExtractionResult *result)
{
    QFile file(result->inputUrl());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    // The signature, then the screen's width and height: unsigned, little-endian.
    const QByteArray head = file.read(10);
    if (head.size() < 10 || !(head.startsWith("GIF87a") || head.startsWith("GIF89a"))) {
        return;
    }
    const auto number = [&head](int at) {
        return uint(uchar(head.at(at))) | uint(uchar(head.at(at + 1))) << 8;
    };
    result->addType(Type::Image);
    const uint width = number(6);
    const uint height = number(8);
    if ((result->inputFlags() & ExtractionResult::ExtractMetaData) && width > 0 && height > 0) {
        result->add(Property::Width, width);
        result->add(Property::Height, height);
    }
}
} // namespace

ImageExtractor::ImageExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void ImageExtractor::extract(ExtractionResult *result)
{
    if (result->inputMimetype() == QLatin1String("image/gif")) {
        extractGif(result);
    } else {
        extractPng(result);
    }
}
