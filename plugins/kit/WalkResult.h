// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ContainerLimits.h"
#include "OcrSettings.h"

#include <KFileMetaData/SimpleExtractionResult>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AnswerStream;
class ContainerScope;
class ExtractionHost;
class OcrEngine;

namespace ContainerWalk
{
/// What the worker sets for the walk of one attachment.
struct Settings {
    /// Extracts each member as the attachment was; null: members are named, never read.
    const ExtractionHost *host = nullptr;
    Limits limits;
    /// Where member files go, a private subfolder each; QDir::tempPath() when empty.
    QString jobFolder;
    /// Recognises the text of scanned pages and images; null: OCR is off.
    OcrEngine *ocr = nullptr;
    /**
     * The cap of the stored text in MiB of UTF-8, as the worker cuts it
     * (64 is the service's default): the walk's text stops growing there.
     */
    int maxTextMB = 64;
    /// Where the attachment's text and properties go as they are read; null: nowhere until the end.
    AnswerStream *stream = nullptr;
    /// A member's file whose type is known, before any plugin reads it (a test build's way in); may be empty.
    std::function<void(const QString &path)> memberTypeDetected;
};

/// The walk of one attachment as it goes: shared by the results of all its members.
struct State {
    Settings settings;
    /// Containers open, the outermost counted 1.
    int depth = 0;
    qint64 members = 0;
    qint64 expanded = 0;
    /// UTF-8 bytes of text the walk has built so far, counted against the text cap.
    qint64 textBytes = 0;
    /// The limit line, once a limit has stopped the walk.
    QString stopLine;
    /// The text cap stopped the walk: its text ends as the worker ends a text it cuts.
    bool textFull = false;
    /// Pixels the attachment's text recognition may still spend, its members' included.
    OcrBudget ocrBudget;
    /// The container whose member is being read from the same file (a message held as a storage): its scope shares that container's budget.
    ContainerScope *nestedParent = nullptr;
};
} // namespace ContainerWalk

/**
 * The extraction result our plugins are given: KF6's plain result plus the
 * walk through the attachment's containers that it belongs to. The worker
 * makes one per attachment; ContainerScope makes one per member, sharing the
 * walk (so its counters and limits) with the member path extended.
 *
 * A plugin reaches the walk through from(). Given a plain result instead (by
 * KF6 code or a test), a container plugin walks as for a fresh attachment
 * with the default limits and no host: it names its members but reads
 * none of them; and no text is recognised, as with OCR off.
 */
class WalkResult : public KFileMetaData::SimpleExtractionResult
{
public:
    /// The result of an attachment, starting a walk of its own with @p settings.
    WalkResult(const QString &url, const QString &mimetype, Flags flags, const ContainerWalk::Settings &settings);
    /// The result of a member in walk @p state; @p memberPath ends with the member's own path.
    WalkResult(const QString &url, const QString &mimetype, Flags flags, std::shared_ptr<ContainerWalk::State> state,
               const QStringList &memberPath);
    ~WalkResult() override;

    ContainerWalk::State &state() const;
    std::shared_ptr<ContainerWalk::State> sharedState() const;
    /// Paths of the members that lead to this result, outermost first; empty for the attachment.
    const QStringList &memberPath() const;

    /// UTF-8 bytes of this result's text already counted against the walk's text cap (the text of its containers).
    qint64 countedBytes() const;
    void addCountedBytes(qint64 bytes);

    /// @p result when it is a walk result, else null.
    static WalkResult *from(KFileMetaData::ExtractionResult *result);

    /// Appends as the plain result does, and hands the attachment's text over as it grows.
    void append(const QString &text) override;
    /// Adds as the plain result does, and hands the attachment's property over.
    void add(KFileMetaData::Property::Property property, const QVariant &value) override;
    /**
     * Hands @p piece of this result's text over ahead of its append: the
     * outermost container reads its text into a buffer of its own and
     * appends it whole at its end, long after the first piece was read.
     */
    void handOverAhead(QStringView piece);

private:
    /// The stream of the attachment's own result; null for a member's.
    AnswerStream *stream() const;

    std::shared_ptr<ContainerWalk::State> m_state;
    QStringList m_memberPath;
    qint64 m_countedBytes = 0;
    // UTF-16 units handed over ahead of their append.
    qsizetype m_handedAhead = 0;
};
