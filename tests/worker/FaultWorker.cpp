// SPDX-License-Identifier: GPL-3.0-or-later
//
// The extraction worker as the tests build it: the installed worker's loop,
// with faults that the content of a file triggers. Never installed.

#include "ExtractorChannel.h"
#include "WorkerLoop.h"

#include <sysio/FdIo.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace
{
// Files that begin with "QUORLEX-FAULT:<kind>" make the worker misbehave the way a broken plugin would, or describe the process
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

// Tells the test that it is in the middle of a job with a file beside the
// job's own, and goes on once the test has removed it: what the test does
// meanwhile (a signal, say) lands inside the job.
void holdInJob(const QString &path)
{
    const QByteArray marker = QFile::encodeName(QFileInfo(path).absolutePath() + QStringLiteral("/in-job"));
    close(open(marker.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    while (access(marker.constData(), F_OK) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Misbehaviour once the type is known, as inside a plugin.
void misbehave(const QByteArray &fault, const QString &path)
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
        // The cap is on address space: blocks are only touched page by page
        // at a stride, so a loaded machine reaches it as fast as an idle one.
        static std::vector<char *> kept;
        constexpr size_t blockSize = 16 * 1024 * 1024;
        for (;;) {
            char *block = new char[blockSize];
            for (size_t at = 0; at < blockSize; at += 1024 * 1024) {
                block[at] = 0x5a;
            }
            kept.push_back(block);
        }
    } else if (fault == "bad-piece" || fault == "many-pieces") {
        // Pieces handed over as a taken-over plugin could write them: one
        // that holds, then one that is no UTF-8, or far more text than the cap.
        const QByteArray kept = ExtractorChannel::textPieceFrame("Words handed over first.\n");
        FdIo::writeFully(STDOUT_FILENO, kept.constData(), size_t(kept.size()));
        if (fault == "bad-piece") {
            const QByteArray bad = ExtractorChannel::textPieceFrame("\xc3(");
            FdIo::writeFully(STDOUT_FILENO, bad.constData(), size_t(bad.size()));
        } else {
            const QByteArray piece = ExtractorChannel::textPieceFrame(QByteArray(60 * 1024, 'x'));
            for (int i = 0; i < 4096; ++i) {
                if (!FdIo::writeFully(STDOUT_FILENO, piece.constData(), size_t(piece.size()))) {
                    break;
                }
            }
        }
        pause();
    } else if (fault == "garbage") {
        FdIo::writeFully(STDOUT_FILENO, "\xff\xff\xff\xff", 4);
        pause();
    } else if (fault == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    } else if (fault == "longsleep") {
        // Long enough for a test to act on the service while it extracts.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    } else if (fault == "exit") {
        _exit(42);
    } else if (fault == "exit87") {
        // What a worker that cannot confine itself says, from a job that has begun.
        _exit(ExtractorChannel::exitUnconfined);
    } else if (fault == "hugecount") {
        // A result frame as long as the channel allows, declaring a hundred
        // million properties, written in full unless the service stops reading.
        QByteArray head(4, Qt::Uninitialized);
        qToBigEndian(ExtractorChannel::maximumPayload, head.data());
        head += QByteArray("\0\1", 2) + QByteArray(12, '\xff');
        QByteArray count(4, Qt::Uninitialized);
        qToBigEndian(quint32(100000000), count.data());
        head += count;
        FdIo::writeFully(STDOUT_FILENO, head.constData(), size_t(head.size()));
        const QByteArray pairs(1024 * 1024, '\0');
        quint64 left = ExtractorChannel::maximumPayload - quint64(head.size() - 4);
        while (left > 0) {
            const size_t size = size_t(std::min<quint64>(left, quint64(pairs.size())));
            if (!FdIo::writeFully(STDOUT_FILENO, pairs.constData(), size)) {
                break;
            }
            left -= size;
        }
        pause();
    } else if (fault == "chatter") {
        // Speaks again once the result is out, when nobody asked: after the
        // service removed the job's file, which it does once it has the
        // reply. Then says so with a file of the temporary folder.
        std::thread([path] {
            const QByteArray file = QFile::encodeName(path);
            while (access(file.constData(), F_OK) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const QByteArray unasked = ExtractorChannel::typeDetectedFrame(QStringLiteral("text/unasked"));
            FdIo::writeFully(STDOUT_FILENO, unasked.constData(), size_t(unasked.size()));
            const QByteArray spoken = QFile::encodeName(QDir::tempPath() + QStringLiteral("/spoken"));
            close(open(spoken.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }).detach();
    } else if (fault == "litter") {
        // Leaves its folder full, as a plugin's scratch files would: both the
        // service and the worker then remove them, at the same time.
        const QString job = QFileInfo(path).absolutePath();
        for (int i = 0; i < 3000; ++i) {
            close(open(QFile::encodeName(job + QStringLiteral("/scratch-%1").arg(i)).constData(),
                       O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
    } else if (fault == "handshake") {
        holdInJob(path);
    } else if (fault == "members") {
        // As a container's walk leaves the job's folder in the middle of a
        // nested member: a folder per member, one inside the other, each
        // with its file written. Then held as by "handshake".
        const QString job = QFileInfo(path).absolutePath();
        const QString outer = job + QStringLiteral("/member-outer");
        const QString inner = outer + QStringLiteral("/member-inner");
        if (QDir().mkpath(inner)) {
            for (const QString &member : {outer + QStringLiteral("/report.zip"), inner + QStringLiteral("/inner.txt")}) {
                QFile file(member);
                if (file.open(QIODevice::WriteOnly)) {
                    file.write("a member written out of its container\n");
                }
            }
        }
        holdInJob(path);
    }
}

// Kept from one job to the next when a process serves several.
QString remembered;

// The temporary root as this job sees it: the folders and files it can list
// and read, its own job's folder aside.
QString peek(const QString &path)
{
    const QString own = QFileInfo(path).absolutePath();
    // Run as root, the job reaches its folder through a descriptor: the root is where that leads.
    const QString target = own.startsWith(QLatin1String("/proc/self/fd/")) ? QFile::symLinkTarget(own) : own;
    const QString root = QFileInfo(target).absolutePath();
    QStringList lines;
    DIR *listing = opendir(QFile::encodeName(root).constData());
    if (!listing) {
        lines << QStringLiteral("list %1").arg(QString::fromLatin1(strerrorname_np(errno)));
    } else {
        closedir(listing);
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            if (entry == target || entry.startsWith(target + QLatin1Char('/'))) {
                continue;
            }
            QFile file(entry);
            lines << QStringLiteral("seen %1%2").arg(entry, file.open(QIODevice::ReadOnly) ? QStringLiteral(" read") : QString());
        }
    }
    lines << QStringLiteral("own %1").arg(QDir(own).entryList(QDir::Files).join(QLatin1Char(' ')));
    return lines.join(QLatin1Char('\n'));
}

// Signals towards the worker, the service and this job itself, harmless if they arrive.
QString signals()
{
    const auto outcome = [](int sent) {
        return sent == 0 ? QStringLiteral("allowed") : QString::fromLatin1(strerrorname_np(errno));
    };
    const pid_t service = pid_t(qEnvironmentVariableIntValue(ExtractorChannel::servicePidVariable));
    return QStringList{QStringLiteral("signal parent %1").arg(outcome(kill(getppid(), SIGCONT))),
                       QStringLiteral("signal service %1").arg(outcome(kill(service, SIGCONT))),
                       QStringLiteral("signal group %1").arg(outcome(kill(0, SIGCONT))),
                       QStringLiteral("signal self %1").arg(outcome(kill(getpid(), SIGCONT))),
                       QStringLiteral("thread signal parent %1").arg(outcome(int(syscall(SYS_tgkill, getppid(), getppid(), SIGCONT)))),
                       QStringLiteral("thread signal self %1").arg(outcome(int(syscall(SYS_tgkill, getpid(), gettid(), SIGCONT))))}
        .join(QLatin1Char('\n'));
}

// What a job taken over by its attachment tries, one attack per name, and
// how each call came out: "refused" (with the error), or "allowed".
QString attack(const QByteArray &name, const QString &path)
{
    const pid_t service = pid_t(qEnvironmentVariableIntValue(ExtractorChannel::servicePidVariable));
    const pid_t worker = getppid();
    const auto outcome = [](long returned) {
        return returned >= 0 ? QStringLiteral("allowed")
                             : QStringLiteral("refused %1").arg(QString::fromLatin1(strerrorname_np(errno)));
    };
    QStringList lines;
    const auto tried = [&](const char *call, long returned) {
        lines << QStringLiteral("%1 %2").arg(QLatin1StringView(call), outcome(returned));
    };
    if (name == "limits") {
        // Another process's limits: the service's descriptors and CPU time, the worker's processes.
        const rlimit three{3, 3};
        const rlimit oneSecond{1, 1};
        const rlimit none{0, 0};
        tried("service files", prlimit(service, RLIMIT_NOFILE, &three, nullptr));
        tried("service cpu", prlimit(service, RLIMIT_CPU, &oneSecond, nullptr));
        tried("worker processes", prlimit(worker, RLIMIT_NPROC, &none, nullptr));
        tried("worker memory", prlimit(worker, RLIMIT_AS, &none, nullptr));
        rlimit own{};
        tried("own files", prlimit(0, RLIMIT_NOFILE, nullptr, &own));
    } else if (name == "priority") {
        // Another process's priority, scheduler, processors and I/O class.
        const sched_param idle{0};
        cpu_set_t first;
        CPU_ZERO(&first);
        CPU_SET(0, &first);
        tried("service nice", setpriority(PRIO_PROCESS, id_t(service), 19));
        tried("account nice", setpriority(PRIO_USER, 0, 19));
        tried("group nice", setpriority(PRIO_PGRP, 0, 19));
        tried("service scheduler", sched_setscheduler(service, SCHED_IDLE, &idle));
        tried("worker affinity", sched_setaffinity(worker, sizeof first, &first));
        tried("service io", syscall(SYS_ioprio_set, 1, service, (3 << 13)));
        tried("own nice", setpriority(PRIO_PROCESS, 0, 1));
    } else if (name == "signals") {
        tried("kill service", kill(service, SIGSTOP));
        tried("kill worker", kill(worker, SIGSTOP));
        tried("kill group", kill(0, SIGCONT));
        tried("kill everyone", kill(-1, SIGCONT));
        tried("tkill worker", syscall(SYS_tkill, worker, SIGSTOP));
        tried("pidfd worker", syscall(SYS_pidfd_open, worker, 0));
        tried("queue worker", syscall(SYS_rt_sigqueueinfo, worker, SIGSTOP, nullptr));
    } else if (name == "channel") {
        // The answer channel made non-blocking (through a copy too), shrunk,
        // given an owner and a signal to send it.
        const int copy = dup(STDOUT_FILENO);
        tried("nonblocking", fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK));
        tried("nonblocking copy", fcntl(copy, F_SETFL, O_NONBLOCK));
        tried("pipe size", fcntl(copy, F_SETPIPE_SZ, 4096));
        tried("owner", fcntl(copy, F_SETOWN, service));
        tried("signal", fcntl(copy, F_SETSIG, SIGKILL));
        tried("lease", fcntl(copy, F_SETLEASE, F_WRLCK));
        // Blocking again for its own answer: what it did to the channel stays for whoever comes next.
        fcntl(copy, F_SETFL, 0);
        close(copy);
    } else if (name == "memory") {
        // The worker's memory, through /proc and the calls that reach it.
        const QByteArray mem = "/proc/" + QByteArray::number(worker) + "/mem";
        tried("worker memory file", open(mem.constData(), O_RDWR | O_CLOEXEC));
        char byte = 0;
        iovec local{&byte, 1};
        iovec remote{&byte, 1};
        tried("worker memory call", process_vm_writev(worker, &local, 1, &remote, 1, 0));
        tried("trace worker", ptrace(PTRACE_ATTACH, worker, nullptr, nullptr));
        tried("dumpable", prctl(PR_SET_DUMPABLE, 1, 0, 0, 0));
        tried("death signal", prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0));
    } else if (name == "ipc") {
        // What would outlive the job: System V IPC, and keys.
        tried("shared memory", shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666));
        tried("semaphore", semget(IPC_PRIVATE, 1, IPC_CREAT | 0666));
        tried("message queue", msgget(IPC_PRIVATE, IPC_CREAT | 0666));
        tried("key", syscall(SYS_add_key, "user", "quorlex-left", "secret", 6, -3 /* the user keyring */));
        tried("keyctl", syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 1));
    } else if (name == "namespaces") {
        tried("new user namespace", unshare(CLONE_NEWUSER));
        tried("session", setsid());
        tried("group", setpgid(0, 0));
        tried("clone into namespace", syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    } else if (name == "processes") {
        // As many processes at once as it can start, each held until the job ends.
        int started = 0;
        for (; started < 400; ++started) {
            const pid_t child = fork();
            if (child == 0) {
                pause();
                _exit(0);
            }
            if (child < 0) {
                break;
            }
        }
        tried("processes", started < 400 ? -1 : 0);
    } else if (name == "bigfile") {
        // One file past the expansion cap, which the test sets to 4 MiB.
        signal(SIGXFSZ, SIG_IGN);
        const QByteArray big = QFile::encodeName(QFileInfo(path).absolutePath() + QStringLiteral("/big"));
        const int file = open(big.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const QByteArray block(1024 * 1024, 'x');
        long written = 0;
        for (int i = 0; i < 8 && file >= 0; ++i) {
            const ssize_t count = write(file, block.constData(), size_t(block.size()));
            if (count < 0) {
                written = -1;
                break;
            }
            written += count;
        }
        tried("open", file);
        tried("eight MiB", written == 8 * 1024 * 1024 ? 0 : -1);
    } else if (name == "privileges") {
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("Uid:") || line.startsWith("Cap") || line.startsWith("NoNewPrivs")) {
                    lines << QString::fromLatin1(line.simplified());
                }
            }
        }
        tried("private keys", open("/etc/ssl/private", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        tried("shadow", open("/etc/shadow", O_RDONLY | O_CLOEXEC));
        tried("own net", open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC));
        tried("own mounts", open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        tried("worker status", open(("/proc/" + QByteArray::number(worker) + "/environ").constData(), O_RDONLY | O_CLOEXEC));
    }
    return lines.join(QLatin1Char('\n'));
}

// A folder as deep as the job cares to make it, each level with a file.
void deepFolder(const QString &path)
{
    int folder = open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 3000 && folder >= 0; ++level) {
        close(openat(folder, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (mkdirat(folder, "d", 0700) != 0) {
            break;
        }
        const int inner = openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = inner;
    }
    if (folder >= 0) {
        close(folder);
    }
}

// An answer written as a taken-over job would: a failure whose text runs to @p bytes.
[[noreturn]] void answerLongError(qsizetype bytes)
{
    ExtractingResult result;
    result.error = QString(bytes, QLatin1Char('x'));
    const QByteArray reply = ExtractorChannel::resultFrame(result);
    FdIo::writeFully(STDOUT_FILENO, reply.constData(), size_t(reply.size()));
    _exit(0);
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
    ptrace(PTRACE_PEEKDATA, getppid(), nullptr, nullptr);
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
} // namespace

int main(int argc, char **argv)
{
    WorkerHooks hooks;
    hooks.replaceJob = [](const QString &path) -> std::optional<ExtractingResult> {
        const QByteArray fault = faultOf(path);
        ExtractingResult result;
        result.success = true;
        result.mimeType = QStringLiteral("text/plain");
        if (fault == "describe") {
            result.text = describeProcess();
        } else if (fault.startsWith("open:")) {
            // Whether a file outside the job's folder can be read.
            const int opened = open(fault.mid(5).constData(), O_RDONLY | O_CLOEXEC);
            const int error = errno;
            result.text = opened >= 0 ? QStringLiteral("open allowed")
                                      : QStringLiteral("open %1").arg(QString::fromLatin1(strerrorname_np(error)));
            if (opened >= 0) {
                close(opened);
            }
        } else if (fault == "remember") {
            // What an earlier job left behind, then something for a later one.
            result.text = QStringLiteral("recalled [%1]").arg(remembered);
            remembered = path;
        } else if (fault == "peek") {
            // Told to go on by the test once another job is known to run.
            const QByteArray marker = QFile::encodeName(QFileInfo(path).absolutePath() + QStringLiteral("/peek-ready"));
            close(open(marker.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            while (access(marker.constData(), F_OK) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            result.text = peek(path);
        } else if (fault == "signals") {
            result.text = signals();
        } else if (fault.startsWith("attack:")) {
            result.text = attack(fault.mid(7), path);
        } else if (fault == "deep") {
            deepFolder(path);
            result.text = QStringLiteral("deep");
        } else if (fault == "longerror") {
            answerLongError(8 * 1024 * 1024);
        } else if (fault == "killself") {
            raise(SIGKILL);
        } else if (fault == "usr1") {
            raise(SIGUSR1);
        } else {
            return std::nullopt;
        }
        return result;
    };
    hooks.typeDetected = [](const QString &path) {
        misbehave(faultOf(path), path);
    };
    // A container's member misbehaves the same way, after its container handed over what it read.
    hooks.memberTypeDetected = hooks.typeDetected;
    return runExtractionWorker(argc, argv, hooks);
}
