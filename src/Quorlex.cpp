// SPDX-License-Identifier: GPL-3.0-or-later

#include "Quorlex.h"

#include "AttachmentClaim.h"
#include "Exception.h"
#include "ExtractorProcess.h"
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

#include <algorithm>
#include <chrono>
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
// How long a lane waits for a server that went away in the middle of a
// pass: a restart or a failover, not an outage.
constexpr int serverWaitSeconds = 60;
// How often one attachment is taken again after its session was lost.
constexpr int sessionTries = 3;


QString ruler()
{
    return QString(80, QLatin1Char('='));
}

// File names come from mail senders: a line feed, carriage return or escape
// sequence in one must not forge console lines, nor a bidirectional or other
// invisible format character (Unicode Cf) make it read otherwise than it is.
// Only the console copy is cleaned; the stored data keeps the name as it is.
// A name of tens of kilobytes stays a line one can read: cut, as a member's
// name in a stored text is, never inside a character.
QString forConsole(const QString &name)
{
    constexpr qsizetype longest = 256;
    QString shown = Text::forConsole(name);
    if (shown.size() > longest) {
        const qsizetype cut = shown.at(longest - 1).isHighSurrogate() ? longest - 1 : longest;
        shown = shown.left(cut) + QStringLiteral("…");
    }
    return shown;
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
            sizes.insert(PartStore(connection).objectSizes(objects));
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
        // Which of the two bounds a job's totals, once.
        static std::atomic<bool> toldTotals{false};
        if (!toldTotals.exchange(true)) {
            const QString cgroup = ExtractorProcess::jobCgroup();
            QuorlexConfig::traceOut(cgroup.isEmpty() ? message("JobTotalsLimits") : message("JobTotalsCgroup").arg(cgroup), 0, {});
        }
    });
    // Said once: each removal is tried in full, and a machine where one fails will see more.
    TextExtractor::setLeftFolderObserver([](const QString &path) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            QuorlexConfig::traceErr(message("JobFolderLeft").arg(Text::forConsole(path)), 0, {});
        }
    });
    // The server's notices and warnings as console lines of their own kind.
    PgConnection::setNoticeHandler([](const QString &notice) {
        QuorlexConfig::traceErr(message("ServerNotice"), 1, {notice});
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
    m_passEnds = false;
    m_waitSaid = false;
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

        // Claims are session locks: behind a pooler that shares server
        // sessions they would not hold, so nothing is claimed at all.
        const PartStore::SessionCheck session = PartStore(*connection).checkSession([config] {
            return config->openConnection();
        });
        std::shared_ptr<StructuredArray> attachments;
        if (!session.ownSession) {
            QuorlexConfig::traceErr(message("SessionsShared"), 0, {});
        } else {
            attachments = attachmentsToScan(connection.get());
            if (!attachments) {
                QuorlexConfig::traceOut(message("NoSqlRow"), 0, {});
            } else {
                QuorlexConfig::traceOut(message("NumOfAttachs"), 1, {QString::number(attachments->rowSize())});
                m_passTotal = attachments->rowSize();
            }
            reportProgress(0);
        }
        if (attachments && session.readOnly) {
            // Nothing read and extracted only to be refused.
            endPass(message("ReadOnlyServer"));
        } else if (attachments) {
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
    m_selectedParts.clear();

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
    // Read-only while the workers run.
    m_selectedParts.clear();
    for (const Candidate &candidate : candidates) {
        if (candidate.converted) {
            m_selectedParts[candidate.identifier].append(candidate.part);
        }
    }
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

bool Quorlex::endPass(const QString &line)
{
    if (m_passEnds.exchange(true)) {
        return false;
    }
    QuorlexConfig::traceErr(line, 0, {});
    return true;
}

bool Quorlex::reopen(Lane &lane)
{
    // A session killed alone comes back at once; a server that restarts or
    // fails over takes seconds. Waited for a bounded time, then this worker
    // stops and the rows left wait for the next pass.
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(serverWaitSeconds);
    milliseconds pause(250);
    for (;;) {
        try {
            lane.connection = QuorlexConfig::getInstance()->openConnection();
            return true;
        } catch (PgError &e) {
            lane.connection.reset();
            // A server that is up and turns us down (the login, a connection
            // limit) will not change its mind in a minute.
            const bool away = e.sqlState() == QLatin1String("08001") || e.sqlState() == QLatin1String("57P03");
            if (!away || steady_clock::now() + pause > deadline) {
                QuorlexConfig::traceErr(message("ErrorEncountered"), 1, {e.detail()});
                return false;
            }
            if (!m_waitSaid.exchange(true)) {
                QuorlexConfig::traceErr(message("ServerAwaited"), 2, {e.detail(), QString::number(serverWaitSeconds)});
            }
        } catch (Exception &e) {
            lane.connection.reset();
            QuorlexConfig::traceErr(message("ErrorEncountered"), 1, {e.detail()});
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<milliseconds>(pause * 2, seconds(4));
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

void Quorlex::runLane(Lane &lane, const std::vector<Candidate> &candidates)
{
    // The index of the attachment in hand, and how often it was tried on a lost session.
    size_t index = candidates.size();
    int tries = 0;
    for (;;) {
        if ((!lane.connection || !lane.connection->isOpen()) && !reopen(lane)) {
            return;
        }
        // The others would fail the same way: they are left for a later pass.
        if (m_installationFault || m_passEnds) {
            return;
        }
        if (index >= candidates.size()) {
            index = lane.next->fetch_add(1);
            tries = 0;
            if (index >= candidates.size()) {
                return;
            }
        }
        ++tries;
        const Outcome outcome =
            processAttachment(*lane.connection, *lane.extractor, candidates[index], tries >= sessionTries);
        if (outcome == Outcome::PassEnds) {
            return;
        }
        // A lost session lost its claim too: the attachment is taken again
        // from its claim, on the next session.
        if (outcome == Outcome::Done || tries >= sessionTries) {
            index = candidates.size();
            reportProgress(++m_passDone);
        }
    }
}

Quorlex::Outcome Quorlex::processAttachment(PgConnection &connection, TextExtractor &extractor,
                                            const Candidate &candidate, bool lastTry)
{
    const QString name = forConsole(candidate.fileName);
    if (!candidate.converted) {
        QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {name});
        QuorlexConfig::traceErr(message("ToLongFailure"), 1, {candidate.description});
        return Outcome::Done;
    }
    bool announced = false;
    const auto fail = [&](const QString &detail) {
        // A session that broke says nothing yet: the attachment is taken again.
        if (!connection.isOpen() && !lastTry) {
            return Outcome::SessionLost;
        }
        if (!announced) {
            QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {name});
        }
        QuorlexConfig::traceErr(message("AttachScanningFailure"), 2, {name, detail});
        return Outcome::Done;
    };
    try {
        const bool forceAll = QuorlexConfig::getInstance()->forceAll();
        QList<qint64> parts = m_selectedParts.value(candidate.identifier);
        if (parts.isEmpty()) {
            parts.append(candidate.part);
        }
        // The claim, the parts still awaiting a text and the size, in one statement.
        // Stored by this pass for an earlier part of the same content: the
        // part is still reported and extracted below.
        const PartStore::Claimed claimed =
            PartStore(connection).claimContent(candidate.identifier, parts, forceAll, storedThisPass(candidate.identifier));
        AttachmentClaim claim(connection, candidate.identifier, claimed.held);
        // Another worker or instance has it, or has done it since the selection.
        if (!claim.held()) {
            return Outcome::Done;
        }
        const PartStore::PartVersions &versions = claimed.versions;
        // A text stored meanwhile by another worker or instance: nothing to
        // do. Stored by this pass for an earlier part of the same content:
        // that part is reported and extracted as every selected part is.
        if (versions.isEmpty() && !storedThisPass(candidate.identifier)) {
            return Outcome::Done;
        }
        QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {name});
        announced = true;
        extractText(connection, candidate.identifier, candidate.fileName, extractor, versions, claimed.size);
        bool ours = true;
        try {
            ours = claim.release();
        } catch (Exception &) {
            // The session went after the text was stored, and its claims with it.
        }
        if (!ours) {
            endPass(message("SessionsShared"));
            return Outcome::PassEnds;
        }
    } catch (const PartStore::ReadOnly &) {
        endPass(message("ReadOnlyServer"));
        return Outcome::PassEnds;
    } catch (Exception &e) {
        return fail(e.detail());
    } catch (const std::exception &e) {
        return fail(QString::fromLocal8Bit(e.what()));
    }
    return Outcome::Done;
}

std::shared_ptr<StructuredArray> Quorlex::attachmentsToScan(PgConnection *connection)
{
    if (!connection) {
        throw Exception(QStringLiteral("StructuredArray Quorlex::attachmentsToScan(PgConnection*) -> ")
                        + message("UndefinedSqlConnection"));
    }
    return PartStore(*connection).attachments(QuorlexConfig::getInstance()->forceAll());
}

QString Quorlex::selection(bool forceAll)
{
    return PartStore::selection(forceAll);
}

bool Quorlex::storedThisPass(long identifier)
{
    const std::lock_guard<std::mutex> lock(m_hostFaultsMutex);
    return m_storedThisPass.contains(identifier);
}

void Quorlex::extractText(PgConnection *connection, long identifier, const QString &fileName)
{
    const QString prefix = QStringLiteral("void Quorlex::extractText(PgConnection*, long) -> ");
    if (!connection) {
        throw Exception(prefix + message("UndefinedSqlConnection"));
    }
    if (!textExtractor()) {
        throw Exception(prefix + message("UndefinedTextExtractor"));
    }
    // Every part of the content, as it is now.
    const bool forceAll = QuorlexConfig::getInstance()->forceAll();
    const PartStore::PartVersions versions = PartStore(*connection).awaitingParts(identifier, {}, forceAll);
    try {
        extractText(*connection, identifier, fileName, *textExtractor(), versions, PartStore(*connection).objectSize(identifier));
    } catch (const PartStore::ReadOnly &) {
        throw Exception(prefix + message("ReadOnlyServer"));
    }
}

void Quorlex::extractText(PgConnection &connection, long identifier, const QString &fileName, TextExtractor &extractor,
                          const PartStore::PartVersions &versions, qint64 size)
{
    const QString prefix = QStringLiteral("void Quorlex::extractText(PgConnection*, long) -> ");
    PartStore store(connection);

    ExtractingResult result;
    // Asked of the server first: an object above the cap is never read.
    const int cap = QuorlexConfig::getInstance()->maxAttachmentMB();
    if (size > qint64(cap) * mebibyte) {
        result.error = StoredNotices::tooLarge((size + mebibyte - 1) / mebibyte, cap);
    } else if (size < 0) {
        throw Exception(prefix + message("NoAttachRecorded").arg(identifier));
    } else {
        // The bytes go from the server to the worker's file slice by slice,
        // never held whole, in a short transaction of their own; none is
        // open while the worker extracts.
        result = extractor.extractFromWriter(temporaryName(fileName), true, [&](const TextExtractor::ContentWrite &write) {
            if (!store.readContent(identifier, quint64(cap) * mebibyte, write, size)) {
                throw Exception(prefix + message("NoAttachRecorded").arg(identifier));
            }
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
    store.storeText(identifier, storedTextUtf8(std::move(result)), versions, QuorlexConfig::getInstance()->forceAll());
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
    return PartStore(*connection).updatePartText(identifier, text, QuorlexConfig::getInstance()->forceAll());
}
