// SPDX-License-Identifier: GPL-3.0-or-later
// The service's reader of what a worker sends: a job's process may be taken
// over by its attachment, so its frames are as hostile as the attachment.
// On any bytes: no crash, no undefined behaviour, nothing allocated beyond
// the payload's own size, and a reply taken only when it holds together: its
// text UTF-8 and no larger than the payload, and written again, read the
// same. The first byte chooses the text cap (0: none, else 1 MiB).
#include "ExtractorChannel.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int maxTextMB = data[0] == 0 ? 0 : 1;
    const QByteArray payload(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    ExtractorChannel::readControl(payload);
    ExtractorChannel::readRequest(payload);
    if (payload.size() >= 4) {
        ExtractorChannel::payloadLength(payload.constData());
    }

    const std::optional<ExtractorChannel::Reply> reply = ExtractorChannel::readReply(payload, maxTextMB);
    if (!reply) {
        return 0;
    }
    // A piece handed over before the answer: whole UTF-8, or one pair, written again the same.
    if (reply->kind == ExtractorChannel::ReplyKind::TextPiece) {
        const QByteArray &text = reply->result.utf8Text;
        if (text.isEmpty() || text.size() > payload.size() || !QByteArrayView(text).isValidUtf8()
            || ExtractorChannel::textPieceFrame(text).sliced(4) != payload) {
            abort();
        }
        return 0;
    }
    if (reply->kind == ExtractorChannel::ReplyKind::PropertyPiece) {
        const auto &properties = reply->result.properties;
        if (properties.size() != 1) {
            abort();
        }
        const std::optional<ExtractorChannel::Reply> reread = ExtractorChannel::readReply(
            ExtractorChannel::propertyPieceFrame(properties.first().first, properties.first().second).sliced(4), 0);
        if (!reread || reread->result.properties != properties) {
            abort();
        }
        return 0;
    }
    if (reply->kind != ExtractorChannel::ReplyKind::Result) {
        return 0;
    }
    const ExtractingResult &result = reply->result;
    if (result.utf8Text.size() > payload.size() || !QByteArrayView(result.utf8Text).isValidUtf8()) {
        abort();
    }
    // The worker writes its text from a QString; the service keeps the UTF-8.
    ExtractingResult written = result;
    written.text = result.utf8Text.isNull() ? QString() : QString::fromUtf8(result.utf8Text);
    written.utf8Text.clear();
    const QByteArray again = ExtractorChannel::resultFrame(written);
    const std::optional<ExtractorChannel::Reply> reread = ExtractorChannel::readReply(again.sliced(4), 0);
    if (!reread || reread->result.utf8Text != result.utf8Text || reread->result.properties != result.properties
        || reread->result.mimeType != result.mimeType || reread->result.success != result.success) {
        abort();
    }
    return 0;
}
