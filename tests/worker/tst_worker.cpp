// SPDX-License-Identifier: GPL-3.0-or-later
//
// TextExtractor against a worker that crashes, hangs, exhausts its memory or
// answers nonsense (a test build of the worker, triggered by the content of
// the file), and a look at the process the worker is started as.

#include "TestFiles.h"
#include "ConsoleCapture.h"
#include "ProcStat.h"
#include "StoredText.h"
#include "TextExtractor.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
const QString serviceName = u"quorlex.$$$"_s;
// The limit under test, set only around a job of a worker already running.
constexpr int timeoutSeconds = 2;
// Every other job's: far above what loading the plugins takes on a loaded machine.
constexpr int wideTimeoutSeconds = 120;
constexpr qint64 memoryBytes = qint64(256) * 1024 * 1024;
// Far above the time limit, far below what a missing limit would take.
constexpr qint64 slackMs = 10000;

QByteArray fixture(const QString &name)
{
    return testFile(QStringLiteral(QUORLEX_EXTRACTOR_DATA "/") + name);
}

QByteArray fault(const char *kind)
{
    return QByteArray("QUORLEX-FAULT:") + kind + "\nThe rest of the file is plain text.\n";
}

// Processes whose parent is this one, zombies included.
QList<pid_t> childProcesses()
{
    QList<pid_t> result;
    const pid_t self = getpid();
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid) {
            continue;
        }
        // After the name: state, parent...
        const QList<QByteArray> fields = procStatFields(pid);
        if (fields.size() > 1 && fields.at(1).toInt() == self) {
            result << pid;
        }
    }
    return result;
}

// The state letter of process @p pid ('Z' for a zombie: dead, not yet reaped); 0 when it is gone.
char processState(pid_t pid)
{
    const QList<QByteArray> fields = procStatFields(pid);
    return fields.isEmpty() || fields.first().isEmpty() ? char(0) : fields.first().at(0);
}

// The first file named @p name under @p folder, or an empty text.
QString findFile(const QString &folder, const QString &name)
{
    QDirIterator it(folder, {name}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

QStringList matching(const QString &text, const QString &selection)
{
    const QRegularExpression selector(selection);
    QStringList result;
    for (const QString &line : text.split(u'\n')) {
        if (selector.match(line).hasMatch()) {
            result << line;
        }
    }
    return result;
}
} // namespace

class TestWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void faults_data();
    void faults();
    void workerKilledBetweenFiles();
    void signalDuringFile_data();
    void signalDuringFile();
    void startFailure_data();
    void startFailure();
    void workerProcess_data();
    void workerProcess();
    void newMemoryCapRestartsWorker();
    void replacedAfterUnaskedBytes();
    void landlock_data();
    void landlock();
    void unconfined_data();
    void unconfined();
    void textCap();
    void handedOver_data();
    void handedOver();
    void handedOverChecked_data();
    void handedOverChecked();
    void limits_data();
    void limits();

private:
    QString describe(TextExtractor &extractor);

    QTemporaryDir m_root;
    QString m_tmp;
    std::unique_ptr<TextExtractor> m_extractor;
};

void TestWorker::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_tmp = m_root.filePath(u"tmp"_s);
    QVERIFY(QDir().mkpath(m_tmp));
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_FAULT_WORKER);
    QVERIFY2(childProcesses().isEmpty(), "the test starts with child processes");
}

void TestWorker::init()
{
    qputenv("TMPDIR", QFile::encodeName(m_tmp));
    m_extractor = std::make_unique<TextExtractor>();
    m_extractor->setLimits(wideTimeoutSeconds, memoryBytes);
}

void TestWorker::cleanup()
{
    // The worker goes with its extractor, and no file outlives a call.
    m_extractor.reset();
    const QList<pid_t> left = childProcesses();
    for (pid_t pid : left) {
        ::kill(pid, SIGKILL);
    }
    const QStringList inTmp = QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QDir(m_tmp).removeRecursively();
    QDir().mkpath(m_tmp);
    QVERIFY2(left.isEmpty(), "a worker outlived its extractor");
    QVERIFY2(inTmp.isEmpty(), qPrintable(inTmp.join(u' ')));
}

void TestWorker::cleanupTestCase()
{
    QVERIFY(childProcesses().isEmpty());
}

QString TestWorker::describe(TextExtractor &extractor)
{
    const ExtractingResult result = extractor.extractFromBuffer(fault("describe"), serviceName, true);
    if (!result.success) {
        qWarning("%s", qPrintable(result.error));
    }
    return result.text;
}

void TestWorker::faults_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");

    // Each is the attachment's doing: stored, never tried again.
    QTest::addRow("segmentation fault") << fault("segv") << u"Arrêt brutal de l'extracteur : signal 11 (SIGSEGV)"_s;
    QTest::addRow("endless loop") << fault("loop") << u"Temps d'extraction dépassé : 2 s"_s;
    QTest::addRow("unbounded allocation") << fault("alloc") << u"Mémoire de l'extracteur épuisée : limite de 256 Mio"_s;
    QTest::addRow("oversized reply") << fault("garbage") << u"Arrêt brutal de l'extracteur : réponse illisible"_s;
    QTest::addRow("exit in the middle") << fault("exit") << u"Arrêt brutal de l'extracteur : code de sortie 42"_s;
}

void TestWorker::faults()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);

    const ExtractingResult warmUp = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, false);
    QVERIFY2(warmUp.success, qPrintable(warmUp.error));
    const QList<pid_t> first = childProcesses();
    QCOMPARE(first.size(), 1);

    ConsoleCapture console;
    m_extractor->setLimits(timeoutSeconds, memoryBytes);
    QElapsedTimer timer;
    timer.start();
    const ExtractingResult failed = m_extractor->extractFromBuffer(content, serviceName, true);
    const qint64 elapsed = timer.elapsed();
    m_extractor->setLimits(wideTimeoutSeconds, memoryBytes);
    QCOMPARE(failed.success, false);
    QCOMPARE(failed.error, error);
    QCOMPARE(failed.transient, false);
    // The type was detected before the plugin failed, and is kept.
    QCOMPARE(failed.mimeType, u"text/plain"_s);
    QCOMPARE(failed.text, QString());
    QCOMPARE(failed.properties, (QList<std::pair<QString, QString>>{}));
    QVERIFY2(elapsed < timeoutSeconds * 1000 + slackMs, qPrintable(QString::number(elapsed)));
    // Dead and reaped: not even a zombie is left.
    QCOMPARE(childProcesses(), QList<pid_t>{});
    QCOMPARE(QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});

    // The next file is served as usual, by a fresh worker.
    const ExtractingResult next = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, true);
    QVERIFY2(next.success, qPrintable(next.error));
    QVERIFY(next.text.contains(u"Les élèves étudient la forêt en été."_s));
    const QList<pid_t> second = childProcesses();
    QCOMPARE(second.size(), 1);
    QVERIFY(second.first() != first.first());

    // The worker's standard error never reaches ours.
    QVERIFY2(!console.err().contains(u"QUORLEX-FAULT"_s), qPrintable(console.err()));
    QCOMPARE(console.out(), QString());
}

void TestWorker::workerKilledBetweenFiles()
{
    QVERIFY(m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, false).success);
    const QList<pid_t> first = childProcesses();
    QCOMPARE(first.size(), 1);
    ::kill(first.first(), SIGKILL);
    // Dead, not yet reaped: the extractor finds out at the next file.
    QVERIFY(QTest::qWaitFor([pid = first.first()] { return processState(pid) == 'Z'; }, 60000));

    const ExtractingResult result = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QVERIFY(result.text.contains(u"forêt"_s));
    QCOMPARE(childProcesses().size(), 1);
}

void TestWorker::signalDuringFile_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("error");

    // Ctrl+C and a hang-up reach the whole process group, a service manager's
    // stop the whole control group: the file in hand must not fail for that.
    QTest::addRow("SIGINT") << SIGINT << QString();
    QTest::addRow("SIGHUP") << SIGHUP << QString();
    QTest::addRow("SIGTERM") << SIGTERM << QString();
    // Not the attachment's doing (an operator, the kernel's out-of-memory killer): worth another try.
    QTest::addRow("SIGKILL") << SIGKILL << u"Arrêt brutal de l'extracteur : signal 9 (SIGKILL)"_s;
}

void TestWorker::signalDuringFile()
{
    QFETCH(int, number);
    QFETCH(QString, error);

    QVERIFY(m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, false).success);
    const QList<pid_t> workers = childProcesses();
    QCOMPARE(workers.size(), 1);
    // Sent once the worker is inside the job, which then goes on.
    std::thread sender([pid = workers.first(), number, tmp = m_tmp] {
        QString marker;
        while ((marker = findFile(tmp, u"in-job"_s)).isEmpty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, number);
        QFile::remove(marker);
    });
    const auto join = qScopeGuard([&] { sender.join(); });

    const ExtractingResult result = m_extractor->extractFromBuffer(fault("handshake"), serviceName, true);
    if (error.isEmpty()) {
        QVERIFY2(result.success, qPrintable(result.error));
        QVERIFY(result.text.contains(u"The rest of the file is plain text."_s));
        QCOMPARE(childProcesses(), workers);
    } else {
        QCOMPARE(result.success, false);
        QCOMPARE(result.error, error);
        QCOMPARE(result.transient, true);
        QCOMPARE(childProcesses(), QList<pid_t>{});
    }
}

void TestWorker::startFailure_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("reason");

    QTest::addRow("missing program") << m_root.filePath(u"no-such-worker"_s) << u"No such file or directory"_s;
    // Without an execute bit even root may not run a file.
    QTest::addRow("not executable") << QStringLiteral(QUORLEX_EXTRACTOR_DATA "/utf8.txt") << u"Permission denied"_s;
    QTest::addRow("directory") << QStringLiteral(QUORLEX_EXTRACTOR_DATA) << u"Permission denied"_s;
}

void TestWorker::startFailure()
{
    QFETCH(QString, program);
    QFETCH(QString, reason);

    qputenv("QUORLEX_EXTRACTOR", QFile::encodeName(program));
    const auto restore = qScopeGuard([] { qputenv("QUORLEX_EXTRACTOR", QUORLEX_FAULT_WORKER); });
    const ExtractingResult result = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, true);
    QCOMPARE(result.success, false);
    QCOMPARE(result.error, u"Démarrage de l'extracteur impossible : %1 : %2"_s.arg(program, reason));
    QCOMPARE(result.mimeType, QString());
    QCOMPARE(result.text, QString());
    QCOMPARE(childProcesses(), QList<pid_t>{});

    // Repaired, the same extractor starts its worker on the next file.
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_FAULT_WORKER);
    const ExtractingResult next = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, true);
    QVERIFY2(next.success, qPrintable(next.error));
}

void TestWorker::workerProcess_data()
{
    QTest::addColumn<QString>("selection");
    QTest::addColumn<QStringList>("patterns");

    // Each row: the lines of the worker's self-description that the selection
    // matches, one pattern per line expected.
    QTest::addRow("no secret passed on") << u"^env QUORLEX_KEY_FILE="_s << QStringList{};
    QTest::addRow("no unlisted variable passed on") << u"^env QUORLEX_UNRELATED="_s << QStringList{};
    QTest::addRow("locale passed on") << u"^env LC_ALL="_s << QStringList{u"env LC_ALL=C\\.UTF-8"_s};
    QTest::addRow("temporary folder passed on") << u"^env TMPDIR="_s << QStringList{u"env TMPDIR=/.*/tmp"_s};
    QTest::addRow("plugin path passed on") << u"^env QT_PLUGIN_PATH="_s << QStringList{u"env QT_PLUGIN_PATH=/plugins"_s};
    // The service blocks its stop and reload signals; the worker must not inherit that.
    QTest::addRow("no signal blocked") << u"^blocked "_s << QStringList{};
    QTest::addRow("address space capped") << u"^memory "_s << QStringList{u"memory 268435456"_s};
    // SIGKILL, which no handler of a taken-over job can turn away.
    QTest::addRow("ends with its service") << u"^deathsignal "_s << QStringList{u"deathsignal 9"_s};
    // The job's process: its answer pipe, and /dev/null for the rest; the
    // worker's requests and reports are out of its reach.
    QTest::addRow("the answer pipe and /dev/null")
        << u"^fd [012] "_s << QStringList{u"fd 0 /dev/null"_s, u"fd 1 pipe:\\[\\d+\\]"_s, u"fd 2 /dev/null"_s};
    QTest::addRow("no descriptor of ours") << u"^fd \\d+ .*/descriptor-of-the-service$"_s << QStringList{};
    QTest::addRow("no IPv4") << u"^socket inet "_s << QStringList{u"socket inet EACCES"_s};
    QTest::addRow("no IPv6") << u"^socket inet6 "_s << QStringList{u"socket inet6 EACCES"_s};
    QTest::addRow("no netlink") << u"^socket netlink "_s << QStringList{u"socket netlink EACCES"_s};
    // Once the plugins are loaded, not even a local socket: none of them needs one.
    QTest::addRow("no local socket") << u"^socket unix "_s << QStringList{u"socket unix EACCES"_s};
    // io_uring would open sockets and files where the filter does not look.
    QTest::addRow("no io_uring") << u"^io_uring_setup "_s << QStringList{u"io_uring_setup EPERM"_s};
    QTest::addRow("no reading another process") << u"^process_vm_readv "_s << QStringList{u"process_vm_readv EPERM"_s};
    QTest::addRow("no ptrace") << u"^ptrace "_s << QStringList{u"ptrace EPERM"_s};
    QTest::addRow("no core file") << u"^core "_s << QStringList{u"core 0"_s};
    // The worker's two stages, and the job's own last filter.
    QTest::addRow("filtered, in three stages")
        << u"^Seccomp"_s << QStringList{u"Seccomp: 2"_s, u"Seccomp_filters: 3"_s};
}

void TestWorker::workerProcess()
{
    QFETCH(QString, selection);
    QFETCH(QStringList, patterns);

    // What a running service has that its worker must not get.
    qputenv("QUORLEX_KEY_FILE", "/var/lib/quorlex/quorlex.key");
    qputenv("QUORLEX_UNRELATED", "1");
    qputenv("QT_PLUGIN_PATH", "/plugins");
    // Opened without O_CLOEXEC, as a library might.
    const int open = ::open(QFile::encodeName(m_root.filePath(u"descriptor-of-the-service"_s)).constData(),
                            O_RDWR | O_CREAT, 0600);
    sigset_t stopAndReload;
    sigemptyset(&stopAndReload);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stopAndReload, number);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopAndReload, &previous);
    const auto restore = qScopeGuard([&] {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(open);
        QFile::remove(m_root.filePath(u"descriptor-of-the-service"_s));
        qunsetenv("QUORLEX_KEY_FILE");
        qunsetenv("QUORLEX_UNRELATED");
        qunsetenv("QT_PLUGIN_PATH");
    });
    QVERIFY(open >= 0);

    const QString description = describe(*m_extractor);
    QVERIFY(!description.isEmpty());
    const QStringList lines = matching(description, selection);
    QVERIFY2(lines.size() == patterns.size(), qPrintable(lines.join(u" | ")));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(patterns.at(i)));
        QVERIFY2(pattern.match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
    }
}

void TestWorker::newMemoryCapRestartsWorker()
{
    QCOMPARE(matching(describe(*m_extractor), u"^memory "_s), QStringList{u"memory 268435456"_s});
    m_extractor->setLimits(wideTimeoutSeconds, 2 * memoryBytes);
    QCOMPARE(matching(describe(*m_extractor), u"^memory "_s), QStringList{u"memory 536870912"_s});
    QCOMPARE(childProcesses().size(), 1);
}

void TestWorker::replacedAfterUnaskedBytes()
{
    // The job's thread would speak once the job's file is gone, after the
    // answer; it goes with its job's process, which ends before the answer
    // is taken: nothing is said out of turn.
    const ExtractingResult chatty = m_extractor->extractFromBuffer(fault("chatter"), serviceName, true);
    QVERIFY2(chatty.success, qPrintable(chatty.error));
    const QList<pid_t> first = childProcesses();
    QCOMPARE(first.size(), 1);
    QVERIFY(!QFile::exists(QDir(m_tmp).filePath(u"spoken"_s)));

    // What it could have said out of turn must not pass for the next file's answer.
    const ExtractingResult next = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, true);
    QVERIFY2(next.success, qPrintable(next.error));
    QCOMPARE(next.mimeType, u"text/plain"_s);
    QVERIFY(!QFile::exists(QDir(m_tmp).filePath(u"spoken"_s)));
    QCOMPARE(childProcesses(), first);
}

void TestWorker::landlock_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("outcome");

    // Where the service keeps its configuration and key: outside the system's files and the temporary root.
    QTest::addRow("a file beside the temporary root") << m_root.filePath(u"quorlex.json"_s) << u"open EACCES"_s;
    QTest::addRow("the rest of /etc") << u"/etc/passwd"_s << u"open EACCES"_s;
    QTest::addRow("system libraries") << u"/etc/ld.so.cache"_s << u"open allowed"_s;
    // A job reads and writes its own folder only.
    QTest::addRow("another job's file in the temporary root") << m_tmp + u"/left-by-another-job"_s << u"open EACCES"_s;
}

void TestWorker::landlock()
{
    QFETCH(QString, path);
    QFETCH(QString, outcome);

    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version <= 0) {
        QSKIP("this kernel has no Landlock");
    }
    QFile file(path);
    if (!file.exists()) {
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"dbPassword\": \"Csecret\"}\n");
        file.close();
    }
    const auto remove = qScopeGuard([&] {
        if (path.startsWith(m_root.path())) {
            QFile::remove(path);
        }
    });
    // The file stays readable to us, and the worker shares our user.
    QVERIFY(QFileInfo(path).isReadable());
    const ExtractingResult result =
        m_extractor->extractFromBuffer(QByteArray("QUORLEX-FAULT:open:") + QFile::encodeName(path) + "\n", serviceName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.text, outcome);
}

void TestWorker::unconfined_data()
{
    QTest::addColumn<QString>("program");
    QTest::addRow("seccomp refused") << QStringLiteral(QUORLEX_NO_SECCOMP_WORKER);
    QTest::addRow("Landlock refused") << QStringLiteral(QUORLEX_NO_LANDLOCK_WORKER);
}

void TestWorker::unconfined()
{
    QFETCH(QString, program);

    qputenv("QUORLEX_EXTRACTOR", QFile::encodeName(program));
    const auto restore = qScopeGuard([] { qputenv("QUORLEX_EXTRACTOR", QUORLEX_FAULT_WORKER); });
    // The worker refuses before it reads a single file: a fault of the machine, never of the attachment.
    const ExtractingResult result = m_extractor->extractFromBuffer(fault("describe"), serviceName, true);
    QCOMPARE(result.success, false);
    QCOMPARE(result.error,
             u"Confinement de l'extracteur impossible : filtre d'appels système ou Landlock refusé par le système"_s);
    QCOMPARE(result.transient, true);
    QCOMPARE(result.text, QString());
    QCOMPARE(childProcesses(), QList<pid_t>{});
}

void TestWorker::textCap()
{
    m_extractor->setMaxTextMB(1);
    QCOMPARE(m_extractor->maxTextMB(), 1);
    // Two-byte characters with an odd offset: a cut by bytes alone would split one.
    QByteArray content("x");
    const QByteArray line("Les élèves étudient la forêt en été.\n");
    while (content.size() < 1536 * 1024) {
        content += line;
    }
    const ExtractingResult result = m_extractor->extractFromBuffer(content, u"long.txt"_s, false);
    QVERIFY2(result.success, qPrintable(result.error));
    const QString notice = u"[Texte tronqué : limite de 1 Mio atteinte]"_s;
    QVERIFY2(result.text.endsWith(u'\n' + notice), qPrintable(result.text.right(80)));
    const QString kept = result.text.chopped(notice.size() + 1);
    QVERIFY(kept.toUtf8().size() <= 1024 * 1024);
    QVERIFY(kept.toUtf8().size() > 1024 * 1024 - 4);
    QVERIFY(!kept.contains(QChar::ReplacementCharacter));
    QVERIFY(QString::fromUtf8(content).simplified().startsWith(kept.simplified()));

    // Below the cap, nothing is cut.
    m_extractor->setMaxTextMB(2);
    const ExtractingResult whole = m_extractor->extractFromBuffer(content, u"long.txt"_s, false);
    QVERIFY2(whole.success, qPrintable(whole.error));
    QVERIFY(!whole.text.contains(notice));
}

void TestWorker::handedOver_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QString>("error");

    QTest::addRow("time limit") << QByteArray("loop") << u"Temps d'extraction dépassé : 2 s"_s;
    QTest::addRow("memory limit") << QByteArray("alloc") << u"Mémoire de l'extracteur épuisée : limite de 256 Mio"_s;
    QTest::addRow("crash") << QByteArray("segv") << u"Arrêt brutal de l'extracteur : signal 11 (SIGSEGV)"_s;
}

// A message whose attachment ends its job: its header block and body were
// read and handed over first, and are stored before the notice.
void TestWorker::handedOver()
{
    QFETCH(QByteArray, fault);
    QFETCH(QString, error);

    const QByteArray message = "From: Claire Dubois <claire.dubois@example.org>\n"
                               "To: =?utf-8?q?=C3=89lise_Martin?= <elise.martin@example.org>\n"
                               "Subject: =?utf-8?q?Relev=C3=A9_du_verger?=\n"
                               "Date: Mon, 4 Mar 2024 08:30:00 +0000\n"
                               "MIME-Version: 1.0\n"
                               "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
                               "--b\nContent-Type: text/plain; charset=utf-8\n\n"
                               "The orchard holds ninety pear trees.\n"
                               "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"stuck.txt\"\n\n"
                               "QUORLEX-FAULT:" + fault + "\nThe rest of the file is plain text.\n"
                               "--b--\n";
    m_extractor->setLimits(timeoutSeconds, memoryBytes);
    QElapsedTimer timer;
    timer.start();
    const ExtractingResult failed = m_extractor->extractFromBuffer(message, u"verger.eml"_s, true);
    const qint64 elapsed = timer.elapsed();
    m_extractor->setLimits(wideTimeoutSeconds, memoryBytes);
    QCOMPARE(failed.success, false);
    QCOMPARE(failed.error, error);
    QVERIFY(failed.partial);
    QVERIFY2(elapsed < timeoutSeconds * 1000 + slackMs, qPrintable(QString::number(elapsed)));

    const QString stored = storedText(failed);
    qsizetype from = 0;
    for (const QString &word : {u"From: Claire Dubois"_s, u"Subject: Relevé du verger"_s, u"The orchard holds ninety pear trees."_s}) {
        const qsizetype at = stored.indexOf(word, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in:\n%2"_s.arg(word, stored)));
        from = at + word.size();
    }
    // The notice is the last line, after what was read; the member never came.
    QVERIFY2(stored.endsWith(u'\n' + error), qPrintable(stored));
    QVERIFY2(!stored.contains(u"stuck.txt"_s) && !stored.contains(u"plain text"_s), qPrintable(stored));
    QCOMPARE(QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void TestWorker::handedOverChecked_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::addRow("a piece that is no UTF-8") << fault("bad-piece");
    QTest::addRow("pieces past the cap") << fault("many-pieces");
}

// What a job hands over is checked as an answer is, each piece as it comes:
// the first piece that breaks the rules ends the job, and only what held
// before it is kept.
void TestWorker::handedOverChecked()
{
    QFETCH(QByteArray, content);

    m_extractor->setMaxTextMB(1);
    const ExtractingResult failed = m_extractor->extractFromBuffer(content, serviceName, true);
    QCOMPARE(failed.success, false);
    QCOMPARE(failed.error, u"Arrêt brutal de l'extracteur : réponse illisible"_s);
    const QByteArray stored = storedTextUtf8(ExtractingResult(failed));
    QVERIFY2(stored.startsWith("Words handed over first.\n"), stored.left(200).constData());
    QVERIFY(stored.endsWith("\n" + failed.error.toUtf8()));
    QVERIFY(stored.isValidUtf8());
    QVERIFY2(stored.size() <= 1024 * 1024 + 1 + failed.error.toUtf8().size(), QByteArray::number(stored.size()).constData());
    QCOMPARE(QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void TestWorker::limits_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<int>("expectedTimeout");
    QTest::addColumn<qint64>("expectedMemory");

    const qint64 twoGiB = qint64(2) * 1024 * 1024 * 1024;
    QTest::addRow("as given") << 5 << qint64(1) << 5 << qint64(1);
    // No limit can be switched off by accident: nothing below 1 is taken.
    QTest::addRow("zero") << 0 << qint64(0) << 120 << twoGiB;
    QTest::addRow("negative") << -1 << qint64(-1) << 120 << twoGiB;
}

void TestWorker::limits()
{
    QFETCH(int, timeout);
    QFETCH(qint64, memory);
    QFETCH(int, expectedTimeout);
    QFETCH(qint64, expectedMemory);

    TextExtractor extractor;
    QCOMPARE(extractor.timeoutSeconds(), 120);
    QCOMPARE(extractor.memoryBytes(), qint64(2) * 1024 * 1024 * 1024);
    extractor.setLimits(timeout, memory);
    QCOMPARE(extractor.timeoutSeconds(), expectedTimeout);
    QCOMPARE(extractor.memoryBytes(), expectedMemory);
}

QTEST_GUILESS_MAIN(TestWorker)

#include "tst_worker.moc"
