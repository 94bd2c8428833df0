// SPDX-License-Identifier: GPL-3.0-or-later

#include "Quorlex.h"

#include "AttachmentClaim.h"
#include "Exception.h"
#include "Messages.h"
#include "QuorlexConfig.h"
#include "Selection.h"
#include "StoredText.h"
#include "TextExtractor.h"

#include <StoredNotices.h>
#include <kwt/Helpers.h>
#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QStringEncoder>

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
// A fault of the machine is retried this often before the part is given its error text.
constexpr int hostFaultsBeforeStoring = 3;
constexpr qint64 mebibyte = 1024 * 1024;


// What the database encoding named by PostgreSQL is called by Qt's converters.
QByteArray converterName(const QString &serverEncoding)
{
    const QString name = serverEncoding.toUpper();
    static const QHash<QString, QByteArray> names{
        {QStringLiteral("LATIN1"), "ISO-8859-1"},  {QStringLiteral("LATIN2"), "ISO-8859-2"},
        {QStringLiteral("LATIN3"), "ISO-8859-3"},  {QStringLiteral("LATIN4"), "ISO-8859-4"},
        {QStringLiteral("LATIN5"), "ISO-8859-9"},  {QStringLiteral("LATIN6"), "ISO-8859-10"},
        {QStringLiteral("LATIN7"), "ISO-8859-13"}, {QStringLiteral("LATIN8"), "ISO-8859-14"},
        {QStringLiteral("LATIN9"), "ISO-8859-15"}, {QStringLiteral("LATIN10"), "ISO-8859-16"},
        {QStringLiteral("KOI8R"), "KOI8-R"},       {QStringLiteral("KOI8U"), "KOI8-U"},
        {QStringLiteral("EUC_JP"), "EUC-JP"},      {QStringLiteral("EUC_KR"), "EUC-KR"},
        {QStringLiteral("EUC_CN"), "GB2312"},      {QStringLiteral("SJIS"), "Shift_JIS"},
        {QStringLiteral("BIG5"), "Big5"},          {QStringLiteral("GBK"), "GBK"},
        {QStringLiteral("GB18030"), "GB18030"},
    };
    if (name.startsWith(QLatin1String("WIN"))) {
        return "windows-" + name.mid(3).toLatin1();
    }
    if (name.startsWith(QLatin1String("ISO_8859_"))) {
        return "ISO-8859-" + name.mid(9).toLatin1();
    }
    return names.value(name);
}

// The text with every character that @p serverEncoding cannot hold as "?"
// (and no NUL, which no PostgreSQL text can hold). A character is held when
// it comes back unchanged from the encoding; an encoding Qt does not know
// keeps ASCII only.
QString storable(const QString &text, const QString &serverEncoding)
{
    const QByteArray name = converterName(serverEncoding);
    const auto roundTrip = [&name](QStringView piece) {
        QStringEncoder encoder(name.constData(), QStringConverter::Flag::Stateless);
        QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
        if (!encoder.isValid() || !decoder.isValid()) {
            return QString();
        }
        const QByteArray encoded = encoder.encode(piece);
        return QString(decoder.decode(encoded));
    };
    if (!text.contains(QChar(0)) && roundTrip(text) == text) {
        return text;
    }
    QString result;
    result.reserve(text.size());
    for (const char32_t c : QStringView(text).toUcs4()) {
        const QString one = QString::fromUcs4(&c, 1);
        const bool held = c != 0 && (c < 0x80 || roundTrip(one) == one);
        result += held ? one : QStringLiteral("?");
    }
    return result;
}

// A stored text longer than this goes to the server in slices, staged in a
// large object: as a statement's parameter, libpq would hold a whole second
// copy of it while sending it.
constexpr qsizetype stagedTextBytes = 1024 * 1024;

// Sets the text of a content's parts. Without "forceAll", a text stored
// meanwhile by someone else stays.
QString updateStatement()
{
    QString update = QStringLiteral("UPDATE t_part SET c_text=$1 WHERE c_content=$2");
    if (!QuorlexConfig::getInstance()->forceAll()) {
        update += QStringLiteral(" AND c_text IS NULL");
    }
    return update;
}

// The same from the UTF-8 bytes of large object $1, which the server turns
// into text as it does a parameter: checked, and converted to its encoding.
QString stagedUpdateStatement()
{
    QString update = QStringLiteral("UPDATE t_part SET c_text=pg_catalog.convert_from(pg_catalog.lo_get($1::pg_catalog.oid), "
                                    "'UTF8') WHERE c_content=$2");
    if (!QuorlexConfig::getInstance()->forceAll()) {
        update += QStringLiteral(" AND c_text IS NULL");
    }
    return update;
}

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
    return Text::forConsole(name);
}

// What the worker's confinement lacks, as a console line; empty when it lacks nothing.
QString reducedConfinement(int landlockVersion)
{
    const int newest = TextExtractor::newestLandlockVersion();
    if (landlockVersion <= 0) {
        return message("LandlockMissing");
    }
    if (landlockVersion >= newest) {
        return QString();
    }
    // The rights each version brought.
    static const std::pair<int, const char *> brought[] = {
        {2, "LandlockNoRefer"}, {3, "LandlockNoTruncate"}, {4, "LandlockNoNetwork"},
        {5, "LandlockNoIoctl"}, {6, "LandlockNoScope"},
    };
    QStringList missing;
    for (const auto &[version, key] : brought) {
        if (landlockVersion < version && version <= newest) {
            missing << message(key);
        }
    }
    return message("LandlockPartial")
        .arg(QString::number(landlockVersion), QString::number(newest), missing.join(QStringLiteral("; ")));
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

// The configuration's limits and settings, the same for every extractor of a pass.
void configure(TextExtractor &extractor)
{
    QuorlexConfig *config = QuorlexConfig::getInstance();
    extractor.setLimits(config->extractTimeout(), qint64(config->extractMemoryMB()) * mebibyte);
    extractor.setDateLocale(config->locale());
    extractor.setWorkerSettings(config->extractionSettings());
    extractor.setMaxTextMB(config->maxTextMB());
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

// Contents whose size is asked in one statement: each holds a large-object
// descriptor until the statement ends.
constexpr size_t sizesPerStatement = 1000;

/**
 * The sizes in bytes of the large objects @p objects, by object, as their
 * descriptors see the end; in one statement. A missing object has no row,
 * so it cannot abort the transaction as lo_open would, and no size here.
 */
QHash<long, qint64> objectSizes(PgConnection &connection, const QStringList &objects)
{
    const std::shared_ptr<StructuredArray> rows = connection.readSql(
        QStringLiteral("SELECT m.oid, pg_catalog.lo_lseek64(pg_catalog.lo_open(m.oid, 262144), 0, 2) "
                       "FROM pg_catalog.pg_largeobject_metadata m WHERE m.oid = ANY ($1::pg_catalog.oid[])"),
        {QLatin1Char('{') + objects.join(QLatin1Char(',')) + QLatin1Char('}')});
    QHash<long, qint64> sizes;
    for (int row = 0; rows && row < rows->rowSize(); ++row) {
        bool objectRead = false;
        bool sizeRead = false;
        const long object = rows->at(0, row)->toLong(&objectRead, 10);
        const qint64 size = rows->at(1, row)->toStr(-1).toLongLong(&sizeRead);
        if (objectRead && sizeRead) {
            sizes.insert(object, size);
        }
    }
    return sizes;
}

/**
 * Puts the largest contents first, for workers that share a pass: the
 * longest extractions start while the others still share the rest, instead
 * of leaving one worker alone at the end with the last large one. Rows
 * whose size the server cannot tell (no such object, no right to read it)
 * and rows with no content number come last; equal sizes keep their order.
 */
void largestFirst(PgConnection &connection, std::vector<Quorlex::Candidate> &candidates)
{
    QHash<long, qint64> sizes;
    for (size_t first = 0; first < candidates.size(); first += sizesPerStatement) {
        QStringList objects;
        for (size_t i = first; i < std::min(candidates.size(), first + sizesPerStatement); ++i) {
            if (candidates[i].converted) {
                objects << QString::number(candidates[i].identifier);
            }
        }
        if (objects.isEmpty()) {
            continue;
        }
        try {
            sizes.insert(objectSizes(connection, objects));
        } catch (Exception &) {
            // One object the role may not read fails the whole statement: its
            // rows go last, and the extraction says what is wrong with that one.
        }
    }
    const auto sizeOf = [&sizes](const Quorlex::Candidate &candidate) {
        return candidate.converted ? sizes.value(candidate.identifier, -1) : qint64(-1);
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Quorlex::Candidate &a, const Quorlex::Candidate &b) {
        return sizeOf(a) > sizeOf(b);
    });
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
    // Once, from the first worker: a confinement short of what this build can do is said.
    TextExtractor::setConfinementObserver([](int landlockVersion) {
        static std::atomic<bool> told{false};
        const QString line = reducedConfinement(landlockVersion);
        if (!line.isEmpty() && !told.exchange(true)) {
            QuorlexConfig::traceOut(line, 0, {});
        }
    });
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
    configure(*m_textExtractor);
    m_installationFault = false;
    {
        const std::lock_guard<std::mutex> lock(m_hostFaultsMutex);
        m_storedThisPass.clear();
    }
    ++m_pass;
    m_passTotal = 0;
    m_passDone = 0;
    std::unique_ptr<PgConnection> connection;
    try {
        QuorlexConfig::traceOut(ruler(), 0, {});
        connection = config->openConnection();

        std::shared_ptr<StructuredArray> attachments = attachmentsToScan(connection.get());
        if (!attachments) {
            QuorlexConfig::traceOut(message("NoSqlRow"), 0, {});
            reportProgress(0);
        } else {
            QuorlexConfig::traceOut(message("NumOfAttachs"), 1, {QString::number(attachments->rowSize())});
            m_passTotal = attachments->rowSize();
            reportProgress(0);
            std::vector<Candidate> candidates = candidatesOf(*attachments);
            attachments.reset();
            runPass(std::move(connection), std::move(candidates));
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
    while (m_moreExtractors.size() + 1 < size_t(count)) {
        m_moreExtractors.push_back(std::make_unique<TextExtractor>());
    }
    std::vector<TextExtractor *> extractors{m_textExtractor.get()};
    for (size_t i = 0; i + 1 < size_t(count); ++i) {
        TextExtractor *extractor = m_moreExtractors.at(i).get();
        configure(*extractor);
        extractors.push_back(extractor);
    }
    return extractors;
}

void Quorlex::runPass(std::unique_ptr<PgConnection> connection, std::vector<Candidate> candidates)
{
    // Never more workers than rows.
    const int count = int(std::min<size_t>(size_t(QuorlexConfig::getInstance()->extractWorkers()), candidates.size()));
    // One worker keeps the selection's order, and its console lines with it.
    if (count > 1 && connection) {
        largestFirst(*connection, candidates);
    }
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
            // The lane's worker outlives the thread: it takes the thread's end
            // for no orphaning, and the service's death shows as the end of its input.
            threads.emplace_back([this, &lane = lanes[i], &candidates] {
                runLane(lane, candidates);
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
    const size_t taken = std::min(next.load(), candidates.size());
    if (m_installationFault && taken < candidates.size()) {
        QuorlexConfig::traceErr(message("ExtractorUnusable"), 1, {QString::number(candidates.size() - taken)});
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
        // The others would fail the same way: they are left for a later pass.
        if (m_installationFault) {
            return;
        }
        const size_t index = lane.next->fetch_add(1);
        if (index >= candidates.size()) {
            return;
        }
        processAttachment(*lane.connection, *lane.extractor, candidates[index]);
        reportProgress(++m_passDone);
    }
}

void Quorlex::setProgressHook(ProgressHook hook)
{
    m_progress = std::move(hook);
}

void Quorlex::reportProgress(qint64 done)
{
    if (m_progress) {
        m_progress(m_pass, done, m_passTotal);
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
        if (!claim.held()) {
            return;
        }
        // A text stored meanwhile by another worker or instance: nothing to
        // do. Stored by this pass for an earlier part of the same content:
        // that part is reported and extracted as every selected part is.
        if (!awaitsText(connection, candidate) && !storedThisPass(candidate.identifier)) {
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
    return connection->readSql(selection(QuorlexConfig::getInstance()->forceAll()));
}

QString Quorlex::selection(bool forceAll)
{
    return attachmentSelection(forceAll);
}

bool Quorlex::storedThisPass(long identifier)
{
    const std::lock_guard<std::mutex> lock(m_hostFaultsMutex);
    return m_storedThisPass.contains(identifier);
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

qint64 Quorlex::contentSize(PgConnection &connection, long identifier)
{
    // Asked of the server first: an object above the cap is never read.
    // One statement, its own transaction: the descriptor it opens lives as
    // long as it does, and a round trip is spared for every attachment.
    return attachmentSize(&connection, identifier);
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
    const qint64 size = contentSize(*connection, identifier);
    const int cap = QuorlexConfig::getInstance()->maxAttachmentMB();
    if (size > qint64(cap) * mebibyte) {
        result.error = StoredNotices::tooLarge((size + mebibyte - 1) / mebibyte, cap);
    } else if (size < 0) {
        throw Exception(prefix + message("NoAttachRecorded").arg(identifier));
    } else {
        // The bytes go from the server to the worker's file slice by slice,
        // never held whole, in a short transaction of their own; none is
        // open while the worker extracts.
        result = extractor->extractFromWriter(temporaryName(fileName), true,
                                              [&](const TextExtractor::ContentWrite &write) {
                                                  PgTransaction transaction(*connection, SqlEnums::ReadCommitted);
                                                  if (connection->readBlob(identifier, quint64(cap) * mebibyte, write) < 0) {
                                                      throw Exception(prefix + message("NoAttachRecorded").arg(identifier));
                                                  }
                                                  transaction.commit();
                                              });
    }

    if (!result.success && result.installationFault) {
        // No worker on this machine, or none that can confine itself: store
        // nothing, so the part is tried again once the installation is mended.
        m_installationFault = true;
        throw Exception(prefix + result.error);
    }
    if (!result.success && result.transient) {
        // Not the attachment's doing, as far as one can tell (a full disk, a
        // worker killed from outside): tried again at later passes, unless
        // it keeps happening to this one attachment.
        int faults = 0;
        {
            const std::lock_guard<std::mutex> lock(m_hostFaultsMutex);
            faults = ++m_hostFaults[identifier];
        }
        if (faults < hostFaultsBeforeStoring) {
            throw Exception(prefix
                            + message("HostFaultLeftForLater")
                                  .arg(result.error, QString::number(faults), QString::number(hostFaultsBeforeStoring)));
        }
    }
    {
        const std::lock_guard<std::mutex> lock(m_hostFaultsMutex);
        m_hostFaults.remove(identifier);
    }
    // A failure's error text becomes the part's text, so the part is
    // reported once and not offered again at every pass. The text goes on
    // in its stored form alone: a large one is never held twice.
    const bool success = result.success;
    const QString error = result.error;
    storeText(*connection, identifier, storedTextUtf8(std::move(result)));
    {
        const std::lock_guard<std::mutex> lock(m_hostFaultsMutex);
        m_storedThisPass.insert(identifier);
    }
    if (!success) {
        throw Exception(prefix + error);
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
    return connection->writeSQL(updateStatement(), {text, QString::number(identifier)});
}

qint64 Quorlex::attachmentSize(PgConnection *connection, long identifier)
{
    return objectSizes(*connection, {QString::number(identifier)}).value(identifier, -1);
}

void Quorlex::storeText(PgConnection &connection, long identifier, const QByteArray &text)
{
    PgTransaction transaction(connection, SqlEnums::ReadCommitted);
    // Refusals that no later pass would change: a character the database
    // encoding cannot hold, an invalid one, a size beyond the server's limits.
    const auto refusedForGood = [](const QString &state) {
        return state == QLatin1String("22P05") || state == QLatin1String("22021") || state == QLatin1String("54000");
    };
    const auto attempt = [&](const QByteArray &candidate) {
        connection.exec(QStringLiteral("SAVEPOINT quorlex_store"));
        try {
            const QByteArray content = QByteArray::number(qint64(identifier));
            if (candidate.size() <= stagedTextBytes) {
                connection.writeSQL(updateStatement(), PgUtf8Parameters{candidate, content});
            } else {
                // Without NUL, as a parameter goes (no text can hold one);
                // a copy is made only when there is one to take out.
                QByteArray bytes = candidate;
                bytes.removeIf([](char c) {
                    return c == '\0';
                });
                const long staged = connection.writeBlob(bytes.constData(), bytes.size());
                bytes = QByteArray();
                const QByteArray object = QByteArray::number(qint64(staged));
                connection.writeSQL(stagedUpdateStatement(), PgUtf8Parameters{object, content});
                connection.writeSQL(QStringLiteral("SELECT pg_catalog.lo_unlink($1::pg_catalog.oid)"),
                                    PgUtf8Parameters{object});
            }
            connection.exec(QStringLiteral("RELEASE SAVEPOINT quorlex_store"));
            return QString();
        } catch (PgError &e) {
            const QString state = e.sqlState();
            if (!refusedForGood(state)) {
                throw;
            }
            connection.exec(QStringLiteral("ROLLBACK TO SAVEPOINT quorlex_store"));
            return state;
        }
    };

    QString state = attempt(text);
    if (state.isEmpty()) {
        transaction.commit();
        return;
    }
    if (state != QLatin1String("54000")) {
        const std::shared_ptr<StructuredArray> encoding = connection.readSql(QStringLiteral("SHOW server_encoding"));
        const QString name = encoding && encoding->rowSize() > 0 ? encoding->at(0, 0)->toStr(-1) : QString();
        QuorlexConfig::traceErr(message("TextNotStorable"), 2, {QString::number(identifier), state});
        state = attempt(storable(QString::fromUtf8(text), name).toUtf8());
        if (state.isEmpty()) {
            transaction.commit();
            return;
        }
    }
    const QString replacement = StoredNotices::refusedByDatabase(state);
    QuorlexConfig::traceErr(message("TextNotStored"), 3, {QString::number(identifier), state, replacement});
    updatePartText(&connection, identifier, replacement);
    transaction.commit();
}
