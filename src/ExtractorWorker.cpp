// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex-extractor: the worker process of TextExtractor. It loads the
// extractor plugins once, then reads requests on standard input and answers
// each on standard output (see ExtractorChannel.h), one file at a time, until
// its input ends. It is started by the service, never by hand.
//
// The plugins parse files from strangers, so the worker keeps what they can
// do small: the system-call filter and Landlock of WorkerSandbox (no
// network, no file outside the system's and its job's), an address-space cap
// set by the service, and stop and reload signals of the terminal ignored.
// Unable to confine itself, it exits at once with a status of its own. Out of memory, it says so and exits with a status of its
// own. Orphaned (the service was killed), it receives SIGTERM, removes the
// file being extracted and its private folder, which nobody else would, and
// exits.

#include "ExtractorChannel.h"
#include "LocalExtraction.h"
#include "WorkerSandbox.h"

#include <ExtractorRegistry.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef QUORLEX_EXTRACTOR_FAULTS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#endif

namespace
{
// Exit statuses, read by the service.
enum ExitStatus { Done = 0, BrokenRequest = 2, Orphaned = 3 };

// Set before each job and read by the signal handler, which may use nothing that allocates.
char currentFile[PATH_MAX];
char currentDirectory[PATH_MAX];
volatile sig_atomic_t cleanUpArmed = 0;
pid_t service = -1;

char memoryFrame[16];
size_t memoryFrameSize = 0;

// False at the end of input, or when it breaks off in the middle of a frame.
bool readAll(int descriptor, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t count = read(descriptor, data, size);
        if (count > 0) {
            data += count;
            size -= size_t(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

[[noreturn]] void reportMemoryExhausted()
{
    ExtractorChannel::writeAll(STDOUT_FILENO, memoryFrame, memoryFrameSize);
    _exit(ExtractorChannel::exitOutOfMemory);
}

void onTerminate(int)
{
    // Still attached to the service: it ends us itself once the file in hand is done.
    if (getppid() == service) {
        return;
    }
    if (cleanUpArmed) {
        unlink(currentFile);
        rmdir(currentDirectory);
    }
    _exit(Orphaned);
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

void disarmCleanUp()
{
    cleanUpArmed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The service's cap on the reply text, in MiB.
int textCapMB()
{
    bool valid = false;
    const int megabytes = qEnvironmentVariableIntValue("QUORLEX_MAX_TEXT_MB", &valid);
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
    text += QStringLiteral("[Texte tronqué : limite de %1 Mio atteinte]").arg(megabytes);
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

#ifdef QUORLEX_EXTRACTOR_FAULTS
// Test builds only: files that begin with "QUORLEX-FAULT:<kind>" make the
// worker misbehave the way a broken plugin would, or describe the process
// the service made, instead of being extracted.
QByteArray faultOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray head = file.read(PATH_MAX + 64);
    const QByteArray marker("QUORLEX-FAULT:");
    if (!head.startsWith(marker)) {
        return {};
    }
    QByteArray kind = head.mid(marker.size());
    const qsizetype end = kind.indexOf('\n');
    return end < 0 ? kind : kind.left(end);
}

// Misbehaviour once the type is known, as inside a plugin.
void misbehave(const QByteArray &fault)
{
    if (fault.isEmpty()) {
        return;
    }
    // What plugins write about broken files; it must never reach the service's console.
    std::fputs("Warning: QUORLEX-FAULT noise from the worker\n", stderr);
    std::fflush(stderr);
    if (fault == "segv") {
        raise(SIGSEGV);
    } else if (fault == "loop") {
        volatile unsigned long turns = 0;
        for (;;) {
            turns = turns + 1;
        }
    } else if (fault == "alloc") {
        static std::vector<char *> kept;
        for (;;) {
            char *block = new char[16 * 1024 * 1024];
            std::memset(block, 0x5a, 16 * 1024 * 1024);
            kept.push_back(block);
        }
    } else if (fault == "garbage") {
        ExtractorChannel::writeAll(STDOUT_FILENO, "\xff\xff\xff\xff", 4);
        pause();
    } else if (fault == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    } else if (fault == "exit") {
        _exit(42);
    } else if (fault == "chatter") {
        // Speaks again once the result is out, when nobody asked.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const QByteArray unasked = ExtractorChannel::typeDetectedFrame(QStringLiteral("text/unasked"));
            ExtractorChannel::writeAll(STDOUT_FILENO, unasked.constData(), size_t(unasked.size()));
        }).detach();
    }
}

// What the service gave the worker, as lines of text.
QString describeProcess()
{
    QStringList lines;
    for (char **entry = environ; *entry; ++entry) {
        lines << QStringLiteral("env %1").arg(QString::fromLocal8Bit(*entry));
    }
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&blocked, number) == 1) {
            lines << QStringLiteral("blocked %1").arg(number);
        }
    }
    rlimit memory{};
    getrlimit(RLIMIT_AS, &memory);
    lines << QStringLiteral("memory %1").arg(quint64(memory.rlim_cur));
    int deathSignal = 0;
    prctl(PR_GET_PDEATHSIG, &deathSignal);
    lines << QStringLiteral("deathsignal %1").arg(deathSignal);
    if (DIR *descriptors = opendir("/proc/self/fd")) {
        const int own = dirfd(descriptors);
        while (const dirent *entry = readdir(descriptors)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
                continue;
            }
            char target[PATH_MAX] = {};
            const QByteArray link = QByteArray("/proc/self/fd/") + entry->d_name;
            readlink(link.constData(), target, sizeof target - 1);
            lines << QStringLiteral("fd %1 %2").arg(QString::fromLatin1(entry->d_name), QString::fromLocal8Bit(target));
        }
        closedir(descriptors);
    }
    // What the sandbox refuses, met the way a plugin would meet it.
    const auto outcome = [](bool allowed, int error) {
        return allowed ? QStringLiteral("allowed") : QString::fromLatin1(strerrorname_np(error));
    };
    char ringParameters[512] = {};
    const long ring = syscall(SYS_io_uring_setup, 1, ringParameters);
    lines << QStringLiteral("io_uring_setup %1").arg(outcome(ring >= 0, errno));
    if (ring >= 0) {
        close(int(ring));
    }
    // Our own memory: without the filter, this read succeeds.
    char source = 'x';
    char target = 0;
    iovec local{&target, 1};
    iovec remote{&source, 1};
    const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    lines << QStringLiteral("process_vm_readv %1").arg(outcome(copied == 1, errno));
    // Nobody traces the service: without the filter, this is ESRCH.
    errno = 0;
    ptrace(PTRACE_PEEKDATA, service, nullptr, nullptr);
    lines << QStringLiteral("ptrace %1").arg(QString::fromLatin1(strerrorname_np(errno)));
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    lines << QStringLiteral("core %1").arg(quint64(core.rlim_cur));
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Seccomp")) {
                lines << QString::fromLatin1(line.simplified());
            }
        }
    }
    for (const auto &[name, family] : {std::pair{"inet", AF_INET}, std::pair{"inet6", AF_INET6}, std::pair{"unix", AF_UNIX},
                                       std::pair{"netlink", AF_NETLINK}}) {
        const int socketDescriptor = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int error = errno;
        if (socketDescriptor >= 0) {
            close(socketDescriptor);
        }
        lines << QStringLiteral("socket %1 %2").arg(QLatin1StringView(name),
                                                     socketDescriptor >= 0 ? QStringLiteral("allowed")
                                                                           : QString::fromLatin1(strerrorname_np(error)));
    }
    return lines.join(QLatin1Char('\n'));
}
#endif
} // namespace

int main(int argc, char **argv)
{
    service = getppid();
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
    ExtractorRegistry::setInstance(&registry);
    const int textCap = textCapMB();
    const QMimeDatabase mimeDatabase;
    mimeDatabase.mimeTypeForName(QStringLiteral("text/plain"));
    if (!WorkerSandbox::enterSecondStage({ownPluginFolder(), QCoreApplication::applicationDirPath()}, QDir::tempPath())) {
        return ExtractorChannel::exitUnconfined;
    }

    for (;;) {
        char prefix[4];
        if (!readAll(STDIN_FILENO, prefix, sizeof prefix)) {
            return Done;
        }
        const std::optional<quint32> length = ExtractorChannel::payloadLength(prefix);
        if (!length) {
            return BrokenRequest;
        }
        QByteArray payload(qsizetype(*length), Qt::Uninitialized);
        if (!readAll(STDIN_FILENO, payload.data(), size_t(payload.size()))) {
            return BrokenRequest;
        }
        const std::optional<ExtractorChannel::Request> request = ExtractorChannel::readRequest(payload);
        if (!request) {
            return BrokenRequest;
        }

        armCleanUp(*request);
        ExtractingResult result;
        try {
#ifdef QUORLEX_EXTRACTOR_FAULTS
            const QByteArray fault = faultOf(request->path);
            if (fault == "describe") {
                result.success = true;
                result.mimeType = QStringLiteral("text/plain");
                result.text = describeProcess();
            } else if (fault.startsWith("open:")) {
                // Whether a file outside the job's folder can be read.
                const int opened = open(fault.mid(5).constData(), O_RDONLY | O_CLOEXEC);
                const int error = errno;
                result.success = true;
                result.mimeType = QStringLiteral("text/plain");
                result.text = opened >= 0 ? QStringLiteral("open allowed")
                                          : QStringLiteral("open %1").arg(QString::fromLatin1(strerrorname_np(error)));
                if (opened >= 0) {
                    close(opened);
                }
            } else
#endif
            {
                // Told at once, so that a crash in a plugin can still name the type.
                result = extractLocally(registry, mimeDatabase, request->path, request->metadata,
                                        [&](const QString &mimeType) {
                                            const QByteArray detected = ExtractorChannel::typeDetectedFrame(mimeType);
                                            ExtractorChannel::writeAll(STDOUT_FILENO, detected.constData(), size_t(detected.size()));
#ifdef QUORLEX_EXTRACTOR_FAULTS
                                            misbehave(fault);
#endif
                                        });
            }
        } catch (const std::bad_alloc &) {
            // Qt reports a failed allocation by throwing, without the new handler.
            reportMemoryExhausted();
        }
        disarmCleanUp();
        capText(result.text, textCap);

        const QByteArray reply = ExtractorChannel::resultFrame(result);
        if (!ExtractorChannel::writeAll(STDOUT_FILENO, reply.constData(), size_t(reply.size()))) {
            return Done;
        }
    }
}
