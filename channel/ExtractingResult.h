// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

/// What one extraction gives: its outcome, the detected type, the text and the metadata.
struct ExtractingResult {
    bool success = false;
    /// Failure text, a fixed French text; empty on success.
    QString error;
    /// Detected MIME type; set as soon as detection ran.
    QString mimeType;
    /// Plain text of the first extractor that delivered one.
    QString text;
    /**
     * The same text in UTF-8, in place of text, where the worker's answer
     * brings it: the service stores these very bytes, and never holds the
     * text in UTF-16 beside them.
     */
    QByteArray utf8Text;
    /// (display name, display value) of every property of every extractor, in order.
    QList<std::pair<QString, QString>> properties;
    /// The failure lies with this machine, not with the attachment (no
    /// temporary space, a worker killed from outside): the part should be
    /// tried again later.
    bool transient = false;
    /**
     * A failure whose text and properties are what was read before it (a
     * job ended by a limit after it handed part of its answer over): stored
     * before the error text. Without it, a failure's text is its error alone.
     */
    bool partial = false;
    /// Transient, and no attachment can be extracted until the installation
    /// is mended (the worker cannot be started or cannot confine itself).
    bool installationFault = false;
};
