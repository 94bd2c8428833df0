// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * The metadata of PNG and GIF images, in place of the KF6 plugins of these
 * types, which believe the file: a PNG's text chunks are inflated and kept
 * whole (forty compressed comments of 8 MB each exhaust the worker's
 * memory), and a GIF's width and height are read as signed numbers.
 *
 * A PNG's size and its text chunks before the pixels (title, author,
 * comment, copyright, software, creation time) are read with libpng, each
 * chunk and each inflated text within maxChunkBytes and at most
 * maxTextChunks of them; a chunk past either bound is left out. A GIF's
 * size is the size of its screen, two unsigned 16-bit numbers. No pixel is
 * decoded here: the text of images is OcrExtractor's.
 */
class ImageExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "imageextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    /// Bytes of one chunk, and of one text once inflated: a title is a line, a comment a few.
    static constexpr int maxChunkBytes = 256 * 1024;
    /// Text chunks read of one image.
    static constexpr int maxTextChunks = 100;

    explicit ImageExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
