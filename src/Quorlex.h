// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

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
};
