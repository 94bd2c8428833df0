// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class PgConnection;
class StructuredArray;
class TextExtractor;

/**
 * The scanner: a single-shot timer drives one pass at a time over the mail
 * store, filling the text of the attachment parts that still lack one.
 */
class Quorlex : public QObject
{
    Q_OBJECT

public:
    explicit Quorlex(QObject *parent = nullptr);
    ~Quorlex() override;

    /// Arms the first pass, one second from now.
    void startExtraction();

    TextExtractor *textExtractor();

    /// The attachment parts to process (c_content, c_filename); empty when none.
    std::shared_ptr<StructuredArray> attachmentsToScan(PgConnection *connection);
    /**
     * Extracts and stores the text of one part, in a transaction of its own.
     * @p fileName is the attachment's name; only a short alphanumeric
     * extension of it is used, to name the temporary file.
     */
    void extractText(PgConnection *connection, long identifier, const QString &fileName = QString());
    int updatePartText(PgConnection *connection, long identifier, const QString &text);

    /// Size in bytes of large object @p identifier, asked of the server; -1 when there is no such object.
    qint64 attachmentSize(PgConnection *connection, long identifier);
    /**
     * Stores @p text as the part's text, in the transaction in progress. A
     * text the server refuses for good (a character the database encoding
     * cannot hold, a size beyond its limits) is replaced by what it can
     * store, so that the part is done all the same.
     */
    void storeText(PgConnection *connection, long identifier, const QString &text);

    /// The timer, for tests that check how the next pass is armed.
    const QTimer &timer() const
    {
        return m_timer;
    }

private Q_SLOTS:
    void onTimeout();

private:
    QTimer m_timer;
    std::unique_ptr<TextExtractor> m_textExtractor;
    /// Faults of this machine in a row, per content object: after a few, the error is stored.
    QHash<long, int> m_hostFaults;
    /// The extraction cannot work at all until the installation is mended: the pass stops.
    bool m_installationFault = false;
};
