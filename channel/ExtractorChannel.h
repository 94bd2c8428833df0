// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ExtractingResult.h"

#include <QByteArray>
#include <QString>

#include <optional>

/**
 * The conversation between TextExtractor and its worker process.
 *
 * Every message is a frame: a 32-bit big-endian payload length, then the
 * payload, written with QDataStream at a fixed stream version so that both
 * sides read the same bytes whatever Qt they were built with. The service
 * sends one request per file on the worker's standard input, and writes the
 * file only then, followed by the byte fileReady: a worker orphaned at any
 * moment after the file exists knows what to remove.
 *
 * Two channels come back. On the control channel (the worker's standard
 * output, a packet socket: one frame per message) the worker that forks,
 * which never reads an attachment, says once
 * how it confined itself (Confined), then for each job JobStarted with the
 * pid of the job's process, JobAnswered when that process says it has
 * answered (its group then killed at once), and JobEnded with its wait
 * status once that process and everything it started are gone. JobAnswered
 * may be missing (a job that failed) and proves nothing about the answer: it
 * only tells the service that it need not wait for the end to read it.
 * JobStarted carries the reading end of that job's own answer channel (a
 * pipe, the job process's standard output) as SCM_RIGHTS: a channel per
 * job, so that nothing a job does to its end, and nothing it leaves in it,
 * reaches the next job's answer. On it the job's process answers with at
 * most one TypeDetected frame, then any number of TextPiece and
 * PropertyPiece frames, then exactly one Result or OutOfMemory frame: bytes
 * that come from an attachment's parser, which the service trusts in
 * nothing. A Result carries its text in UTF-8, the form in which it is
 * stored, and its other texts as QDataStream writes them.
 *
 * The pieces are what the job hands over while it reads: the beginning of
 * the attachment's text, in order, and its properties, as they were read.
 * A Result replaces them whole; a job that ends without one (over time,
 * out of memory, crashed) leaves them as all that was read, and the
 * service stores them before the notice that says why the rest is missing.
 */
namespace ExtractorChannel
{
/// Largest payload either side accepts; anything longer is a broken peer.
constexpr quint32 maximumPayload = 1u << 30;

/// Exit status of a worker that ran out of memory (after its OutOfMemory frame, when it could write one).
constexpr int exitOutOfMemory = 86;

/// Exit status of a worker that could not confine itself, before it read any request.
constexpr int exitUnconfined = 87;

/// Longest error text of a reply that is kept, in characters; a job's longer text is cut there.
constexpr int maximumErrorLength = 4096;

/// Longest type name a reply may carry.
constexpr int maximumTypeLength = 255;

/// The byte that follows a request once its file is complete.
constexpr char fileReady = 'F';

/// The cap on a reply's text, in MiB, when the service names none.
constexpr int defaultMaxTextMB = 64;
/// The variable the service sets to the cap on a reply's text, in MiB.
constexpr char textCapVariable[] = "QUORLEX_MAX_TEXT_MB";

/// The variable the service sets to its own pid: the worker's parent may be gone, and replaced, before it can ask.
constexpr char servicePidVariable[] = "QUORLEX_SERVICE_PID";

enum class ReplyKind : quint8 {
    Result = 0,
    TypeDetected = 1,
    OutOfMemory = 2,
    /// UTF-8 text that follows the pieces before it.
    TextPiece = 3,
    /// One (display name, display value) pair.
    PropertyPiece = 4,
};

struct Request {
    /// Absolute path of the file to extract.
    QString path;
    bool metadata = false;
    /**
     * The private folder that holds the file and nothing else, or empty.
     * When set, a worker orphaned in the middle of the job removes the file
     * and the folder, since the service that made them cannot any more.
     */
    QString temporaryDirectory;
    /// Locale name ("en_US", "fr_FR") in which dates of the metadata are written.
    QString dateLocale;
};

enum class ControlKind : quint8 {
    JobStarted = 0,
    JobEnded = 1,
    /// Once, before any job: the Landlock version the worker confined itself with, 0 for none.
    Confined = 2,
    /// The job's process says it has answered in full; the worker has killed its process group, not yet reaped it.
    JobAnswered = 3,
};

struct Control {
    ControlKind kind = ControlKind::JobStarted;
    /// The job process's pid for JobStarted and JobAnswered, its wait status for JobEnded (-1: unknown), a version for Confined.
    qint32 value = 0;
};

struct Reply {
    ReplyKind kind = ReplyKind::Result;
    /// The whole result for Result; only mimeType for TypeDetected; only
    /// utf8Text for TextPiece; one pair of properties for PropertyPiece.
    ExtractingResult result;
};

/// Length prefix followed by @p payload.
QByteArray frame(const QByteArray &payload);

QByteArray requestFrame(const Request &request);
QByteArray resultFrame(const ExtractingResult &result);
QByteArray typeDetectedFrame(const QString &mimeType);
QByteArray outOfMemoryFrame();
/// The payload of a TextPiece frame without its text: the kind, then the text's length.
constexpr int textPieceHead = 1 + 4;
/// A TextPiece of @p utf8, which must be whole characters of UTF-8.
QByteArray textPieceFrame(QByteArrayView utf8);
QByteArray propertyPieceFrame(const QString &name, const QString &value);
QByteArray controlFrame(const Control &control);

/// The payload length announced by a 4-byte prefix; empty when beyond maximumPayload.
std::optional<quint32> payloadLength(const char prefix[4]);

/**
 * The longest reply payload a worker may send when its text is capped at
 * @p maxTextMB: the stored text, metadata block included, holds at most the
 * cap (and a last line saying it was cut); the text takes one byte of the
 * frame for each of its stored bytes, and each character of the names and
 * values at most two.
 */
quint32 maximumReply(int maxTextMB);

/// Empty when the payload is not exactly one well-formed message.
std::optional<Request> readRequest(const QByteArray &payload);
std::optional<Control> readControl(const QByteArray &payload);

/**
 * Empty when the payload is not exactly one well-formed message. Every
 * length and count is checked against the bytes left before anything is
 * allocated for it: a reply never costs more memory than its own size. With
 * @p maxTextMB above 0, a result with more properties than lines of the
 * metadata block fit in that cap is refused too, and a text that is not
 * UTF-8 always. A result's text is left in utf8Text, in the very buffer of
 * @p payload: given by std::move, a large text is never copied.
 */
std::optional<Reply> readReply(QByteArray payload, int maxTextMB = 0);
} // namespace ExtractorChannel
