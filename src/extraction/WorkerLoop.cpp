// SPDX-License-Identifier: GPL-3.0-or-later
//
// The serving loop of quorlex-extractor, the worker process of TextExtractor.
// It loads the extractor plugins once, then reads requests on standard input
// and answers each on standard output (see ExtractorChannel.h), one file at a
// time, until its input ends.
//
// The plugins parse files from strangers, so the worker keeps what they can
// do small: no network (socket() fails for every family but AF_UNIX), an
// address-space cap set by the service, and stop and reload signals of the
// terminal ignored. Out of memory, it says so and exits with a status of its
// own. Orphaned (the service was killed), it receives SIGTERM, removes the
// file being extracted and its private folder, which nobody else would, and
// exits.

#include "WorkerLoop.h"

#include "ExtractorChannel.h"
#include "LocalExtraction.h"

#include <sysio/FdIo.h>

#include <ExtractorRegistry.h>

#include <QCoreApplication>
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

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>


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

#if defined(__x86_64__)
#define QUORLEX_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define QUORLEX_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUORLEX_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define QUORLEX_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__riscv) && __riscv_xlen == 64
#define QUORLEX_AUDIT_ARCH AUDIT_ARCH_RISCV64
#endif

// Reading a file needs no network: socket() fails with EACCES for every
// family but AF_UNIX (which local services such as D-Bus use). Where the
// kernel or a surrounding filter refuses ours, the worker goes on without it.
void forbidNetwork()
{
#ifdef QUORLEX_AUDIT_ARCH
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr unsigned familyOffset = offsetof(seccomp_data, args[0]);
#else
    constexpr unsigned familyOffset = offsetof(seccomp_data, args[0]) + sizeof(__u32);
#endif
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QUORLEX_AUDIT_ARCH, 1, 0),
        // Another calling convention means other system call numbers: none is checked, so none is allowed.
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        // x32 calls share the architecture and carry this bit.
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, familyOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);
    }
#endif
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
    service = getppid();
    installSignalHandling();

    const QByteArray outOfMemory = ExtractorChannel::outOfMemoryFrame();
    static_assert(sizeof memoryFrame >= 5);
    memoryFrameSize = size_t(outOfMemory.size());
    std::memcpy(memoryFrame, outOfMemory.constData(), memoryFrameSize);
    std::set_new_handler(reportMemoryExhausted);

    forbidNetwork();

    QCoreApplication application(argc, argv);
    const ExtractorRegistry registry(ownPluginFolder());
    ExtractorRegistry::setInstance(&registry);
    const QMimeDatabase mimeDatabase;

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

        armCleanUp(*request);
        ExtractingResult result;
        try {
            std::optional<ExtractingResult> replaced;
            if (hooks.replaceJob) {
                replaced = hooks.replaceJob(request->path);
            }
            if (replaced) {
                result = std::move(*replaced);
            } else {
                // Told at once, so that a crash in a plugin can still name the type.
                result = extractLocally(registry, mimeDatabase, request->path, request->metadata,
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
        disarmCleanUp();

        const QByteArray reply = ExtractorChannel::resultFrame(result);
        if (!FdIo::writeFully(STDOUT_FILENO, reply.constData(), size_t(reply.size()))) {
            return Done;
        }
    }
}
