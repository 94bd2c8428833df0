// SPDX-License-Identifier: GPL-3.0-or-later

#include "Quorlex.h"

#include "Exception.h"
#include "Messages.h"
#include "QuorlexConfig.h"
#include "StoredText.h"
#include "extraction/TextExtractor.h"

#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>

namespace
{
constexpr int firstPassDelayMs = 1000;
constexpr int millisecondsPerMinute = 60000;
constexpr int longestExtension = 10;

QString ruler()
{
    return QString(80, QLatin1Char('='));
}

// File names come from mail senders: a line feed, carriage return or escape
// sequence in one must not forge console lines, nor a bidirectional or other
// invisible format character (Unicode Cf) make it read otherwise than it is.
// Only the console copy is cleaned; the stored data keeps the name as it is.
QString forConsole(const QString &name)
{
    QString shown;
    shown.reserve(name.size());
    for (const char32_t c : QStringView(name).toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph) {
            shown += QLatin1Char(' ');
        } else {
            shown += QChar::fromUcs4(c);
        }
    }
    return shown;
}

// The temporary file keeps the attachment's extension, so that MIME
// detection can combine the name with the content: content alone takes most
// DOCX, XLSX and PPTX files for plain zip archives and legacy XLS and PPT
// files for bare OLE storage, types no plugin reads. Only a short extension
// of letters and digits is kept; anything else falls back to a neutral name.
QString temporaryName(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix();
    const bool usable = !suffix.isEmpty() && suffix.size() <= longestExtension
        && std::all_of(suffix.cbegin(), suffix.cend(), [](QChar c) {
               return c.unicode() < 128 && c.isLetterOrNumber();
           });
    return usable ? QStringLiteral("quorlex.") + suffix : QStringLiteral("quorlex.$$$");
}
} // namespace

Quorlex::Quorlex(QObject *parent)
    : QObject(parent)
    , m_textExtractor(std::make_unique<TextExtractor>())
{
}

// Out of line: TextExtractor is complete only here.
Quorlex::~Quorlex() = default;

void Quorlex::startExtraction()
{
    connect(&m_timer, &QTimer::timeout, this, &Quorlex::onTimeout);
    m_timer.setSingleShot(true);
    m_timer.start(firstPassDelayMs);
}

TextExtractor *Quorlex::textExtractor()
{
    return m_textExtractor.get();
}

void Quorlex::onTimeout()
{
    QuorlexConfig *config = QuorlexConfig::getInstance();
    m_textExtractor->setLimits(config->extractTimeout(), qint64(config->extractMemoryMB()) * 1024 * 1024);
    m_textExtractor->setDateLocale(config->locale());
    std::unique_ptr<PgConnection> connection;
    try {
        QuorlexConfig::traceOut(ruler(), 0, {});
        connection = config->openConnection();

        std::shared_ptr<StructuredArray> attachments = attachmentsToScan(connection.get());
        if (!attachments) {
            QuorlexConfig::traceOut(message("NoSqlRow"), 0, {});
        } else {
            QuorlexConfig::traceOut(message("NumOfAttachs"), 1, {QString::number(attachments->rowSize())});
            QString fileName = QStringLiteral("?");
            for (int row = 0; row < attachments->rowSize(); ++row) {
                try {
                    const std::shared_ptr<Value> nameCell = attachments->at(1, row);
                    fileName = nameCell->toStr(-1);
                    QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {forConsole(fileName)});

                    const std::shared_ptr<Value> contentCell = attachments->at(0, row);
                    bool converted = false;
                    const long identifier = contentCell->toLong(&converted, 10);
                    if (converted) {
                        extractText(connection.get(), identifier, fileName);
                    } else {
                        QuorlexConfig::traceErr(message("ToLongFailure"), 1,
                                                {contentCell->description().replace(QLatin1Char('\n'), QLatin1Char(' '))});
                    }
                } catch (Exception &e) {
                    QuorlexConfig::traceErr(message("AttachScanningFailure"), 2, {forConsole(fileName), e.detail()});
                }
            }
        }
        connection->close();
        connection.reset();
    } catch (Exception &e) {
        // Closing rolls back quietly: the connection may be the very thing
        // that failed, and clean-up must not hide the original error.
        connection.reset();
        QuorlexConfig::traceErr(message("ErrorEncountered"), 1, {e.detail()});
    }

    if (config->isOneShot()) {
        QCoreApplication::quit();
    } else {
        m_timer.start(config->timeBeforeNewLoop() * millisecondsPerMinute);
    }
}

std::shared_ptr<StructuredArray> Quorlex::attachmentsToScan(PgConnection *connection)
{
    if (!connection) {
        throw Exception(QStringLiteral("StructuredArray Quorlex::attachmentsToScan(PgConnection*) -> ")
                        + message("UndefinedSqlConnection"));
    }
    // sql/quorlex-indexes.sql holds a partial index on this very condition:
    // it serves only while the two texts match, so change them together.
    QString query = QStringLiteral(
        "SELECT c_content,c_filename FROM t_part WHERE c_id IN (SELECT c_part FROM r_part_header WHERE c_header IN "
        "(SELECT c_id FROM t_header WHERE (c_value ~* 'filename' or c_value ~* 'attachment') AND NOT (c_value ~* "
        "'inline')))");
    if (!QuorlexConfig::getInstance()->forceAll()) {
        query += QStringLiteral(" AND c_text IS NULL");
    }
    return connection->readSql(query);
}

void Quorlex::extractText(PgConnection *connection, long identifier, const QString &fileName)
{
    const QString prefix = QStringLiteral("void Quorlex::extractText(PgConnection*, long) -> ");
    if (!connection) {
        throw Exception(prefix + message("UndefinedSqlConnection"));
    }
    TextExtractor *extractor = textExtractor();
    if (!extractor) {
        throw Exception(prefix + message("UndefinedTextExtractor"));
    }

    PgTransaction transaction(*connection, SqlEnums::ReadCommitted);
    ExtractingResult result;
    {
        // Only one attachment's bytes are held at a time, and only while extracting.
        const std::shared_ptr<QByteArray> content = connection->readBlob(identifier, 0);
        if (!content) {
            throw Exception(prefix + message("NoAttachRecorded").arg(identifier));
        }
        result = extractor->extractFromBuffer(*content, temporaryName(fileName), true);
    }

    if (!result.success && result.transient) {
        // Not the attachment's fault (no extraction worker on this machine):
        // store nothing, so the part is tried again once the installation is
        // mended.
        throw Exception(prefix + result.error);
    }
    // A failure's error text becomes the part's text, so the part is
    // reported once and not offered again at every pass.
    updatePartText(connection, identifier, storedText(result));
    transaction.commit();
    if (!result.success) {
        throw Exception(prefix + result.error);
    }
}

int Quorlex::updatePartText(PgConnection *connection, long identifier, const QString &text)
{
    const QString prefix =
        QStringLiteral("int Quorlex::updatePartText(PgConnection*, long=%1, const QString&)").arg(identifier)
        + QStringLiteral(" -> ");
    if (!connection) {
        throw Exception(prefix + message("UndefinedSqlConnection"));
    }
    return connection->writeSQL(QStringLiteral("UPDATE t_part SET c_text=$1 WHERE c_content=$2"),
                                {text, QString::number(identifier)});
}
