// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <KFileMetaData/Properties>

#include <QStringView>
#include <QVariant>

/**
 * What a job hands over to the service while it reads an attachment, so
 * that a time or memory limit that ends the job still leaves what had been
 * read. The worker gives one to the attachment's own result (see
 * WalkResult); members reach it only through their outermost container,
 * whose text is the attachment's.
 *
 * What is handed over is the beginning of the answer, never a second
 * answer: a job that answers in full replaces it with its whole result.
 */
class AnswerStream
{
public:
    virtual ~AnswerStream() = default;

    /// A plugin starts on the attachment: its text counts only while no earlier plugin gave one.
    virtual void beginExtractor() = 0;
    /// @p piece follows the text handed over so far.
    virtual void text(QStringView piece) = 0;
    /// A property of the attachment, as a plugin added it.
    virtual void property(KFileMetaData::Property::Property property, const QVariant &value) = 0;
};
