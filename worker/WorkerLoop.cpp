// SPDX-License-Identifier: GPL-3.0-or-later
//
// The serving loop of quorlex-extractor, the worker process of the service's TextExtractor.
// It loads the extractor plugins once, confines itself, then reads requests
// on standard input and serves each by forking one process for that job
// alone (see ExtractorChannel.h for the frames), until its input ends.
//
// The plugins parse files from strangers, and one of them may be taken
// over by the file it parses. So the worker itself (the zygote) never reads
// an attachment: it forks, reaps and reports. The job's process adds its
// own Landlock layer (read and write its job's folder only), drops every
// descriptor but its answer channel, installs a last system-call filter,
// extracts, answers and exits: nothing it does outlives its job, and it never
// sees another job's folder. The worker's own confinement (WorkerSandbox) is
// the system-call filter, Landlock limited to the system's files and the
// temporary root, an address-space cap set by the service, and stop and
// reload signals of the terminal ignored. Unable to confine itself, it
// exits at once with a status of its own.
//
// Orphaned (the service was killed), it learns it from a SIGTERM or from
// the end of its input, kills the job in hand with everything it started,
// removes the job's file and folder, which nobody else would, and exits; a
// request still waiting in its input is read and its file removed the same
// way.

#include "WorkerLoop.h"

#include "ExtractorChannel.h"
#include "JobStream.h"
#include "LocalExtraction.h"
#include "StoredText.h"
#include "WorkerSandbox.h"
#include "WorkerSettings.h"

#include <sysio/FdIo.h>
#include <sysio/FolderRemoval.h>

#include <ContainerLimits.h>
#include "Dispatch.h"
#include "ExtractorRegistry.h"
#include <OcrEngine.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QScopeGuard>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace
{
// Tasks a job may add to what its account runs, threads included, where no
// cgroup counts them: the OCR engine's threads and a tool or two.
constexpr rlim_t jobTaskAllowance = 64;

// Exit statuses, read by the service.
enum ExitStatus { Done = 0, BrokenRequest = 2, Orphaned = 3, CannotFork = 4 };

// Set before each job and read by the signal handler, which may use nothing that allocates.
char currentFile[PATH_MAX];
char currentDirectory[PATH_MAX];
// The job's folder, opened before the job: its members are removed through it.
int currentDirectoryFd = -1;
volatile sig_atomic_t cleanUpArmed = 0;
// Set from a request read until its job has ended.
volatile sig_atomic_t inJob = 0;
// SIGTERM came from an orphaning: the loop leaves at its next step.
volatile sig_atomic_t orphaned = 0;
// The job's process, while it runs; it leads the process group of its job.
volatile pid_t jobProcess = -1;
pid_t service = -1;
// In a job's process: the worker that forked it.
pid_t zygote = -1;
// The highest descriptor the worker holds of its own (Qt's, the plugins').
int highestOwnDescriptor = 2;

char memoryFrame[16];
size_t memoryFrameSize = 0;
// In a job's process, while it reads: what it has handed over so far.
std::atomic<JobStream *> activeStream{nullptr};

[[noreturn]] void reportMemoryExhausted()
{
    // What waits in the stream goes first: the service keeps it before the notice.
    if (JobStream *const stream = activeStream.load()) {
        stream->flushForExit();
    }
    FdIo::writeFully(STDOUT_FILENO, memoryFrame, memoryFrameSize);
    _exit(ExtractorChannel::exitOutOfMemory);
}

// The request's file and its folder with whatever members the walk left in it.
void removeJobFolder()
{
    unlink(currentFile);
    if (currentDirectoryFd >= 0) {
        FolderRemoval::removeContents(currentDirectoryFd);
    }
    rmdir(currentDirectory);
}

// What a process of a job that answered wrote in its folder after the
// service removed it, once the whole group is gone: the service takes such
// an answer before that end. The folder itself goes only while its name
// still leads to it (the service may have made another under that name).
void removeLeftovers()
{
    struct stat folder {};
    if (!cleanUpArmed || currentDirectoryFd < 0 || fstat(currentDirectoryFd, &folder) != 0 || folder.st_nlink == 0) {
        return;
    }
    FolderRemoval::removeContents(currentDirectoryFd);
    struct stat named {};
    if (stat(currentDirectory, &named) == 0 && named.st_dev == folder.st_dev && named.st_ino == folder.st_ino) {
        rmdir(currentDirectory);
    }
}

// A job's process that faults, or aborts, hands over what waits before it
// dies of that signal: the service keeps it before the crash notice. On a
// stack of its own, so that a stack overflow still gets here.
void onJobFault(int number)
{
    if (JobStream *const stream = activeStream.load()) {
        stream->flushForExit();
    }
    signal(number, SIG_DFL);
    raise(number);
}

void catchJobFaults()
{
    static char faultStack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = faultStack;
    alternate.ss_size = sizeof faultStack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onJobFault;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigaction(number, &action, nullptr);
    }
}

// The worker's own standard output is the control channel, no place for an answer.
[[noreturn]] void workerMemoryExhausted()
{
    _exit(ExtractorChannel::exitOutOfMemory);
}

// The job's process and everything it started, gone and reaped.
void endJobGroup(pid_t leader)
{
    kill(-leader, SIGKILL);
    // As a subreaper, the worker inherits the helpers whose parent died.
    while (waitpid(-leader, nullptr, 0) > 0 || errno == EINTR) {
    }
}

void onTerminate(int)
{
    // Still attached to the service: it ends us itself once the file in hand is done.
    if (getppid() == service) {
        return;
    }
    orphaned = 1;
    // Still starting or between two jobs: a request may wait in the input,
    // its file written already; the loop reads it, removes it and leaves.
    if (!inJob) {
        return;
    }
    // The loop, woken from its wait, reaps the job and removes its folder.
    const pid_t job = jobProcess;
    if (job > 0) {
        kill(-job, SIGKILL);
        return;
    }
    if (cleanUpArmed) {
        removeJobFolder();
    }
    _exit(Orphaned);
}

// In a job's process: only an orphaning ends it; the service's stop or a
// service manager's reaches it through the worker.
void onJobTerminate(int)
{
    if (getppid() != zygote) {
        _exit(Orphaned);
    }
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
    if (currentDirectoryFd >= 0) {
        close(currentDirectoryFd);
        currentDirectoryFd = -1;
    }
    if (request.temporaryDirectory.isEmpty()) {
        return;
    }
    if (copyPath(request.path, currentFile) && copyPath(request.temporaryDirectory, currentDirectory)) {
        currentDirectoryFd = open(currentDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        cleanUpArmed = 1;
    }
}

// The request's folder with whatever the job left in it, when the service
// cannot remove it any more.
void removeJobFiles()
{
    if (cleanUpArmed) {
        removeJobFolder();
    }
}

// The service writes the file after the request, then says it is complete;
// false when it is gone before that.
bool fileWritten()
{
    char ready = 0;
    return FdIo::readFully(STDIN_FILENO, &ready, 1) && ready == ExtractorChannel::fileReady;
}

// The metadata block alone, with the first @p count properties of @p result.
qsizetype blockBytes(const ExtractingResult &result, qsizetype count)
{
    if (count == 0) {
        return 0;
    }
    ExtractingResult block;
    block.success = true;
    block.properties = result.properties.first(count);
    return storedText(block).toUtf8().size();
}

// The cap holds the whole stored text, metadata block included: the block
// keeps the properties that fit, the text is cut where the stored (UTF-8)
// form reaches the cap, never inside a character, and said so on a last
// line of its own.
void capText(ExtractingResult &result, int megabytes)
{
    const qsizetype cap = qsizetype(megabytes) * 1024 * 1024;
    qsizetype block = blockBytes(result, result.properties.size());
    if (block > cap) {
        // The most properties whose block fits.
        qsizetype low = 0;
        qsizetype high = result.properties.size();
        while (low < high) {
            const qsizetype middle = (low + high + 1) / 2;
            if (blockBytes(result, middle) <= cap) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        result.properties.resize(low);
        block = blockBytes(result, low);
    }
    const qsizetype left = cap - block;
    QString &text = result.text;
    // No UTF-16 unit takes more than three bytes in UTF-8.
    if (text.size() <= left / 3) {
        return;
    }
    const QByteArray encoded = text.toUtf8();
    if (encoded.size() <= left) {
        return;
    }
    qsizetype cut = left;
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

// What the plugins may read besides the system's files: ours, this
// program's folder, and every folder Qt loads plugins from (QT_PLUGIN_PATH
// may name one outside /usr).
QStringList readableFolders()
{
    QStringList folders{ownPluginFolder(), QCoreApplication::applicationDirPath()};
    folders += QCoreApplication::libraryPaths();
    folders.removeDuplicates();
    return folders;
}

// The highest descriptor open in this process.
int highestDescriptor()
{
    int highest = 2;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : descriptors.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        highest = qMax(highest, entry.toInt());
    }
    return highest;
}

// The control channel is a packet socket: each frame one message.
bool sendControl(ExtractorChannel::ControlKind kind, qint32 value)
{
    const QByteArray bytes = ExtractorChannel::controlFrame({kind, value});
    return FdIo::writeFully(STDOUT_FILENO, bytes.constData(), size_t(bytes.size()));
}

// JobStarted, carrying the reading end of the job's answer channel with it.
bool sendJobStarted(pid_t pid, int answers)
{
    QByteArray bytes = ExtractorChannel::controlFrame({ExtractorChannel::ControlKind::JobStarted, qint32(pid)});
    iovec data{bytes.data(), size_t(bytes.size())};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &answers, sizeof answers);
    for (;;) {
        const ssize_t sent = sendmsg(STDOUT_FILENO, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(data.iov_len)) {
            return true;
        }
        if (!(sent < 0 && errno == EINTR)) {
            return false;
        }
    }
}

// Samples of the commonest types, constant and ours, extracted once before
// the worker serves: what each job would otherwise set up again for itself
// (character set converters, locale data, the PDF library's fonts) is then
// set up once, in the memory every job starts from. No attachment is read,
// and nothing is written where the jobs' folders are: the samples live in
// memory, read through their /proc/self/fd path.
void warmUp(const Dispatch &dispatch, const ContainerWalk::Limits &limits, OcrEngine *ocr)
{
    // The language models load on the first page: once here, not in every job's process.
    if (ocr) {
        const unsigned char blank[16 * 16] = {};
        ocr->recognizeGrey(blank, 16, 16, 16, OcrEngine::renderDpi());
    }
    const QByteArray samples[] = {
        QByteArrayLiteral("Les \xc3\xa9l\xc3\xa8ves \xc3\xa9tudient la for\xc3\xaat en \xc3\xa9t\xc3\xa9.\n"),
        QByteArrayLiteral("Les \xe9l\xe8ves \xe9tudient la for\xeat en \xe9t\xe9.\n"),
        QByteArrayLiteral("<html><head><meta charset=\"windows-1252\"><title>t</title></head><body><p>\xe9t\xe9</p></body></html>\n"),
        // No cross-reference table: the PDF library rebuilds it, as it does for many a mailed PDF.
        QByteArrayLiteral("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                          "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 50]/Contents 4 0 R"
                          "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n4 0 obj<</Length 37>>stream\n"
                          "BT /F1 12 Tf 10 20 Td (Warm up) Tj ET\nendstream endobj\n"
                          "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"),
    };
    ContainerWalk::Settings walk;
    walk.host = &dispatch;
    walk.limits = limits;
    for (const QByteArray &content : samples) {
        const int descriptor = memfd_create("quorlex-warm-up", MFD_CLOEXEC);
        if (descriptor < 0) {
            return;
        }
        if (FdIo::writeFully(descriptor, content.constData(), size_t(content.size()))) {
            const QString path = QStringLiteral("/proc/self/fd/%1").arg(descriptor);
            for (const QLocale &locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::French, QLocale::France)}) {
                extractLocally(walk, path, true, {}, locale);
            }
        }
        close(descriptor);
    }
}

// What every job's process is given by the worker, loaded and read once.
struct Serving {
    const Dispatch &dispatch;
    const ContainerWalk::Limits &limits;
    const QStringList &readable;
    int textCap;
#ifdef QUORLEX_WORKER_HOOKS
    const WorkerHooks &hooks;
#endif
    OcrEngine *ocr;
};

// A job's process forked ahead of its job, the pipe that hands it the job,
// and the one on which it says that it has answered.
struct Waiting {
    pid_t pid = -1;
    int requests = -1;
    int answered = -1;
    /// The reading end of the job's own answer channel, handed to the service with JobStarted.
    int answers = -1;
};

// The byte a job's process writes once its answer is out.
constexpr char answeredByte = 'A';

// The job's process: forked ahead, it waits for its one job on its own
// pipe, then adds its own confinement, extracts, answers and ends.
[[noreturn]] void runJob(const Serving &serving, int requests, int answered, int answers)
{
    // Its own process group, which the time limit kills whole.
    setpgid(0, 0);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onJobTerminate;
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    cleanUpArmed = 0;
    // SIGKILL, which no handler the job installs can turn away; the filter keeps it from being changed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != zygote) {
        _exit(Orphaned);
    }
    // The answers go out on the standard output, a pipe of this job alone
    // whose other end the service holds: nothing this job does to it (its
    // flags, its size) reaches another job's answer. The job comes in on the
    // standard input; the service's requests and the worker's reports stay
    // out of reach. The worker's own descriptors are pointed at /dev/null,
    // not closed: Qt may still write to its own, and must not find a file
    // of the job under the same number.
    // The pipe that tells the worker the answer is out goes just above the worker's own descriptors.
    const int answeredDescriptor = highestOwnDescriptor + 1;
    if (dup2(answers, STDOUT_FILENO) < 0 || dup2(requests, STDIN_FILENO) < 0 || dup2(answered, answeredDescriptor) < 0) {
        _exit(ExtractorChannel::exitUnconfined);
    }
    for (int descriptor = STDERR_FILENO + 1; descriptor <= highestOwnDescriptor; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 && dup2(STDERR_FILENO, descriptor) < 0) {
            _exit(ExtractorChannel::exitUnconfined);
        }
    }
    if (close_range(unsigned(answeredDescriptor) + 1, ~0U, 0) != 0) {
        _exit(ExtractorChannel::exitUnconfined);
    }
    std::set_new_handler(reportMemoryExhausted);
    // Built while no job is known, put in place before anything of the job is read.
    const bool prepared = WorkerSandbox::prepareJobStage(serving.readable)
        && WorkerSandbox::limitJob(jobTaskAllowance, rlim_t(serving.limits.maxExpandedBytes));

    // The job, as the worker read it from the service; none means no job ever.
    char prefix[4];
    if (!FdIo::readFully(STDIN_FILENO, prefix, sizeof prefix)) {
        _exit(Done);
    }
    const std::optional<quint32> length = ExtractorChannel::payloadLength(prefix);
    if (!length) {
        _exit(BrokenRequest);
    }
    QByteArray payload(qsizetype(*length), Qt::Uninitialized);
    if (!FdIo::readFully(STDIN_FILENO, payload.data(), size_t(payload.size()))) {
        _exit(BrokenRequest);
    }
    std::optional<ExtractorChannel::Request> request = ExtractorChannel::readRequest(payload);
    if (!request) {
        _exit(BrokenRequest);
    }
    if (dup2(STDERR_FILENO, STDIN_FILENO) < 0 || !prepared) {
        _exit(ExtractorChannel::exitUnconfined);
    }
    // Run as root, the job becomes an account of no rights. The folders
    // above its own need not let that account through: the job reaches its
    // folder through a descriptor of it, left open for the tools a plugin
    // runs, and its file beside that.
    if (WorkerSandbox::jobsLeaveRoot()) {
        const QString inFolder = QDir(request->temporaryDirectory).relativeFilePath(request->path);
        const int folder = open(QFile::encodeName(request->temporaryDirectory).constData(), O_RDONLY | O_DIRECTORY);
        if (folder < 0 || request->temporaryDirectory.isEmpty() || inFolder.startsWith(QLatin1String("../"))
            || QDir::isAbsolutePath(inFolder)
            || !WorkerSandbox::leaveRoot(folder, QFile::encodeName(inFolder).constData())) {
            _exit(ExtractorChannel::exitUnconfined);
        }
        request->temporaryDirectory = QStringLiteral("/proc/self/fd/%1").arg(folder);
        request->path = request->temporaryDirectory + QLatin1Char('/') + inFolder;
    }
    if (!WorkerSandbox::enterJobStage(request->temporaryDirectory)) {
        _exit(ExtractorChannel::exitUnconfined);
    }

    ExtractingResult result;
    // Outside the handler below, which writes what it holds.
    std::optional<JobStream> stream;
    try {
        std::optional<ExtractingResult> replaced;
#ifdef QUORLEX_WORKER_HOOKS
        if (serving.hooks.replaceJob) {
            replaced = serving.hooks.replaceJob(request->path);
        }
#endif
        if (replaced) {
            result = std::move(*replaced);
        } else if (!readable(request->path)) {
            // The service's temporary folder is not the one the worker
            // was confined to: the machine's fault, never the attachment's.
            result.error = StoredNotices::unreadableFile(request->path);
            result.transient = true;
        } else {
            const QLocale dateLocale =
                request->dateLocale.isEmpty() ? QLocale(QLocale::English, QLocale::UnitedStates) : QLocale(request->dateLocale);
            // What is read goes to the service as it is read: a limit that ends the job keeps it.
            stream.emplace(STDOUT_FILENO, serving.textCap, request->metadata, dateLocale);
            activeStream = &*stream;
            catchJobFaults();
            // Members of containers go into the job's private folder.
            // The walk's text stops growing at the cap that capText() applies below.
            ContainerWalk::Settings walk;
            walk.host = &serving.dispatch;
            walk.limits = serving.limits;
            walk.jobFolder = request->temporaryDirectory;
            walk.ocr = serving.ocr;
            walk.maxTextMB = serving.textCap;
            walk.stream = &*stream;
#ifdef QUORLEX_WORKER_HOOKS
            walk.memberTypeDetected = serving.hooks.memberTypeDetected;
#endif
            // Told at once, so that a crash in a plugin can still name the type.
            result = extractLocally(walk, request->path, request->metadata,
                                    [&](const QString &mimeType) {
                                        const QByteArray detected = ExtractorChannel::typeDetectedFrame(mimeType);
                                        FdIo::writeFully(STDOUT_FILENO, detected.constData(), size_t(detected.size()));
#ifdef QUORLEX_WORKER_HOOKS
                                        if (serving.hooks.typeDetected) {
                                            serving.hooks.typeDetected(request->path);
                                        }
#endif
                                    },
                                    dateLocale);
            // The whole answer follows, and replaces what was handed over.
            activeStream = nullptr;
            stream->close();
        }
        capText(result, serving.textCap);
        result.error.truncate(ExtractorChannel::maximumErrorLength);
    } catch (const std::bad_alloc &) {
        // Qt reports a failed allocation by throwing, without the new handler.
        reportMemoryExhausted();
    }
    const QByteArray reply = ExtractorChannel::resultFrame(result);
    if (FdIo::writeFully(STDOUT_FILENO, reply.constData(), size_t(reply.size()))
        && FdIo::writeFully(answeredDescriptor, &answeredByte, 1)) {
        // The worker kills this process once it has read that: waiting for
        // that, rather than ending now, leaves the processor to the worker
        // and the service, and the cost of ending to after the answer is taken.
        const timespec grace{1, 0};
        nanosleep(&grace, nullptr);
    }
    _exit(Done);
}

// Forks the process of the next job before there is one: the fork and the
// building of its confinement are then done while the service stores the
// last answer and writes the next file, off the path of the attachment.
bool forkWaiting(const Serving &serving, Waiting &next)
{
    int requests[2] = {-1, -1};
    int answered[2] = {-1, -1};
    int answers[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int descriptor : {requests[0], requests[1], answered[0], answered[1], answers[0], answers[1]}) {
            if (descriptor >= 0) {
                close(descriptor);
            }
        }
    };
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(answered, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
        closeAll();
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        closeAll();
        return false;
    }
    if (pid == 0) {
        runJob(serving, requests[0], answered[1], answers[1]);
    }
    close(requests[0]);
    close(answered[1]);
    close(answers[1]);
    // Set on both sides, so that the group stands before either goes on.
    setpgid(pid, pid);
    next = {pid, requests[1], answered[0], answers[0]};
    return true;
}

// A waiting process that will have no job: it goes, and is reaped.
void dismissWaiting(Waiting &next)
{
    if (next.pid <= 0) {
        return;
    }
    close(next.requests);
    close(next.answered);
    close(next.answers);
    endJobGroup(next.pid);
    next = {};
}

// Hands the job in @p frame to the waiting process, which then leaves
// @p next; false when it has died meanwhile.
bool handJob(Waiting &next, const QByteArray &frame)
{
    const bool handed = FdIo::writeFully(next.requests, frame.constData(), size_t(frame.size()));
    close(next.requests);
    next.requests = -1;
    return handed;
}

// The wait status of the job's process, once it has ended. Once it says it
// has answered, the service is told, and the job's process group is killed:
// a process that answered has nothing left to do. An input that ends or
// speaks before that means a service that is gone or stopping: the job goes
// first, and @p inputEnded says so. After the answer (@p told), the input
// may already hold the next request, and @p onAnswered runs while the
// job's processes end.
int awaitJob(pid_t pid, int answered, bool &inputEnded, bool &told, const std::function<void()> &onAnswered)
{
    const int handle = int(syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0) {
        for (;;) {
            pollfd watched[3] = {{handle, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {answered, POLLIN, 0}};
            const int ready = poll(watched, told ? 1 : 3, -1);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (ready > 0 && watched[0].revents != 0) {
                break;
            }
            if (!told && (orphaned || (ready > 0 && watched[1].revents != 0))) {
                inputEnded = true;
                kill(-pid, SIGKILL);
                break;
            }
            if (!told && ready > 0 && watched[2].revents != 0) {
                char byte = 0;
                const ssize_t count = read(answered, &byte, 1);
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                if (count == 1 && byte == answeredByte) {
                    told = true;
                    kill(-pid, SIGKILL);
                    inputEnded = !sendControl(ExtractorChannel::ControlKind::JobAnswered, qint32(pid));
                    onAnswered();
                } else {
                    // Closed without a word: only the end is awaited now, and the input still watched.
                    answered = -1;
                }
            }
        }
        close(handle);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// --list-extractors: what the registry would choose from, one plugin a line
// ("own" or "kf6", its name, its types joined by ';'), for the service,
// which loads no plugin itself. Nothing of an attachment is read.
int listExtractors(int argc, char **argv, const WorkerSettings &settings)
{
    QCoreApplication application(argc, argv);
    const ExtractorRegistry registry(ownPluginFolder(), settings.ocr.isOn());
    QByteArray listing;
    for (const ExtractorRegistry::Listed &listed : registry.listing()) {
        QString name = listed.name;
        name.remove(QLatin1Char('\t')).remove(QLatin1Char('\n'));
        listing += (listed.own ? QByteArrayLiteral("own\t") : QByteArrayLiteral("kf6\t")) + name.toUtf8() + '\t'
            + listed.types.join(QLatin1Char(';')).toUtf8() + '\n';
    }
    return FdIo::writeFully(STDOUT_FILENO, listing.constData(), size_t(listing.size())) ? 0 : 1;
}

} // namespace

#ifdef QUORLEX_WORKER_HOOKS
int runExtractionWorker(int argc, char **argv, const WorkerHooks &hooks)
#else
int runExtractionWorker(int argc, char **argv)
#endif
{
    // What the service says, read here once.
    const WorkerSettings settings = WorkerSettings::fromEnvironment();
    if (argc > 1 && qstrcmp(argv[1], "--list-extractors") == 0) {
        return listExtractors(argc, argv, settings);
    }
    // The service says who it is: by the time we ask, an orphan's parent is another process.
    service = settings.servicePid > 0 ? pid_t(settings.servicePid) : getppid();
    installSignalHandling();

    const QByteArray outOfMemory = ExtractorChannel::outOfMemoryFrame();
    static_assert(sizeof memoryFrame >= 5);
    memoryFrameSize = size_t(outOfMemory.size());
    std::memcpy(memoryFrame, outOfMemory.constData(), memoryFrameSize);
    std::set_new_handler(workerMemoryExhausted);

    if (!WorkerSandbox::enterFirstStage()) {
        return ExtractorChannel::exitUnconfined;
    }
    // Helpers a job's process started and left behind come back to us, and go with their job.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    QCoreApplication application(argc, argv);
    // OCR as the service set it; one engine for every attachment, since its models load only once.
    const std::unique_ptr<OcrEngine> ocr(settings.ocr.isOn() ? new OcrEngine(settings.ocr) : nullptr);
    const ExtractorRegistry registry(ownPluginFolder(), settings.ocr.isOn());
    const ContainerWalk::Limits &limits = settings.limits;
    const Dispatch dispatch(registry);
    warmUp(dispatch, limits, ocr.get());
    const QStringList readable = readableFolders();
    if (!WorkerSandbox::chooseJobAccount() || !WorkerSandbox::enterSecondStage(readable, QDir::tempPath())
        || !WorkerSandbox::prepareJobTemplate()) {
        return ExtractorChannel::exitUnconfined;
    }
    zygote = getpid();
    highestOwnDescriptor = highestDescriptor();
#ifdef QUORLEX_WORKER_HOOKS
    const Serving serving{dispatch, limits, readable, settings.maxTextMB, hooks, ocr.get()};
#else
    const Serving serving{dispatch, limits, readable, settings.maxTextMB, ocr.get()};
#endif
    // How far the confinement goes, for the service to tell the operator. A
    // service gone meanwhile may have left a request and its file: read below.
    sendControl(ExtractorChannel::ControlKind::Confined, WorkerSandbox::confinedLandlockVersion());
    // Fewer pages to copy at each fork, and to free at each job's end.
    malloc_trim(0);
    Waiting next;
    forkWaiting(serving, next);
    const auto dismiss = qScopeGuard([&] { dismissWaiting(next); });

    for (;;) {
        char prefix[4];
        if (!FdIo::readFully(STDIN_FILENO, prefix, sizeof prefix)) {
            return Done;
        }
        const std::optional<quint32> length = ExtractorChannel::payloadLength(prefix);
        if (!length) {
            return BrokenRequest;
        }
        QByteArray frame(qsizetype(sizeof prefix) + qsizetype(*length), Qt::Uninitialized);
        std::memcpy(frame.data(), prefix, sizeof prefix);
        if (!FdIo::readFully(STDIN_FILENO, frame.data() + sizeof prefix, size_t(*length))) {
            return BrokenRequest;
        }
        const std::optional<ExtractorChannel::Request> request =
            ExtractorChannel::readRequest(QByteArray::fromRawData(frame.constData() + sizeof prefix, qsizetype(*length)));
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
        // A waiting process that died (killed from outside) serves nobody: another is forked now.
        for (int attempt = 0;; ++attempt) {
            if (next.pid <= 0 && !forkWaiting(serving, next)) {
                return CannotFork;
            }
            jobProcess = next.pid;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (handJob(next, frame) || attempt > 0) {
                break;
            }
            jobProcess = -1;
            dismissWaiting(next);
            if (orphaned) {
                removeJobFiles();
                return Orphaned;
            }
        }
        const pid_t pid = std::exchange(next.pid, -1);
        const int answered = std::exchange(next.answered, -1);
        const int answers = std::exchange(next.answers, -1);
        bool inputEnded = !sendJobStarted(pid, answers);
        close(answers);
        bool told = false;
        // The next job's process is forked while this one's end and the service's storing of its answer go on.
        const int status = inputEnded ? -1 : awaitJob(pid, answered, inputEnded, told, [&] { forkWaiting(serving, next); });
        close(answered);
        endJobGroup(pid);
        jobProcess = -1;
        inJob = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // A dying service closes its pipes before its children are handed
        // to another parent: an ended input is a service gone as much as an orphaning.
        if (orphaned || inputEnded || getppid() != service
            || !sendControl(ExtractorChannel::ControlKind::JobEnded, status)) {
            removeJobFiles();
            return Orphaned;
        }
        if (told) {
            removeLeftovers();
        }
        // The next job's process, while the service stores this answer.
        if (next.pid <= 0) {
            forkWaiting(serving, next);
        }
    }
}
