// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

/**
 * A winmail.dat as libytnef reads it: the message's envelope, its body (the
 * plain text, else the compressed RTF, else the HTML, as text) and its
 * attachments. What libytnef is handed is framed first: it never reads an
 * attribute that runs past the end of the data, a wrong checksum does not
 * stop it, and a damaged stream gives what was read before the damage.
 */
struct YtnefMessage {
    struct Attachment {
        QString name;
        QByteArray data;
    };

    QString subject;
    QString from;
    QDateTime date;
    QString body;
    QList<Attachment> attachments;

    /// True when nothing of a message was found.
    bool isEmpty() const
    {
        return subject.isEmpty() && from.isEmpty() && body.isEmpty() && attachments.isEmpty();
    }

    /// Reads @p stream; with @p withAttachments false their data is left alone.
    static YtnefMessage read(const QByteArray &stream, bool withAttachments = true);
};
