// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex-extractor: the worker process of TextExtractor. It loads the
// extractor plugins once, then reads requests on standard input and answers
// each on standard output (see ExtractorChannel.h), one file at a time, until
// its input ends. It is started by the service, never by hand.
//
// The plugins parse files from strangers, so the worker keeps what they can
// do small: no network (socket() fails for every family but AF_UNIX), an
// address-space cap set by the service, and stop and reload signals of the
// terminal ignored. Out of memory, it says so and exits with a status of its
// own. Orphaned (the service was killed), it receives SIGTERM, removes the
// file being extracted and its private folder, which nobody else would, and
// exits.

#include "ExtractorChannel.h"
#include "LocalExtraction.h"

#include <ContainerWalk.h>
#include <ExtractorRegistry.h>

#include <QCoreApplication>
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

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef QUORLEX_EXTRACTOR_FAULTS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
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
    const QByteArray head = file.read(64);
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

    forbidNetwork();

    QCoreApplication application(argc, argv);
    const ExtractorRegistry registry(ownPluginFolder());
    ExtractorRegistry::setInstance(&registry);
    const QMimeDatabase mimeDatabase;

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
            } else
#endif
            {
                // Members of containers go into the job's private folder; each attachment gets the full limits.
                ContainerWalk::setJobFolder(request->temporaryDirectory);
                ContainerWalk::reset();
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

        const QByteArray reply = ExtractorChannel::resultFrame(result);
        if (!ExtractorChannel::writeAll(STDOUT_FILENO, reply.constData(), size_t(reply.size()))) {
            return Done;
        }
    }
}
