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
 * sends one request per file, and writes the file only then, followed by
 * the byte fileReady: a worker orphaned at any moment after the file exists
 * knows what to remove. The worker answers with at most one TypeDetected
 * frame, then exactly one Result or OutOfMemory frame.
 */
namespace ExtractorChannel
{
/// Largest payload either side accepts; anything longer is a broken peer.
constexpr quint32 maximumPayload = 1u << 30;

/// Exit status of a worker that ran out of memory (after its OutOfMemory frame, when it could write one).
constexpr int exitOutOfMemory = 86;

/// Exit status of a worker that could not confine itself, before it read any request.
constexpr int exitUnconfined = 87;

/// The variable the service sets to the cap on a reply's text, in MiB.
constexpr char textCapVariable[] = "QUORLEX_MAX_TEXT_MB";

/// The byte that follows a request once its file is complete.
constexpr char fileReady = 'F';

enum class ReplyKind : quint8 {
    Result = 0,
    TypeDetected = 1,
    OutOfMemory = 2,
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

struct Reply {
    ReplyKind kind = ReplyKind::Result;
    /// The whole result for Result; only mimeType for TypeDetected.
    ExtractingResult result;
};

/// Length prefix followed by @p payload.
QByteArray frame(const QByteArray &payload);

QByteArray requestFrame(const Request &request);
QByteArray resultFrame(const ExtractingResult &result);
QByteArray typeDetectedFrame(const QString &mimeType);
QByteArray outOfMemoryFrame();

/// The payload length announced by a 4-byte prefix; empty when beyond maximumPayload.
std::optional<quint32> payloadLength(const char prefix[4]);

/// Empty when the payload is not exactly one well-formed message.
std::optional<Request> readRequest(const QByteArray &payload);
std::optional<Reply> readReply(const QByteArray &payload);
} // namespace ExtractorChannel
