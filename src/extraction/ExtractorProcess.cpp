// SPDX-License-Identifier: GPL-3.0-or-later
#include "ExtractorProcess.h"

#include <sysio/FdIo.h>

#include <StoredNotices.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
// A worker that has been told to stop gets this long to go by itself.
constexpr qint64 stopGraceMs = 1000;

qint64 nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int msUntil(qint64 deadline)
{
    return int(std::clamp<qint64>(deadline - nowMs(), 0, INT_MAX));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What a process raises itself, through a fault of its own or an abort: the
// attachment made the plugin fail. Any other signal came from outside.
bool raisedByItself(int number)
{
    switch (number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS:
    case SIGXCPU:
    case SIGXFSZ:
        return true;
    default:
        return false;
    }
}

// The temporary folder, by name and by identity.
QString temporaryRoot()
{
    const QString path = QDir::tempPath();
    struct stat info {};
    if (stat(QFile::encodeName(path).constData(), &info) != 0) {
        return path;
    }
    return path + QStringLiteral(":%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
}

QString signalName(int number)
{
    const char *abbreviation = sigabbrev_np(number);
    return abbreviation ? QStringLiteral("SIG") + QLatin1StringView(abbreviation) : QStringLiteral("?");
}

// The worker reads files and nothing else: it gets the locale, where to find
// plugins, MIME data and temporary space, and none of the service's secrets.
bool passedToWorker(const char *entry)
{
    static const char *const names[] = {"PATH", "LANG", "LANGUAGE", "TMPDIR", "HOME", "QT_PLUGIN_PATH", "XDG_DATA_DIRS",
                                         "QUORLEX_PLUGIN_DIR"};
    const char *equals = std::strchr(entry, '=');
    if (!equals) {
        return false;
    }
    const size_t length = size_t(equals - entry);
    if (length > 3 && std::strncmp(entry, "LC_", 3) == 0) {
        return true;
    }
    return std::any_of(std::begin(names), std::end(names), [&](const char *name) {
        return std::strlen(name) == length && std::strncmp(entry, name, length) == 0;
    });
}

// Everything the child needs, made before fork: after it, only
// async-signal-safe calls are allowed.
struct ChildSetup {
    const char *program = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    int input = -1;
    int output = -1;
    int devNull = -1;
    int execStatus = -1;
    rlimit memory{};
    int maxDescriptors = 1024;
    pid_t parent = -1;
};

[[noreturn]] void failChild(int statusDescriptor)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(statusDescriptor, &error, sizeof error);
    _exit(127);
}

[[noreturn]] void becomeWorker(const ChildSetup &setup)
{
    // Lifted above the four targets first, so that no dup2 below overwrites a source.
    const int input = fcntl(setup.input, F_DUPFD, 4);
    const int output = fcntl(setup.output, F_DUPFD, 4);
    const int devNull = fcntl(setup.devNull, F_DUPFD, 4);
    const int execStatus = fcntl(setup.execStatus, F_DUPFD, 4);
    if (input < 0 || output < 0 || devNull < 0 || execStatus < 0) {
        failChild(setup.execStatus);
    }
    if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(devNull, STDERR_FILENO) < 0
        || dup2(execStatus, 3) < 0) {
        failChild(execStatus);
    }
    // Closed by a successful execve: the parent reads end of file, or errno.
    fcntl(3, F_SETFD, FD_CLOEXEC);
    if (close_range(4, ~0U, 0) != 0) {
        for (int descriptor = 4; descriptor < setup.maxDescriptors; ++descriptor) {
            close(descriptor);
        }
    }

    // The service blocks its stop and reload signals, and a mask survives
    // execve. SIGTERM alone stays held: it is the service's death notice,
    // which the worker takes once its handler is in place.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_SETMASK, &held, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        sigaction(number, &defaultAction, nullptr);
    }

    if (setrlimit(RLIMIT_AS, &setup.memory) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        failChild(3);
    }
    // The service died before the death signal was armed: nobody will read the answers.
    if (getppid() != setup.parent) {
        _exit(127);
    }
    execve(setup.program, setup.argv, setup.envp);
    failChild(3);
}

void closeDescriptor(int &descriptor)
{
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
}
} // namespace

ExtractorProcess::~ExtractorProcess()
{
    stop();
}

QString ExtractorProcess::workerPath()
{
    const QString configured = qEnvironmentVariable("QUORLEX_EXTRACTOR");
    if (!configured.isEmpty()) {
        return configured;
    }
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!program.isEmpty()) {
        const QString beside = QFileInfo(program).absolutePath() + QStringLiteral("/quorlex-extractor");
        if (QFileInfo(beside).isFile()) {
            return beside;
        }
    }
    return QStringLiteral(QUORLEX_INSTALLED_EXTRACTOR);
}

ExtractingResult ExtractorProcess::extract(const ExtractorChannel::Request &request, int timeoutSeconds,
                                           qint64 memoryBytes, int maxTextMB,
                                           const std::function<QString()> &placeFile)
{
    ExtractingResult result;

    // The worker is confined to the temporary folder it started with, the
    // very folder: one made anew under the same name is another.
    if (m_pid > 0
        && (memoryBytes != m_memoryBytes || maxTextMB != m_maxTextMB || temporaryRoot() != m_temporaryRoot
            || m_settingsChanged)) {
        stop();
    }
    m_settingsChanged = false;
    // Between two jobs the worker has nothing to say: what it wrote, nobody can trust.
    if (m_pid > 0 && spoke()) {
        kill();
    }
    // One that died between two jobs (killed from outside, say) is simply replaced.
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        closePipes();
    }
    if (m_pid <= 0) {
        const QString problem = start(memoryBytes, maxTextMB);
        if (!problem.isEmpty()) {
            result.error = StoredNotices::cannotStart(problem);
            result.transient = true;
            result.installationFault = true;
            return result;
        }
    }

    const qint64 deadline = nowMs() + qint64(timeoutSeconds) * 1000;
    const auto fail = [&](Wait wait) {
        int status = 0;
        if (wait == Wait::Closed && reap(deadline, &status)) {
            failureOf(status, result);
        } else {
            kill();
            result.error = StoredNotices::timeLimit(timeoutSeconds);
        }
        return result;
    };

    if (const Wait sent = send(ExtractorChannel::requestFrame(request), deadline); sent != Wait::Done) {
        return fail(sent);
    }
    // Only now that the worker holds its name does the file exist: killed at
    // any moment from here, the service leaves a worker that removes it.
    if (const QString problem = placeFile ? placeFile() : QString(); !problem.isEmpty()) {
        kill();
        result.error = problem;
        result.transient = true;
        return result;
    }
    if (const Wait sent = send(QByteArray(1, ExtractorChannel::fileReady), deadline); sent != Wait::Done) {
        return fail(sent);
    }
    for (;;) {
        char prefix[4];
        Wait wait = receive(prefix, sizeof prefix, deadline);
        if (wait != Wait::Done) {
            return fail(wait);
        }
        const std::optional<quint32> length = ExtractorChannel::payloadLength(prefix);
        if (!length) {
            kill();
            result.error = StoredNotices::unreadableReply();
            return result;
        }
        QByteArray payload(qsizetype(*length), Qt::Uninitialized);
        wait = receive(payload.data(), payload.size(), deadline);
        if (wait != Wait::Done) {
            return fail(wait);
        }
        const std::optional<ExtractorChannel::Reply> reply = ExtractorChannel::readReply(payload);
        if (!reply) {
            kill();
            result.error = StoredNotices::unreadableReply();
            return result;
        }
        switch (reply->kind) {
        case ExtractorChannel::ReplyKind::TypeDetected:
            result.mimeType = reply->result.mimeType;
            break;
        case ExtractorChannel::ReplyKind::Result:
            // A plugin that failed may have left the worker in any state.
            if (!reply->result.success) {
                stop();
            }
            return reply->result;
        case ExtractorChannel::ReplyKind::OutOfMemory: {
            int status = 0;
            if (!reap(deadline, &status)) {
                kill();
            }
            result.error = StoredNotices::memoryLimit(memoryBytes / (1024 * 1024));
            return result;
        }
        }
    }
}

void ExtractorProcess::stop()
{
    if (m_pid <= 0) {
        return;
    }
    // End of input is the worker's signal to leave; its output closes when it has.
    closeDescriptor(m_toWorker);
    const qint64 deadline = nowMs() + stopGraceMs;
    char scratch[4096];
    while (receive(scratch, sizeof scratch, deadline) == Wait::Done) {
    }
    int status = 0;
    if (!reap(deadline, &status)) {
        kill();
    }
}

void ExtractorProcess::setSettings(const QMap<QString, QString> &settings)
{
    if (settings != m_settings) {
        m_settings = settings;
        m_settingsChanged = true;
    }
}

QString ExtractorProcess::start(qint64 memoryBytes, int maxTextMB)
{
    const QString path = workerPath();
    QByteArray program = QFile::encodeName(path);
    char *const argv[] = {program.data(), nullptr};
    std::vector<char *> envp;
    for (char **entry = environ; *entry; ++entry) {
        if (passedToWorker(*entry)) {
            envp.push_back(*entry);
        }
    }
    QByteArray textCap = QByteArray(ExtractorChannel::textCapVariable) + '=' + QByteArray::number(maxTextMB);
    envp.push_back(textCap.data());
    // Whom the worker serves: its parent may be gone, and replaced, before it can ask.
    QByteArray service = QByteArrayLiteral("QUORLEX_SERVICE_PID=") + QByteArray::number(qint64(getpid()));
    envp.push_back(service.data());
    std::vector<QByteArray> settings;
    settings.reserve(size_t(m_settings.size()));
    for (auto it = m_settings.cbegin(); it != m_settings.cend(); ++it) {
        settings.push_back(QFile::encodeName(it.key() + QLatin1Char('=') + it.value()));
        envp.push_back(settings.back().data());
    }
    envp.push_back(nullptr);

    ChildSetup setup;
    setup.program = program.constData();
    setup.argv = argv;
    setup.envp = envp.data();
    setup.parent = getpid();
    // Never above the cap we live under: raising a hard limit is not ours to do.
    rlimit current{};
    getrlimit(RLIMIT_AS, &current);
    const rlim_t cap = std::min<rlim_t>(rlim_t(memoryBytes), current.rlim_max);
    setup.memory = rlimit{cap, cap};
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        setup.maxDescriptors = int(std::min<rlim_t>(files.rlim_cur, INT_MAX));
    }

    int toWorker[2] = {-1, -1};
    int fromWorker[2] = {-1, -1};
    int execStatus[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int *pair : {toWorker, fromWorker, execStatus}) {
            closeDescriptor(pair[0]);
            closeDescriptor(pair[1]);
        }
        closeDescriptor(setup.devNull);
    };
    setup.devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (setup.devNull < 0 || pipe2(toWorker, O_CLOEXEC) != 0 || pipe2(fromWorker, O_CLOEXEC) != 0
        || pipe2(execStatus, O_CLOEXEC) != 0) {
        const int error = errno;
        closeAll();
        return systemError(error);
    }
    setup.input = toWorker[0];
    setup.output = fromWorker[1];
    setup.execStatus = execStatus[1];

    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        closeAll();
        return systemError(error);
    }
    if (pid == 0) {
        becomeWorker(setup);
    }

    m_toWorker = std::exchange(toWorker[1], -1);
    m_fromWorker = std::exchange(fromWorker[0], -1);
    const int statusReader = std::exchange(execStatus[0], -1);
    closeAll();

    int error = 0;
    ssize_t count = 0;
    do {
        count = read(statusReader, &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    close(statusReader);
    if (count == ssize_t(sizeof error)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closePipes();
        return QStringLiteral("%1 : %2").arg(path, systemError(error));
    }

    // Written with a deadline: a worker that stops reading must not hold the service.
    fcntl(m_toWorker, F_SETFL, fcntl(m_toWorker, F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    m_memoryBytes = memoryBytes;
    m_maxTextMB = maxTextMB;
    m_temporaryRoot = temporaryRoot();
    return QString();
}

ExtractorProcess::Wait ExtractorProcess::send(const QByteArray &bytes, qint64 deadline)
{
    // A worker that died leaves a broken pipe, and SIGPIPE would end the
    // service: it is held back for the write and taken off again if raised.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);

    Wait outcome = Wait::Done;
    const char *data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0 && outcome == Wait::Done) {
        const ssize_t count = write(m_toWorker, data, left);
        if (count > 0) {
            data += count;
            left -= size_t(count);
        } else if (count < 0 && errno == EAGAIN) {
            pollfd watched{m_toWorker, POLLOUT, 0};
            const int ready = poll(&watched, 1, msUntil(deadline));
            if (ready == 0) {
                outcome = Wait::TimedOut;
            } else if (ready < 0 && errno != EINTR) {
                outcome = Wait::Closed;
            }
        } else if (!(count < 0 && errno == EINTR)) {
            outcome = Wait::Closed;
        }
    }
    const bool broken = outcome == Wait::Closed;

    if (broken && !sigismember(&previous, SIGPIPE)) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            const timespec immediately{};
            sigtimedwait(&pipeSignal, nullptr, &immediately);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return outcome;
}

bool ExtractorProcess::spoke()
{
    pollfd watched{m_fromWorker, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

ExtractorProcess::Wait ExtractorProcess::receive(char *data, qsizetype size, qint64 deadline)
{
    qsizetype done = 0;
    while (done < size) {
        pollfd watched{m_fromWorker, POLLIN, 0};
        const int ready = poll(&watched, 1, msUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return Wait::TimedOut;
        }
        if (ready < 0) {
            return Wait::Closed;
        }
        const ssize_t count = read(m_fromWorker, data + done, size_t(size - done));
        if (count > 0) {
            done += count;
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            return Wait::Closed;
        }
    }
    return Wait::Done;
}

bool ExtractorProcess::reap(qint64 deadline, int *status)
{
    for (;;) {
        const pid_t reaped = waitpid(m_pid, status, WNOHANG);
        if (reaped == m_pid || (reaped < 0 && errno == ECHILD)) {
            // ECHILD: someone else reaped it, and its status is lost.
            if (reaped < 0) {
                *status = -1;
            }
            m_pid = -1;
            closePipes();
            return true;
        }
        if (nowMs() >= deadline) {
            return false;
        }
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void ExtractorProcess::kill()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    closePipes();
}

void ExtractorProcess::closePipes()
{
    closeDescriptor(m_toWorker);
    closeDescriptor(m_fromWorker);
}

void ExtractorProcess::failureOf(int status, ExtractingResult &result) const
{
    if (status == -1) {
        result.error = StoredNotices::crashUnknown();
    } else if (WIFSIGNALED(status)) {
        result.error = StoredNotices::crashBySignal(WTERMSIG(status), signalName(WTERMSIG(status)));
        // Killed from outside (the kernel's out-of-memory killer, an operator): not the attachment's doing.
        result.transient = !raisedByItself(WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == ExtractorChannel::exitOutOfMemory) {
        result.error = StoredNotices::memoryLimit(m_memoryBytes / (1024 * 1024));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == ExtractorChannel::exitUnconfined) {
        result.error = StoredNotices::unconfined();
        result.transient = true;
        result.installationFault = true;
    } else {
        result.error = StoredNotices::crashWithStatus(WEXITSTATUS(status));
    }
}
