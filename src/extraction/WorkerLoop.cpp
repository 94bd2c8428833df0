// SPDX-License-Identifier: GPL-3.0-or-later
//
// The serving loop of quorlex-extractor, the worker process of TextExtractor.
// It loads the extractor plugins once, then reads requests on standard input
// and answers each on standard output (see ExtractorChannel.h), one file at a
// time, until its input ends.
//
// The plugins parse files from strangers, so the worker keeps what they can
// do small: the system-call filter and Landlock of WorkerSandbox (no
// network, no file outside the system's and its job's), an address-space cap
// set by the service, and stop and reload signals of the terminal ignored.
// Unable to confine itself, it exits at once with a status of its own. Out
// of memory, it says so and exits with a status of its own. Orphaned (the service was killed), it receives SIGTERM, removes the
// file being extracted and its private folder, which nobody else would, and
// exits; a request still waiting in its input is read and its file removed
// the same way.

#include "WorkerLoop.h"

#include "ExtractorChannel.h"
#include "LocalExtraction.h"
#include "TextExtractor.h"
#include "WorkerSandbox.h"

#include <sysio/FdIo.h>

#include <ContainerLimits.h>
#include <ExtractorRegistry.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>


namespace
{
// Exit statuses, read by the service.
enum ExitStatus { Done = 0, BrokenRequest = 2, Orphaned = 3 };

// Set before each job and read by the signal handler, which may use nothing that allocates.
char currentFile[PATH_MAX];
char currentDirectory[PATH_MAX];
volatile sig_atomic_t cleanUpArmed = 0;
// Set from a request read until its reply is written.
volatile sig_atomic_t inJob = 0;
// SIGTERM came from an orphaning outside a job: the loop leaves at its next step.
volatile sig_atomic_t orphaned = 0;
pid_t service = -1;

char memoryFrame[16];
size_t memoryFrameSize = 0;

[[noreturn]] void reportMemoryExhausted()
{
    FdIo::writeFully(STDOUT_FILENO, memoryFrame, memoryFrameSize);
    _exit(ExtractorChannel::exitOutOfMemory);
}

void onTerminate(int)
{
    // Still attached to the service: it ends us itself once the file in hand is done.
    if (getppid() == service) {
        return;
    }
    // Also the last job's, which the service may not have removed yet.
    if (cleanUpArmed) {
        unlink(currentFile);
        rmdir(currentDirectory);
    }
    if (inJob) {
        _exit(Orphaned);
    }
    // Still starting or between two jobs: a request may wait in the input,
    // its file written already; the loop reads it, removes it and leaves.
    orphaned = 1;
}

void installSignalHandling()
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    // A vanished service shows as a failed write, not as a death by SIGPIPE.
    sigaction(SIGPIPE, &action, nullptr);
    // Ctrl+C and a hang-up reach the whole process group; the service decides when we stop.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = onTerminate;
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    // The service starts us with SIGTERM held, so that its death before this
    // point is not lost: it is delivered here, to the handler.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
}

bool copyPath(const QString &path, char (&target)[PATH_MAX])
{
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty() || encoded.size() >= PATH_MAX) {
        return false;
    }
    std::memcpy(target, encoded.constData(), size_t(encoded.size()) + 1);
    return true;
}

void armCleanUp(const ExtractorChannel::Request &request)
{
    cleanUpArmed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (request.temporaryDirectory.isEmpty()) {
        return;
    }
    if (copyPath(request.path, currentFile) && copyPath(request.temporaryDirectory, currentDirectory)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        cleanUpArmed = 1;
    }
}

// The request's file and folder, when the service cannot remove them any more.
void removeJobFiles()
{
    if (cleanUpArmed) {
        unlink(currentFile);
        rmdir(currentDirectory);
    }
}

// The service writes the file after the request, then says it is complete;
// false when it is gone before that.
bool fileWritten()
{
    char ready = 0;
    return FdIo::readFully(STDIN_FILENO, &ready, 1) && ready == ExtractorChannel::fileReady;
}

// The service's cap on the reply text, in MiB.
int textCapMB()
{
    bool valid = false;
    const int megabytes = qEnvironmentVariableIntValue(ExtractorChannel::textCapVariable, &valid);
    return valid && megabytes > 0 ? megabytes : TextExtractor::defaultMaxTextMB;
}

// Cut where the stored (UTF-8) form reaches the cap, never inside a
// character, and said so on a last line of its own.
void capText(QString &text, int megabytes)
{
    const qsizetype cap = qsizetype(megabytes) * 1024 * 1024;
    // No UTF-16 unit takes more than three bytes in UTF-8.
    if (text.size() <= cap / 3) {
        return;
    }
    const QByteArray encoded = text.toUtf8();
    if (encoded.size() <= cap) {
        return;
    }
    qsizetype cut = cap;
    while (cut > 0 && (uchar(encoded.at(cut)) & 0xc0) == 0x80) {
        --cut;
    }
    text = QString::fromUtf8(encoded.constData(), cut);
    if (!text.endsWith(QLatin1Char('\n'))) {
        text += QLatin1Char('\n');
    }
    text += StoredNotices::truncated(megabytes);
}

bool readable(const QString &path)
{
    const int descriptor = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return false;
    }
    close(descriptor);
    return true;
}

// Our own plugins: $QUORLEX_PLUGIN_DIR when set, else the extractors folder
// beside this program (the build tree), else the installed folder.
QString ownPluginFolder()
{
    const QString configured = qEnvironmentVariable("QUORLEX_PLUGIN_DIR");
    if (!configured.isEmpty()) {
        return configured;
    }
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/extractors");
    if (QFileInfo(beside).isDir()) {
        return beside;
    }
    return QStringLiteral(QUORLEX_INSTALLED_PLUGINS);
}

} // namespace

int runExtractionWorker(int argc, char **argv, const WorkerHooks &hooks)
{
    // The service says who it is: by the time we ask, an orphan's parent is another process.
    bool named = false;
    const qint64 namedPid = qEnvironmentVariableIntValue("QUORLEX_SERVICE_PID", &named);
    service = named && namedPid > 0 ? pid_t(namedPid) : getppid();
    installSignalHandling();

    const QByteArray outOfMemory = ExtractorChannel::outOfMemoryFrame();
    static_assert(sizeof memoryFrame >= 5);
    memoryFrameSize = size_t(outOfMemory.size());
    std::memcpy(memoryFrame, outOfMemory.constData(), memoryFrameSize);
    std::set_new_handler(reportMemoryExhausted);

    if (!WorkerSandbox::enterFirstStage()) {
        return ExtractorChannel::exitUnconfined;
    }

    QCoreApplication application(argc, argv);
    const ExtractorRegistry registry(ownPluginFolder());
    // The service hands the container limits over in the environment; read once.
    const ContainerWalk::Limits limits =
        ContainerWalk::Limits::fromSettings([](const char *variable) { return qEnvironmentVariable(variable); });
    const int textCap = textCapMB();
    const QMimeDatabase mimeDatabase;
    mimeDatabase.mimeTypeForName(QStringLiteral("text/plain"));
    if (!WorkerSandbox::enterSecondStage({ownPluginFolder(), QCoreApplication::applicationDirPath()}, QDir::tempPath())) {
        return ExtractorChannel::exitUnconfined;
    }

    for (;;) {
        char prefix[4];
        if (!FdIo::readFully(STDIN_FILENO, prefix, sizeof prefix)) {
            return Done;
        }
        const std::optional<quint32> length = ExtractorChannel::payloadLength(prefix);
        if (!length) {
            return BrokenRequest;
        }
        QByteArray payload(qsizetype(*length), Qt::Uninitialized);
        if (!FdIo::readFully(STDIN_FILENO, payload.data(), size_t(payload.size()))) {
            return BrokenRequest;
        }
        const std::optional<ExtractorChannel::Request> request = ExtractorChannel::readRequest(payload);
        if (!request) {
            return BrokenRequest;
        }

        // Armed before the file is complete: from here on, an orphaning removes it.
        armCleanUp(*request);
        inJob = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (orphaned || !fileWritten()) {
            removeJobFiles();
            return Orphaned;
        }
        ExtractingResult result;
        try {
            std::optional<ExtractingResult> replaced;
            if (hooks.replaceJob) {
                replaced = hooks.replaceJob(request->path);
            }
            if (replaced) {
                result = std::move(*replaced);
            } else if (!readable(request->path)) {
                // The service's temporary folder is not the one the worker
                // was confined to: the machine's fault, never the attachment's.
                result.error = StoredNotices::unreadableFile(request->path);
                result.transient = true;
            } else {
                // Members of containers go into the job's private folder; each attachment gets a walk of its own.
                const ContainerWalk::Settings walk{&registry, limits, request->temporaryDirectory};
                // Told at once, so that a crash in a plugin can still name the type.
                result = extractLocally(walk, mimeDatabase, request->path, request->metadata,
                                        [&](const QString &mimeType) {
                                            const QByteArray detected = ExtractorChannel::typeDetectedFrame(mimeType);
                                            FdIo::writeFully(STDOUT_FILENO, detected.constData(), size_t(detected.size()));
                                            if (hooks.typeDetected) {
                                                hooks.typeDetected(request->path);
                                            }
                                        },
                                        request->dateLocale.isEmpty()
                                            ? QLocale(QLocale::English, QLocale::UnitedStates)
                                            : QLocale(request->dateLocale));
            }
        } catch (const std::bad_alloc &) {
            // Qt reports a failed allocation by throwing, without the new handler.
            reportMemoryExhausted();
        }
        capText(result.text, textCap);

        // The cleanup stays armed: the service removes the file only once it
        // has read the reply, and may be killed before.
        const QByteArray reply = ExtractorChannel::resultFrame(result);
        const bool replied = FdIo::writeFully(STDOUT_FILENO, reply.constData(), size_t(reply.size()));
        inJob = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (orphaned) {
            removeJobFiles();
            return Orphaned;
        }
        if (!replied) {
            return Done;
        }
    }
}
