// SPDX-License-Identifier: GPL-3.0-or-later

#include "Quorlex.h"

#include "AttachmentClaim.h"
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
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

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
// sequence in one must not forge console lines. Only the console copy is
// cleaned; the stored data keeps the name as it is.
QString forConsole(QString name)
{
    for (QChar &c : name) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph) {
            c = QLatin1Char(' ');
        }
    }
    return name;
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

// The rows as the workers take them, read once before they start.
std::vector<Quorlex::Candidate> candidatesOf(const StructuredArray &rows)
{
    std::vector<Quorlex::Candidate> candidates;
    candidates.reserve(size_t(rows.rowSize()));
    for (int row = 0; row < rows.rowSize(); ++row) {
        Quorlex::Candidate candidate;
        candidate.fileName = rows.at(1, row)->toStr(-1);
        const std::shared_ptr<Value> contentCell = rows.at(0, row);
        candidate.identifier = contentCell->toLong(&candidate.converted, 10);
        if (!candidate.converted) {
            candidate.description = contentCell->description().replace(QLatin1Char('\n'), QLatin1Char(' '));
        }
        if (const std::shared_ptr<Value> partCell = rows.at(2, row)) {
            candidate.part = partCell->toLong(nullptr, 10);
        }
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}
} // namespace

/// One worker of a pass: its extractor, its connection, and the shared cursor over the rows.
struct Quorlex::Lane {
    TextExtractor *extractor = nullptr;
    std::unique_ptr<PgConnection> connection;
    std::atomic<size_t> *next = nullptr;
};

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
    m_textExtractor->setWorkerSettings(config->extractionSettings());
    std::unique_ptr<PgConnection> connection;
    try {
        QuorlexConfig::traceOut(ruler(), 0, {});
        connection = config->openConnection();

        std::shared_ptr<StructuredArray> attachments = attachmentsToScan(connection.get());
        if (!attachments) {
            QuorlexConfig::traceOut(message("NoSqlRow"), 0, {});
        } else {
            QuorlexConfig::traceOut(message("NumOfAttachs"), 1, {QString::number(attachments->rowSize())});
            const std::vector<Candidate> candidates = candidatesOf(*attachments);
            attachments.reset();
            runPass(std::move(connection), candidates);
        }
        if (connection) {
            connection->close();
            connection.reset();
        }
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

std::vector<TextExtractor *> Quorlex::prepareExtractors(int count)
{
    QuorlexConfig *config = QuorlexConfig::getInstance();
    while (m_moreExtractors.size() + 1 < size_t(count)) {
        m_moreExtractors.push_back(std::make_unique<TextExtractor>());
    }
    std::vector<TextExtractor *> extractors{m_textExtractor.get()};
    for (size_t i = 0; i + 1 < size_t(count); ++i) {
        TextExtractor *extractor = m_moreExtractors.at(i).get();
        extractor->setLimits(config->extractTimeout(), qint64(config->extractMemoryMB()) * 1024 * 1024);
        extractor->setDateLocale(config->locale());
        extractor->setWorkerSettings(config->extractionSettings());
        extractors.push_back(extractor);
    }
    return extractors;
}

void Quorlex::runPass(std::unique_ptr<PgConnection> connection, const std::vector<Candidate> &candidates)
{
    // Never more workers than rows.
    const int count = int(std::min<size_t>(size_t(QuorlexConfig::getInstance()->extractWorkers()), candidates.size()));
    const std::vector<TextExtractor *> extractors = prepareExtractors(std::max(count, 1));
    std::atomic<size_t> next{0};
    std::vector<Lane> lanes(extractors.size());
    for (size_t i = 0; i < lanes.size(); ++i) {
        lanes[i].extractor = extractors[i];
        lanes[i].next = &next;
    }
    // The calling thread is the first worker, on the selection's connection;
    // each other one opens its own.
    lanes[0].connection = std::move(connection);

    std::vector<std::thread> threads;
    threads.reserve(lanes.size());
    for (size_t i = 1; i < lanes.size(); ++i) {
        try {
            threads.emplace_back([this, &lane = lanes[i], &candidates] {
                runLane(lane, candidates);
                // A worker process is bound to the thread that started it
                // (it gets SIGTERM when that thread ends): end it first.
                lane.extractor->stopWorker();
                lane.connection.reset();
            });
        } catch (const std::system_error &) {
            break; // fewer threads: the others take the rows
        }
    }
    runLane(lanes[0], candidates);
    for (std::thread &thread : threads) {
        thread.join();
    }
    if (lanes[0].connection) {
        lanes[0].connection->close();
    }
}

void Quorlex::runLane(Lane &lane, const std::vector<Candidate> &candidates)
{
    for (;;) {
        if (!lane.connection || !lane.connection->isOpen()) {
            // A session lost mid-pass (its claims went with it) is replaced
            // once; if that fails too, this worker stops and the rows left
            // wait for the next pass.
            try {
                lane.connection = QuorlexConfig::getInstance()->openConnection();
            } catch (Exception &e) {
                lane.connection.reset();
                QuorlexConfig::traceErr(message("ErrorEncountered"), 1, {e.detail()});
                return;
            }
        }
        const size_t index = lane.next->fetch_add(1);
        if (index >= candidates.size()) {
            return;
        }
        processAttachment(*lane.connection, *lane.extractor, candidates[index]);
    }
}

void Quorlex::processAttachment(PgConnection &connection, TextExtractor &extractor, const Candidate &candidate)
{
    const QString name = forConsole(candidate.fileName);
    if (!candidate.converted) {
        QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {name});
        QuorlexConfig::traceErr(message("ToLongFailure"), 1, {candidate.description});
        return;
    }
    bool announced = false;
    const auto fail = [&](const QString &detail) {
        if (!announced) {
            QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {name});
        }
        QuorlexConfig::traceErr(message("AttachScanningFailure"), 2, {name, detail});
    };
    try {
        const AttachmentClaim claim(connection, candidate.identifier);
        // Another worker or instance has it, or has done it since the selection.
        if (!claim.held() || !awaitsText(connection, candidate)) {
            return;
        }
        QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {name});
        announced = true;
        extractText(&connection, candidate.identifier, candidate.fileName, &extractor);
    } catch (Exception &e) {
        fail(e.detail());
    } catch (const std::exception &e) {
        fail(QString::fromLocal8Bit(e.what()));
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
        "SELECT c_content,c_filename,c_id FROM t_part WHERE c_id IN (SELECT c_part FROM r_part_header WHERE c_header IN "
        "(SELECT c_id FROM t_header WHERE (c_value ~* 'filename' or c_value ~* 'attachment') AND NOT (c_value ~* "
        "'inline')))");
    if (!QuorlexConfig::getInstance()->forceAll()) {
        query += QStringLiteral(" AND c_text IS NULL");
    }
    return connection->readSql(query);
}

bool Quorlex::awaitsText(PgConnection &connection, const Candidate &candidate)
{
    if (QuorlexConfig::getInstance()->forceAll()) {
        return true;
    }
    // By primary key: cheap whatever the indexes. Parts sharing a content
    // get their text together, so one row tells for all of them.
    return bool(connection.readSql(QStringLiteral("SELECT 1 FROM t_part WHERE c_id=$1 AND c_text IS NULL"),
                                   {QString::number(candidate.part)}));
}

std::shared_ptr<QByteArray> Quorlex::readContent(PgConnection &connection, long identifier)
{
    PgTransaction transaction(connection, SqlEnums::ReadCommitted);
    std::shared_ptr<QByteArray> content = connection.readBlob(identifier, 0);
    transaction.commit();
    return content;
}

ExtractingResult Quorlex::extractContent(TextExtractor &extractor, const QByteArray &content, const QString &fileName)
{
    return extractor.extractFromBuffer(content, temporaryName(fileName), true);
}

void Quorlex::storeText(PgConnection &connection, long identifier, const QString &text)
{
    PgTransaction transaction(connection, SqlEnums::ReadCommitted);
    updatePartText(&connection, identifier, text);
    transaction.commit();
}

void Quorlex::extractText(PgConnection *connection, long identifier, const QString &fileName)
{
    extractText(connection, identifier, fileName, textExtractor());
}

void Quorlex::extractText(PgConnection *connection, long identifier, const QString &fileName, TextExtractor *extractor)
{
    const QString prefix = QStringLiteral("void Quorlex::extractText(PgConnection*, long) -> ");
    if (!connection) {
        throw Exception(prefix + message("UndefinedSqlConnection"));
    }
    if (!extractor) {
        throw Exception(prefix + message("UndefinedTextExtractor"));
    }

    ExtractingResult result;
    {
        // Only one attachment's bytes are held at a time, and only while
        // extracting; no transaction is open meanwhile.
        const std::shared_ptr<QByteArray> content = readContent(*connection, identifier);
        if (!content) {
            throw Exception(prefix + message("NoAttachRecorded").arg(identifier));
        }
        result = extractContent(*extractor, *content, fileName);
    }

    if (!result.success && result.transient) {
        // Not the attachment's fault (no extraction worker on this machine):
        // store nothing, so the part is tried again once the installation is
        // mended.
        throw Exception(prefix + result.error);
    }
    // A failure's error text becomes the part's text, so the part is
    // reported once and not offered again at every pass.
    storeText(*connection, identifier, storedText(result));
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
    // Without "forceAll", a text stored meanwhile by someone else stays.
    QString update = QStringLiteral("UPDATE t_part SET c_text=$1 WHERE c_content=$2");
    if (!QuorlexConfig::getInstance()->forceAll()) {
        update += QStringLiteral(" AND c_text IS NULL");
    }
    return connection->writeSQL(update, {text, QString::number(identifier)});
}
