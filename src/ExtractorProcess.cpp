// SPDX-License-Identifier: GPL-3.0-or-later
#include "ExtractorProcess.h"

#include <sysio/FdIo.h>

#include "StoredText.h"

#include <StoredNotices.h>
#include <kwt/Helpers.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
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
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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
    /// The cgroup.procs file of the worker's own cgroup, or -1 where none is delegated.
    int cgroupProcs = -1;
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
    // Into the worker's cgroup before anything runs: its jobs are born there, and counted as a whole.
    if (setup.cgroupProcs >= 0 && write(setup.cgroupProcs, "0", 1) != 1) {
        failChild(execStatus);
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

// Tasks and memory of one worker with its jobs, where a cgroup holds them:
// the worker and the job in hand, each under the address-space cap, and
// the job that waits for the next attachment; tasks for the OCR engine's
// threads and the tools a plugin runs.
constexpr int laneTasks = 128;

bool writeFile(const QByteArray &path, const QByteArray &content)
{
    const int file = open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    const bool written = FdIo::writeFully(file, content.constData(), size_t(content.size()));
    return close(file) == 0 && written;
}

QByteArray readFile(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.read(65536) : QByteArray();
}

// The cgroup v2 folder delegated to this service (systemd's Delegate=yes):
// its own, writable, holding no process but this one, with the memory and
// pids controllers. The service then moves itself into a leaf of it and
// gives each worker a cgroup of its own beside that. Empty where there is
// none: the jobs are bounded by process limits alone.
QByteArray detectDelegation()
{
    struct statfs mounted {};
    if (statfs("/sys/fs/cgroup", &mounted) != 0 || mounted.f_type != CGROUP2_SUPER_MAGIC) {
        return {};
    }
    const QByteArray membership = readFile("/proc/self/cgroup").trimmed();
    if (!membership.startsWith("0::/") || membership.contains('\n')) {
        return {};
    }
    const QByteArray own = "/sys/fs/cgroup" + membership.mid(3);
    const QList<QByteArray> controllers = readFile(own + "/cgroup.controllers").simplified().split(' ');
    if (!controllers.contains("memory") || !controllers.contains("pids") || access(own.constData(), W_OK) != 0
        || access((own + "/cgroup.subtree_control").constData(), W_OK) != 0
        || readFile(own + "/cgroup.procs").trimmed() != QByteArray::number(qint64(getpid()))) {
        return {};
    }
    const QByteArray leaf = own + "/service";
    if ((mkdir(leaf.constData(), 0755) != 0 && errno != EEXIST)
        || !writeFile(leaf + "/cgroup.procs", QByteArray::number(qint64(getpid())))
        || !writeFile(own + "/cgroup.subtree_control", "+memory +pids")) {
        return {};
    }
    return own;
}

const QByteArray &delegatedCgroup()
{
    static const QByteArray delegated = detectDelegation();
    return delegated;
}

std::atomic<unsigned> lanesMade{0};

std::function<void(int)> &confinementObserver()
{
    static std::function<void(int)> observer;
    return observer;
}

// Whether the stored form of @p result stays within @p limit bytes of UTF-8.
bool storedWithin(const ExtractingResult &result, qint64 limit)
{
    ExtractingResult block = result;
    block.text.clear();
    block.utf8Text.clear();
    const qint64 blockBytes = storedText(block).toUtf8().size();
    // A reply brings its text in UTF-8 alone.
    return result.text.isEmpty() && blockBytes <= limit && qint64(result.utf8Text.size()) <= limit - blockBytes;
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

void ExtractorProcess::setConfinementObserver(const std::function<void(int)> &observer)
{
    confinementObserver() = observer;
}

QString ExtractorProcess::jobCgroup()
{
    return QFile::decodeName(delegatedCgroup());
}

void ExtractorProcess::makeCgroup(qint64 memoryBytes)
{
    m_cgroup.clear();
    const QByteArray &delegated = delegatedCgroup();
    if (delegated.isEmpty()) {
        return;
    }
    const QByteArray folder = delegated + "/worker-" + QByteArray::number(qint64(getpid())) + '-'
        + QByteArray::number(++lanesMade);
    if (mkdir(folder.constData(), 0755) != 0) {
        return;
    }
    m_cgroup = folder;
    // No swap either: memory past the cap ends the job, it does not slow the machine.
    writeFile(folder + "/memory.swap.max", "0");
    if (!writeFile(folder + "/pids.max", QByteArray::number(laneTasks))
        || !writeFile(folder + "/memory.max", QByteArray::number(3 * memoryBytes))) {
        removeCgroup();
    }
}

void ExtractorProcess::removeCgroup()
{
    if (m_cgroup.isEmpty()) {
        return;
    }
    // Everything in it, helpers that left their job's group included, then the cgroup itself once empty.
    writeFile(m_cgroup + "/cgroup.kill", "1");
    for (int attempt = 0; attempt < 100 && rmdir(m_cgroup.constData()) != 0 && errno == EBUSY; ++attempt) {
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    m_cgroup.clear();
}

ExtractingResult ExtractorProcess::extract(const ExtractorChannel::Request &request, int timeoutSeconds,
                                           qint64 memoryBytes, int maxTextMB,
                                           const std::function<QString()> &placeFile)
{
    ExtractingResult result;
    settle();
    m_handedText.clear();
    m_handedProperties.clear();
    m_handedBlockBytes = 0;

    // The worker is confined to the temporary folder it started with, the
    // very folder: one made anew under the same name is another.
    if (m_pid > 0
        && (memoryBytes != m_memoryBytes || maxTextMB != m_maxTextMB || temporaryRoot() != m_temporaryRoot
            || m_settingsChanged)) {
        stop();
    }
    m_settingsChanged = false;
    // Between two jobs the worker and its jobs have nothing to say: what they wrote, nobody can trust.
    if (m_pid > 0 && spoke()) {
        kill();
    }
    // One that died between two jobs (killed from outside, say) is simply replaced.
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        closePipes();
    }
    const qint64 deadline = nowMs() + qint64(timeoutSeconds) * 1000;
    const auto fail = [&](Wait wait, bool job) {
        int status = 0;
        if (wait == Wait::Closed && reap(deadline, &status)) {
            failureOf(status, job, result);
        } else {
            kill();
            result.error = StoredNotices::timeLimit(timeoutSeconds);
        }
        return keepHandedOver(result);
    };
    if (m_pid <= 0) {
        const QString problem = start(memoryBytes, maxTextMB);
        if (!problem.isEmpty()) {
            result.error = StoredNotices::cannotStart(problem);
            result.transient = true;
            result.installationFault = true;
            return result;
        }
        // The worker says how it confined itself before it serves; one that
        // ends before that could not start as it should.
        ExtractorChannel::Control confined;
        if (const Wait wait = receiveControl(confined, deadline); wait != Wait::Done) {
            return fail(wait, false);
        }
        if (confined.kind != ExtractorChannel::ControlKind::Confined) {
            kill();
            result.error = StoredNotices::unreadableReply();
            return result;
        }
        if (confinementObserver()) {
            confinementObserver()(confined.value);
        }
    }

    if (const Wait sent = send(ExtractorChannel::requestFrame(request), deadline); sent != Wait::Done) {
        return fail(sent, false);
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
        return fail(sent, false);
    }
    ExtractorChannel::Control started;
    int answers = -1;
    if (const Wait wait = receiveControl(started, deadline, &answers); wait != Wait::Done) {
        return fail(wait, false);
    }
    // The job's own answer channel: the reading end of a pipe, nothing else.
    struct stat channel {};
    if (started.kind != ExtractorChannel::ControlKind::JobStarted || started.value <= 0 || answers < 0
        || fstat(answers, &channel) != 0 || !S_ISFIFO(channel.st_mode) || (fcntl(answers, F_GETFL) & O_ACCMODE) != O_RDONLY
        || fcntl(answers, F_SETFL, O_RDONLY | O_NONBLOCK) != 0) {
        closeDescriptor(answers);
        kill();
        result.error = StoredNotices::unreadableReply();
        return result;
    }
    closeDescriptor(m_answers);
    m_answers = answers;
    m_answersEnded = false;
    // Only a name for the job in the worker's words, never a process the service signals.
    const pid_t job = pid_t(started.value);
    m_served = true;
    m_answerPrefix.clear();
    m_answerBuffer.clear();
    m_reply.reset();
    m_detectedType.clear();
    m_outOfMemory = false;

    // The job's answers come while it runs; the worker says when it has ended.
    bool broken = false;
    std::optional<int> ended;
    // The whole answer is in, and the job's process said so: its end need not be awaited.
    bool answeredEarly = false;
    while (!ended && !broken && !answeredEarly) {
        // Once the job's processes are gone its channel only says so again: the worker's word is awaited.
        pollfd watched[2] = {{m_fromWorker, POLLIN, 0}, {m_answersEnded ? -1 : m_answers, POLLIN, 0}};
        const int ready = poll(watched, 2, msUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            break;
        }
        if (ready < 0) {
            return fail(Wait::Closed, false);
        }
        if (watched[1].revents != 0 && !takeAnswers(maxTextMB)) {
            broken = true;
        }
        if (watched[0].revents != 0) {
            ExtractorChannel::Control control;
            if (const Wait wait = receiveControl(control, deadline); wait != Wait::Done) {
                // The worker itself is gone, or broke the rules; its job goes with it.
                return fail(wait, false);
            }
            if (control.kind == ExtractorChannel::ControlKind::JobEnded) {
                ended = control.value;
            } else if (control.kind == ExtractorChannel::ControlKind::JobAnswered && control.value == job) {
                // What the job's process wrote before it said so is all in the channel; without a whole
                // answer there, its word is worth nothing, and its end is awaited as for any job.
                if (!takeAnswers(maxTextMB)) {
                    broken = true;
                } else {
                    answeredEarly = m_reply && !m_outOfMemory && m_answerPrefix.isEmpty();
                }
            } else {
                broken = true;
            }
        }
    }
    if (answeredEarly) {
        // Its group was killed when it answered; the worker reaps it while
        // the caller stores the answer, and removes whatever a process of
        // it wrote in the folder after the caller's removal.
        m_closingJob = true;
        closeDescriptor(m_answers);
        ended = 0;
    } else if (!ended) {
        // Over time, or an answer beyond the rules: the job and all it
        // started go. The service signals no process it did not fork: the
        // end of its input has the worker kill the job's group, reap it all
        // and leave, and a worker that does not is killed.
        stop();
        result.mimeType = m_detectedType;
        result.error = broken ? StoredNotices::unreadableReply() : StoredNotices::timeLimit(timeoutSeconds);
        return keepHandedOver(result);
    }
    // Everything of the job has ended: what it wrote is all in the channel.
    if (!answeredEarly && (!takeAnswers(maxTextMB) || !m_answerPrefix.isEmpty())) {
        stop();
        result.mimeType = m_detectedType;
        result.error = StoredNotices::unreadableReply();
        return keepHandedOver(result);
    }
    closeDescriptor(m_answers);
    const int status = *ended;
    if (m_reply && status == 0) {
        ExtractingResult answered = std::move(m_reply->result);
        // A few KiB say why a file failed; a job's longer text is not kept.
        answered.error.truncate(ExtractorChannel::maximumErrorLength);
        answered.error = Text::forConsole(answered.error);
        answered.mimeType = Text::forConsole(answered.mimeType);
        // The cap holds the whole stored text, and the line that says it was cut.
        const qint64 limit = qint64(maxTextMB) * 1024 * 1024 + 1 + StoredNotices::truncated(maxTextMB).toUtf8().size();
        if (!storedWithin(answered, limit)) {
            stop();
            result.mimeType = m_detectedType;
            result.error = StoredNotices::unreadableReply();
            return keepHandedOver(result);
        }
        // The whole answer replaces what was handed over before it.
        m_handedText.clear();
        m_handedProperties.clear();
        return answered;
    }
    // The job failed: the worker is replaced all the same, as a precaution that costs only on failures.
    m_reply.reset();
    result.mimeType = m_detectedType;
    if (m_outOfMemory) {
        result.error = StoredNotices::memoryLimit(memoryBytes / (1024 * 1024));
    } else {
        failureOf(status == 0 ? -1 : status, true, result);
    }
    stop();
    return keepHandedOver(result);
}

ExtractingResult &ExtractorProcess::keepHandedOver(ExtractingResult &result)
{
    if (m_handedText.isEmpty() && m_handedProperties.isEmpty()) {
        return result;
    }
    result.partial = true;
    result.utf8Text = std::exchange(m_handedText, QByteArray());
    result.properties = std::exchange(m_handedProperties, {});
    m_handedBlockBytes = 0;
    return result;
}

bool ExtractorProcess::takeAnswers(int maxTextMB)
{
    const quint32 largest = ExtractorChannel::maximumReply(maxTextMB);
    for (;;) {
        // The length, then the payload, read up to its end and no further:
        // the buffer holds that payload alone, which is then taken whole,
        // never copied.
        qsizetype wanted = 4 - m_answerPrefix.size();
        if (wanted == 0) {
            const std::optional<quint32> length = ExtractorChannel::payloadLength(m_answerPrefix.constData());
            if (!length || *length > largest) {
                return false;
            }
            if (m_answerBuffer.size() == qsizetype(*length)) {
                m_answerPrefix.clear();
                std::optional<ExtractorChannel::Reply> reply =
                    ExtractorChannel::readReply(std::exchange(m_answerBuffer, QByteArray()), maxTextMB);
                // Nothing may follow the result.
                if (!reply || m_reply || m_outOfMemory) {
                    return false;
                }
                switch (reply->kind) {
                case ExtractorChannel::ReplyKind::TypeDetected:
                    m_detectedType = Text::forConsole(reply->result.mimeType);
                    break;
                case ExtractorChannel::ReplyKind::Result:
                    m_reply = std::move(reply);
                    break;
                case ExtractorChannel::ReplyKind::OutOfMemory:
                    m_outOfMemory = true;
                    break;
                case ExtractorChannel::ReplyKind::TextPiece:
                case ExtractorChannel::ReplyKind::PropertyPiece:
                    if (!takePiece(std::move(reply->result), maxTextMB)) {
                        return false;
                    }
                    break;
                }
                continue;
            }
            // Its size is checked: room for it is asked for once, and taken as it comes.
            m_answerBuffer.reserve(qsizetype(*length));
            wanted = qsizetype(*length) - m_answerBuffer.size();
        }
        char chunk[65536];
        const ssize_t count = read(m_answers, chunk, size_t(std::min<qsizetype>(qsizetype(sizeof chunk), wanted)));
        if (count > 0) {
            (m_answerPrefix.size() < 4 ? m_answerPrefix : m_answerBuffer).append(chunk, qsizetype(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            // Nothing more for now (EAGAIN), or ever: every process of the job is gone.
            m_answersEnded = m_answersEnded || count == 0;
            return count == 0 || errno == EAGAIN;
        }
    }
}

bool ExtractorProcess::takePiece(ExtractingResult &&piece, int maxTextMB)
{
    // Together, the pieces hold within the cap as the whole answer does.
    const qint64 cap = qint64(maxTextMB) * 1024 * 1024;
    for (const auto &[name, value] : std::as_const(piece.properties)) {
        m_handedBlockBytes += storedPropertyBytes(name, value, m_handedProperties.isEmpty());
        if (m_handedBlockBytes + m_handedText.size() > cap) {
            return false;
        }
        m_handedProperties.append({name, value});
    }
    if (m_handedBlockBytes + m_handedText.size() + piece.utf8Text.size() > cap) {
        return false;
    }
    m_handedText += piece.utf8Text;
    return true;
}

void ExtractorProcess::settle()
{
    if (!std::exchange(m_closingJob, false)) {
        return;
    }
    // Killed when it answered, the job ends at once; a worker that does not say so is not kept.
    ExtractorChannel::Control control;
    if (m_pid <= 0 || receiveControl(control, nowMs() + stopGraceMs) != Wait::Done
        || control.kind != ExtractorChannel::ControlKind::JobEnded) {
        kill();
    }
}

void ExtractorProcess::stop()
{
    settle();
    if (m_pid <= 0) {
        return;
    }
    // End of input is the worker's signal to leave; its output closes when it has.
    closeDescriptor(m_toWorker);
    const qint64 deadline = nowMs() + stopGraceMs;
    char scratch[4096];
    while (receive(m_fromWorker, scratch, sizeof scratch, deadline) == Wait::Done) {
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
    QByteArray service = QByteArray(ExtractorChannel::servicePidVariable) + '=' + QByteArray::number(qint64(getpid()));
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
    makeCgroup(memoryBytes);
    if (!m_cgroup.isEmpty()) {
        setup.cgroupProcs = open((m_cgroup + "/cgroup.procs").constData(), O_WRONLY | O_CLOEXEC);
    }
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
        closeDescriptor(setup.cgroupProcs);
    };
    setup.devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The worker's reports come as packets, each job's answer channel with the first.
    if (setup.devNull < 0 || pipe2(toWorker, O_CLOEXEC) != 0
        || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fromWorker) != 0 || pipe2(execStatus, O_CLOEXEC) != 0) {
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
    // Our own child, not yet reaped: the number cannot have passed to another process.
    m_handle = int(syscall(SYS_pidfd_open, pid, 0));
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
        removeCgroup();
        return QStringLiteral("%1 : %2").arg(path, systemError(error));
    }
    if (m_handle < 0) {
        const int failure = errno;
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closePipes();
        removeCgroup();
        return systemError(failure);
    }

    // Written with a deadline: a worker that stops reading must not hold the service.
    fcntl(m_toWorker, F_SETFL, fcntl(m_toWorker, F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    m_served = false;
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
    pollfd watched[2] = {{m_fromWorker, POLLIN, 0}, {m_answers, POLLIN, 0}};
    int ready = 0;
    do {
        ready = poll(watched, 2, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

ExtractorProcess::Wait ExtractorProcess::receiveControl(ExtractorChannel::Control &control, qint64 deadline,
                                                         int *descriptor)
{
    for (;;) {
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
        // One frame per message, of the one short length every control frame has; one
        // descriptor at most, and only where one is expected.
        char frame[4 + 5 + 1];
        iovec data{frame, sizeof frame};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t count = recvmsg(m_fromWorker, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        int received = -1;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); count >= 0 && header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                const size_t bytes = header->cmsg_len - CMSG_LEN(0);
                for (size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(header) + at, sizeof passed);
                    if (received < 0) {
                        received = passed;
                    } else {
                        close(passed);
                        message.msg_flags |= MSG_CTRUNC;
                    }
                }
            }
        }
        const auto refuse = [&] {
            if (received >= 0) {
                close(received);
            }
            return Wait::Closed;
        };
        if (count != 9 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || (received >= 0 && !descriptor)) {
            return refuse();
        }
        const std::optional<quint32> length = ExtractorChannel::payloadLength(frame);
        const std::optional<ExtractorChannel::Control> read =
            length && *length == 5 ? ExtractorChannel::readControl(QByteArray(frame + 4, 5)) : std::nullopt;
        if (!read) {
            return refuse();
        }
        control = *read;
        if (descriptor) {
            *descriptor = received;
        }
        return Wait::Done;
    }
}

ExtractorProcess::Wait ExtractorProcess::receive(int descriptor, char *data, qsizetype size, qint64 deadline)
{
    qsizetype done = 0;
    while (done < size) {
        pollfd watched{descriptor, POLLIN, 0};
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
        const ssize_t count = read(descriptor, data + done, size_t(size - done));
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
            removeCgroup();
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
    m_closingJob = false;
    if (!m_cgroup.isEmpty()) {
        writeFile(m_cgroup + "/cgroup.kill", "1");
    }
    if (m_pid > 0) {
        // Through the handle of the process we forked: never a number read from a frame.
        syscall(SYS_pidfd_send_signal, m_handle, SIGKILL, nullptr, 0);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    closePipes();
    removeCgroup();
}

void ExtractorProcess::closePipes()
{
    closeDescriptor(m_toWorker);
    closeDescriptor(m_fromWorker);
    closeDescriptor(m_answers);
    closeDescriptor(m_handle);
}

void ExtractorProcess::failureOf(int status, bool job, ExtractingResult &result) const
{
    if (status == -1) {
        result.error = StoredNotices::crashUnknown();
    } else if (WIFSIGNALED(status)) {
        result.error = StoredNotices::crashBySignal(WTERMSIG(status), signalName(WTERMSIG(status)));
        // A job's process may send itself any signal, SIGKILL included: its
        // death is its attachment's. For the worker, a signal it does not
        // raise itself came from outside (the out-of-memory killer, an
        // operator): not the attachment's doing.
        result.transient = !job && !raisedByItself(WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == ExtractorChannel::exitOutOfMemory) {
        result.error = StoredNotices::memoryLimit(m_memoryBytes / (1024 * 1024));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == ExtractorChannel::exitUnconfined && !job && !m_served) {
        // Only the worker, before it serves: a job's process that says so,
        // or a worker that served already, says it of this attachment, whose failure it then is.
        result.error = StoredNotices::unconfined();
        result.transient = true;
        result.installationFault = true;
    } else {
        result.error = StoredNotices::crashWithStatus(WEXITSTATUS(status));
    }
}
