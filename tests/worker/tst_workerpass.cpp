// SPDX-License-Identifier: GPL-3.0-or-later
//
// The real quorlex binary and a real PostgreSQL server, with attachments that
// crash, hang or exhaust the extractor worker (its test build) among good
// ones: the pass goes on, each part is reported once, and neither a worker
// nor a temporary file survives the service, however it ends.

#include "TestFiles.h"
#include "ConfigFile.h"
#include "JobTotals.h"
#include "MailStore.h"
#include "PassFixture.h"
#include "PgServer.h"
#include "ProcStat.h"
#include "QuorlexRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <csignal>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_reader"_s;
const QString password = u"Worker-Pa55 word"_s;
const QString database = u"mailstore"_s;
const QStringList attachment{u"Content-Disposition: attachment"_s};
const QString extracting = u"Extracting attachment: %1"_s;
const QString failure = u"Failed to extract from file [%1]: void Quorlex::extractText(PgConnection*, long) -> %2"_s;

const QString crashed = u"Arrêt brutal de l'extracteur : signal 11 (SIGSEGV)"_s;
const QString unreadable = u"Arrêt brutal de l'extracteur : réponse illisible"_s;
const QString timedOut = u"Temps d'extraction dépassé : 2 s"_s;
const QString exhausted = u"Mémoire de l'extracteur épuisée : limite de 256 Mio"_s;

QByteArray fixture(const QString &name)
{
    return testFile(QStringLiteral(QUORLEX_EXTRACTOR_DATA "/") + name);
}

// Every running copy of the test worker, wherever it was reparented.
QList<pid_t> workers()
{
    const QString worker = QFileInfo(QStringLiteral(QUORLEX_FAULT_WORKER)).canonicalFilePath();
    QList<pid_t> result;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (isPid && QFileInfo(u"/proc/%1/exe"_s.arg(entry)).symLinkTarget() == worker) {
            result << pid;
        }
    }
    return result;
}

// The CPU time @p pid has used, in seconds; 0 when it cannot be read.
double cpuSeconds(pid_t pid)
{
    const QList<QByteArray> fields = procStatFields(pid);
    if (fields.size() < 13) {
        return 0;
    }
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// What a job could change of another process: its limits, priority,
// scheduling policy, processors and I/O priority; empty once it is gone.
QString processState(qint64 pid)
{
    QFile limits(u"/proc/%1/limits"_s.arg(pid));
    QFile status(u"/proc/%1/status"_s.arg(pid));
    const QList<QByteArray> fields = procStatFields(pid);
    if (!limits.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly) || fields.size() < 39) {
        return QString();
    }
    QStringList state{QString::fromLatin1(limits.readAll())};
    // Fields 19 (nice) and 41 (policy) of the file.
    state << u"nice %1 policy %2"_s.arg(QString::fromLatin1(fields.at(16)), QString::fromLatin1(fields.at(38)));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Cpus_allowed_list")) {
            state << QString::fromLatin1(line);
        }
    }
    state << u"io %1"_s.arg(syscall(SYS_ioprio_get, 1, pid_t(pid)));
    return state.join(u'\n');
}

// The System V objects made by this account or by nobody (the account of
// jobs run as root), by kind and key; other accounts' (the test servers')
// come and go on their own.
QStringList systemVObjects()
{
    const QString owners[] = {QString::number(geteuid()), QString::number(65534)};
    QStringList objects;
    for (const QString &kind : {u"shm"_s, u"sem"_s, u"msg"_s}) {
        QFile file(u"/proc/sysvipc/"_s + kind);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QStringList lines = QString::fromLatin1(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        const QStringList header = lines.value(0).simplified().split(u' ');
        const qsizetype creator = header.indexOf(u"cuid"_s);
        for (qsizetype i = 1; i < lines.size() && creator >= 0; ++i) {
            const QStringList fields = lines.at(i).simplified().split(u' ');
            if (std::find(std::begin(owners), std::end(owners), fields.value(creator)) != std::end(owners)) {
                objects << kind + u' ' + fields.value(0) + u' ' + fields.value(1);
            }
        }
    }
    return objects;
}
} // namespace

class TestWorkerPass : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    QProcessEnvironment environment(const QString &worker = QStringLiteral(QUORLEX_FAULT_WORKER)) const
    {
        return quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp, worker);
    }

    QString writeConfig(bool oneShot, int extractTimeout = 2, int workers = 1)
    {
        QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, oneShot);
        config.insert(u"extractTimeout"_s, extractTimeout);
        config.insert(u"extractMemoryMB"_s, 256);
        config.insert(u"extractWorkers"_s, workers);
        return writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config);
    }

    // The lines of the stored text of @p part that begin with @p start.
    QStringList storedLines(qint64 part, const QString &start) const
    {
        QStringList lines;
        for (const QString &line : m_store->text(part).value_or(QString()).split(u'\n')) {
            if (line.startsWith(start)) {
                lines << line;
            }
        }
        return lines;
    }

    QStringList temporaryEntries() const
    {
        return QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // The first file named @p name in the temporary folder or its subfolders; empty when none.
    QString temporaryFile(const QString &name) const
    {
        QDirIterator it(m_tmp, {name}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    // The files in the temporary folder, in its subfolders too.
    QStringList temporaryFiles() const
    {
        QStringList files;
        QDirIterator it(m_tmp, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << it.next();
        }
        return files;
    }

    // Nothing of the service may stay behind: no worker, no temporary file.
    void checkNothingLeft()
    {
        QVERIFY2(QTest::qWaitFor([] { return workers().isEmpty(); }, 30000), "a worker outlived the service");
        QVERIFY2(QTest::qWaitFor([this] { return temporaryEntries().isEmpty(); }, 30000),
                 qPrintable(temporaryEntries().join(u' ')));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
        QVERIFY2(workers().isEmpty(), "a test worker is already running");
    }

    void init()
    {
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
    }

    void cleanup()
    {
        for (pid_t pid : workers()) {
            ::kill(pid, SIGKILL);
        }
        QDir(m_tmp).removeRecursively();
        QDir().mkpath(m_tmp);
    }

    void hostileAmongGoodFiles()
    {
        struct Part {
            QString name;
            QByteArray content;
            QString stored; // the exact text for a failure, a word for a success
            bool fails;
        };
        const QList<Part> parts{
            {u"first.txt"_s, "the first good attachment\n", u"the first good attachment"_s, false},
            {u"crash.bin"_s, faultAttachment("segv"), crashed, true},
            {u"report.pdf"_s, fixture(u"document.pdf"_s), u"ninety pear trees"_s, false},
            {u"hang.bin"_s, faultAttachment("loop"), timedOut, true},
            {u"greedy.bin"_s, faultAttachment("alloc"), exhausted, true},
            {u"last.txt"_s, "the last good attachment\n", u"the last good attachment"_s, false},
        };
        QList<qint64> ids;
        for (const Part &part : parts) {
            ids << m_store->addPart(part.name, part.content, attachment);
            QVERIFY2(ids.last() > 0, qPrintable(m_store->errorString()));
        }

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);

        QVERIFY2(run.out().contains(u"Number of attachments to process: 6"_s), qPrintable(run.out()));
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const Part &part = parts.at(i);
            QVERIFY2(run.out().contains(extracting.arg(part.name)), qPrintable(part.name));
            const std::optional<QString> text = m_store->text(ids.at(i));
            QVERIFY2(text.has_value(), qPrintable(part.name));
            QVERIFY2(run.errors().count(failure.arg(part.name, part.stored)) == (part.fails ? 1 : 0),
                     qPrintable(part.name + u": "_s + run.errors()));
            if (part.fails) {
                QCOMPARE(*text, part.stored);
            } else {
                QVERIFY2(text->simplified().contains(part.stored), qPrintable(*text));
            }
        }
        QCOMPARE(run.errors().count(u"Failed to extract from file"_s), 3);
        // The plugins' own chatter stays in the worker.
        QVERIFY(!run.out().contains(u"QUORLEX-FAULT"_s));
        QVERIFY(!run.errors().contains(u"QUORLEX-FAULT"_s));
        checkNothingLeft();
    }

    void stoppedDuringHangingFile()
    {
        const qint64 hanging = m_store->addPart(u"hang.bin"_s, faultAttachment("loop"), attachment);
        QVERIFY(hanging > 0);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(false), u"-o"_s, u"0"_s});
        QVERIFY2(run.waitForOut(extracting.arg(u"hang.bin"_s)), qPrintable(run.errors()));
        run.signal(SIGTERM);
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);

        // The stop waits for the pass: the hanging file is cut off by its limit and reported.
        QVERIFY(run.out().trimmed().endsWith(u"Stopping the attachment text extractor"_s));
        QCOMPARE(run.errors().count(failure.arg(u"hang.bin"_s, timedOut)), 1);
        QCOMPARE(m_store->text(hanging), std::optional<QString>(timedOut));
        checkNothingLeft();
    }

    // What a search finds in the store: the words of an HTML page in
    // windows-1252 and of an RTF letter, accents whole, and none of the markup.
    void cleanTextStored_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("markup");

        QTest::addRow("HTML in windows-1252")
            << u"../plugins/html/windows-1252.html"_s << u"newsletter.html"_s
            << QStringList{u"Préface"_s, u"Ce qu’est Debian"_s, u"À propos de ce document"_s}
            << QStringList{u"<p"_s, u"<div"_s, u"&#"_s, u"&nbsp;"_s, u"&amp;"_s};
        QTest::addRow("RTF")
            << u"../plugins/rtf/french.rtf"_s << u"lettre.rtf"_s
            << QStringList{u"Conformément à la tradition UNIX"_s, u"Didacticiels GNU/Linux"_s}
            << QStringList{u"{\\rtf"_s, u"\\par"_s, u"\\'"_s, u"fonttbl"_s};
    }

    void cleanTextStored()
    {
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QStringList, words);
        QFETCH(QStringList, markup);

        const qint64 part = m_store->addPart(name, fixture(file), attachment);
        QVERIFY2(part > 0, qPrintable(m_store->errorString()));
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 60)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(run.errors(), QString());

        const QString stored = m_store->text(part).value_or(QString());
        for (const QString &word : std::as_const(words)) {
            QVERIFY2(stored.contains(word), qPrintable(word + u" missing in:\n"_s + stored.left(2000)));
        }
        for (const QString &code : std::as_const(markup)) {
            QVERIFY2(!stored.contains(code), qPrintable(code + u" left in:\n"_s + stored.left(2000)));
        }
    }

    // A session lost mid-pass: the worker connects again to take the
    // attachment in hand once more. When the server is up and refuses the
    // new session, the worker says so on one line and stops at once: the
    // attachment in hand and the rows it has not taken wait for the next pass.
    void reconnectionFails()
    {
        const qint64 held = m_store->addPart(u"held.txt"_s, faultAttachment("handshake"), attachment);
        const qint64 waiting = m_store->addPart(u"waiting.txt"_s, "waits for the next pass\n", attachment);
        QVERIFY(held > 0 && waiting > 0);
        const auto login = qScopeGuard([this] { m_server.psql(u"ALTER ROLE %1 LOGIN;"_s.arg(role)); });

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600)});
        // The worker is inside the first attachment: the role may log in no
        // more, and its session ends.
        QString marker;
        QVERIFY2(QTest::qWaitFor([&] { return !(marker = temporaryFile(u"in-job"_s)).isEmpty(); }, 120000),
                 qPrintable(run.errors()));
        QVERIFY2(m_server.psql(u"ALTER ROLE %1 NOLOGIN; SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                               "WHERE usename = '%1';"_s.arg(role)),
                 qPrintable(m_server.errorString()));
        QVERIFY(QFile::remove(marker));
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);

        QCOMPARE(run.errors().count(u"Failed to extract from file [held.txt]: "_s), 0);
        QCOMPARE(run.errors().count(u"Error encountered: "_s), 1);
        // Not waited for: a server that turns the login down is not restarting.
        QVERIFY2(!run.errors().contains(u"waiting up to"_s), qPrintable(run.errors()));
        QVERIFY2(run.errors().contains(u"not permitted to log in"_s), qPrintable(run.errors()));
        QVERIFY(!run.out().contains(extracting.arg(u"waiting.txt"_s)));
        QCOMPARE(m_store->text(held), std::optional<QString>());
        QCOMPARE(m_store->text(waiting), std::optional<QString>());

        // The next pass takes both.
        QVERIFY(m_server.psql(u"ALTER ROLE %1 LOGIN;"_s.arg(role)));
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
        const qint64 again = m_store->addPart(u"waiting.txt"_s, "waits for the next pass\n", attachment);
        QuorlexRun next(QStringLiteral(QUORLEX_BINARY), environment());
        next.start({writeConfig(true, 600)});
        QVERIFY(next.finish());
        QCOMPARE(next.exitCode(), 0);
        QCOMPARE(next.errors(), QString());
        QVERIFY(m_store->text(again).value_or(QString()).contains(u"waits for the next pass"_s));
        checkNothingLeft();
    }

    // An extra worker that cannot open its connection says so once; the
    // others take every row.
    void extraWorkerCannotConnect()
    {
        QList<qint64> parts;
        for (int i = 0; i < 3; ++i) {
            parts << m_store->addPart(u"part-%1.txt"_s.arg(i), "taken by the first worker\n", attachment);
            QVERIFY(parts.last() > 0);
        }
        // One session for the role: the pass's first.
        QVERIFY(m_server.psql(u"ALTER ROLE %1 CONNECTION LIMIT 1;"_s.arg(role)));
        const auto unlimited = qScopeGuard([this] { m_server.psql(u"ALTER ROLE %1 CONNECTION LIMIT -1;"_s.arg(role)); });

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, true);
        config.insert(u"extractWorkers"_s, 2);
        config.insert(u"extractTimeout"_s, 600);
        run.start({writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(run.errors().count(u"Error encountered: "_s), 1);
        QVERIFY2(run.errors().contains(u"too many connections for role"_s), qPrintable(run.errors()));
        QCOMPARE(run.errors().count(u"Failed to extract"_s), 0);
        for (const qint64 part : std::as_const(parts)) {
            QVERIFY(m_store->text(part).value_or(QString()).contains(u"taken by the first worker"_s));
        }
        checkNothingLeft();
    }

    // Killed at any moment once the attachment's copy exists: as soon as it
    // shows (the worker may still be starting, or not yet told the file is
    // complete), and once the hanging plugin has run for a while.
    void killedDuringHangingFile_data()
    {
        QTest::addColumn<bool>("pluginRunning");
        QTest::addRow("as soon as the copy exists") << false;
        QTest::addRow("while the plugin runs") << true;
    }

    void killedDuringHangingFile()
    {
        QFETCH(bool, pluginRunning);
        const qint64 hanging = m_store->addPart(u"hang.bin"_s, faultAttachment("loop"), attachment);
        QVERIFY(hanging > 0);

        // A limit the kill comes well before.
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(false, 600), u"-o"_s, u"0"_s});
        QVERIFY2(QTest::qWaitFor([this] { return !temporaryFiles().isEmpty(); }, 120000), qPrintable(run.errors()));
        if (pluginRunning) {
            // More CPU time than loading the plugins takes: the job's process is in the endless loop.
            QVERIFY(QTest::qWaitFor([] {
                const QList<pid_t> running = workers();
                return std::any_of(running.cbegin(), running.cend(), [](pid_t pid) { return cpuSeconds(pid) > 1.0; });
            }, 120000));
        }
        run.signal(SIGKILL);
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);

        // The worker follows the service, and takes the attachment's copy with it.
        checkNothingLeft();
        // Never committed: the part is offered again by the next pass.
        QCOMPARE(m_store->text(hanging), std::optional<QString>());
    }

    // Killed while a container's walk has members written in the job's
    // folder, one inside the other's: the orphaned worker removes the folder
    // whole, members and all.
    void killedWithMembersWritten()
    {
        const qint64 container = m_store->addPart(u"container.zip"_s, faultAttachment("members"), attachment);
        QVERIFY(container > 0);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(false, 600), u"-o"_s, u"0"_s});
        QVERIFY2(QTest::qWaitFor([this] { return !temporaryFile(u"in-job"_s).isEmpty(); }, 120000), qPrintable(run.errors()));
        QVERIFY(!temporaryFile(u"report.zip"_s).isEmpty());
        QVERIFY(!temporaryFile(u"inner.txt"_s).isEmpty());
        run.signal(SIGKILL);
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);

        checkNothingLeft();
        QCOMPARE(m_store->text(container), std::optional<QString>());
    }

    // A job's folder is removed while the job's processes may still be
    // ending, by the service and the worker at once: neither says a word
    // about the other's removal, and nothing stays behind.
    void answeredJobsLeaveTheConsoleQuiet()
    {
        constexpr int parts = 6;
        for (int i = 0; i < parts; ++i) {
            QVERIFY(m_store->addPart(u"scratch-%1.txt"_s.arg(i), faultAttachment("litter"), attachment) > 0);
        }

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(run.errors().trimmed(), QString());
        // The pass's lines, from its ruler on, without their time stamps.
        QStringList pass;
        for (const QString &line : run.out().split(u'\n', Qt::SkipEmptyParts)) {
            const QString message = line.mid(line.indexOf(u"] "_s) + 2);
            if ((!pass.isEmpty() || message == QString(80, u'=')) && !isJobTotalsLine(message)) {
                pass << message;
            }
        }
        QStringList expected{QString(80, u'='), u"Number of attachments to process: %1"_s.arg(parts),
                             u"Stopping the attachment text extractor"_s};
        for (int i = 0; i < parts; ++i) {
            expected << extracting.arg(u"scratch-%1.txt"_s.arg(i));
        }
        pass.sort();
        expected.sort();
        QCOMPARE(pass, expected);
        checkNothingLeft();
    }

    // A job taken over by its attachment keeps nothing for a later one:
    // whichever comes first, neither recalls what the other left.
    void noStateBetweenJobs()
    {
        const qint64 first = m_store->addPart(u"first.bin"_s, faultAttachment("remember"), attachment);
        const qint64 second = m_store->addPart(u"second.bin"_s, faultAttachment("remember"), attachment);
        QVERIFY(first > 0 && second > 0);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(m_store->text(first), std::optional<QString>(u"recalled []"_s));
        QCOMPARE(m_store->text(second), std::optional<QString>(u"recalled []"_s));
        checkNothingLeft();
    }

    // With two lanes, a job looks through the temporary root while the
    // other lane's job runs, its attachment in place: it sees its own
    // folder and nothing else.
    void jobSeesOnlyItsFolder()
    {
        const qint64 held = m_store->addPart(u"held.txt"_s, faultAttachment("handshake"), attachment);
        const qint64 peeking = m_store->addPart(u"peek.txt"_s, faultAttachment("peek"), attachment);
        QVERIFY(held > 0 && peeking > 0);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600, 2)});
        QString inJob;
        QString ready;
        QVERIFY2(QTest::qWaitFor([&] {
                     inJob = temporaryFile(u"in-job"_s);
                     ready = temporaryFile(u"peek-ready"_s);
                     return !inJob.isEmpty() && !ready.isEmpty();
                 }, 120000),
                 qPrintable(run.errors()));
        QVERIFY(QFile::remove(ready));
        QVERIFY2(QTest::qWaitFor([&] { return m_store->text(peeking).has_value(); }, 120000), qPrintable(run.errors()));
        QVERIFY(QFile::remove(inJob));
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);

        QCOMPARE(storedLines(peeking, u"list "_s), QStringList{u"list EACCES"_s});
        QCOMPARE(storedLines(peeking, u"seen "_s), QStringList{});
        QCOMPARE(storedLines(peeking, u"own "_s), QStringList{u"own quorlex.txt"_s});
        QVERIFY(m_store->text(held).value_or(QString()).contains(u"QUORLEX-FAULT:handshake"_s));
        checkNothingLeft();
    }

    // What a taken-over job reaches for: the configuration, the key file, a
    // socket, a signal to its worker or its service. All refused; the job
    // may still signal itself.
    void jobReachesOut()
    {
        const QString configuration = m_dir.filePath(u"quorlex.json"_s);
        const QString key = m_dir.filePath(u"quorlex.key"_s);
        const auto opening = [](const QString &path) { return "QUORLEX-FAULT:open:" + QFile::encodeName(path) + '\n'; };
        const qint64 readsConfiguration = m_store->addPart(u"config.bin"_s, opening(configuration), attachment);
        const qint64 readsKey = m_store->addPart(u"key.bin"_s, opening(key), attachment);
        const qint64 sockets = m_store->addPart(u"sockets.bin"_s, faultAttachment("describe"), attachment);
        const qint64 signalling = m_store->addPart(u"signals.bin"_s, faultAttachment("signals"), attachment);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QVERIFY(QFileInfo(configuration).isReadable() && QFileInfo(key).isReadable());
        QCOMPARE(m_store->text(readsConfiguration), std::optional<QString>(u"open EACCES"_s));
        QCOMPARE(m_store->text(readsKey), std::optional<QString>(u"open EACCES"_s));
        QCOMPARE(storedLines(sockets, u"socket "_s),
                 (QStringList{u"socket inet EACCES"_s, u"socket inet6 EACCES"_s, u"socket unix EACCES"_s,
                              u"socket netlink EACCES"_s}));
        QCOMPARE(storedLines(signalling, u"signal parent "_s), QStringList{u"signal parent EPERM"_s});
        QCOMPARE(storedLines(signalling, u"signal service "_s), QStringList{u"signal service EPERM"_s});
        QCOMPARE(storedLines(signalling, u"signal self "_s), QStringList{u"signal self allowed"_s});
        QCOMPARE(storedLines(signalling, u"thread signal parent "_s), QStringList{u"thread signal parent EPERM"_s});
        QCOMPARE(storedLines(signalling, u"thread signal self "_s), QStringList{u"thread signal self allowed"_s});
        checkNothingLeft();
    }

    // Where the kernel (or a container runtime) offers no Landlock, the
    // worker serves under its filter alone, says so once at start, and a
    // job still signals nobody but itself.
    void withoutLandlock()
    {
        const qint64 good = m_store->addPart(u"good.txt"_s, "served without Landlock\n", attachment);
        const qint64 signalling = m_store->addPart(u"signals.bin"_s, faultAttachment("signals"), attachment);
        QVERIFY(good > 0 && signalling > 0);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment(QStringLiteral(QUORLEX_WITHOUT_LANDLOCK_WORKER)));
        run.start({writeConfig(true, 600)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(run.out().count(u"The extraction worker confines itself without Landlock (not offered by this kernel "
                                 "or its container): its plugins may read and change every file this account can, "
                                 "the configuration and key file included; only the system-call filter holds them"_s),
                 1);
        QVERIFY(m_store->text(good).value_or(QString()).contains(u"served without Landlock"_s));
        QCOMPARE(storedLines(signalling, u"signal parent "_s), QStringList{u"signal parent EPERM"_s});
        QCOMPARE(storedLines(signalling, u"signal service "_s), QStringList{u"signal service EPERM"_s});
        QCOMPARE(storedLines(signalling, u"signal group "_s), QStringList{u"signal group EPERM"_s});
        QCOMPARE(storedLines(signalling, u"signal self "_s), QStringList{u"signal self allowed"_s});
        QCOMPARE(storedLines(signalling, u"thread signal parent "_s), QStringList{u"thread signal parent EPERM"_s});
        QCOMPARE(storedLines(signalling, u"thread signal self "_s), QStringList{u"thread signal self allowed"_s});
        checkNothingLeft();
    }

    // A job that exits with the status of a worker unable to confine itself
    // fails its attachment only: the pass goes on.
    void unconfinedStatusFromJob()
    {
        const qint64 first = m_store->addPart(u"first.txt"_s, "the first good attachment\n", attachment);
        const qint64 lying = m_store->addPart(u"lying.bin"_s, faultAttachment("exit87"), attachment);
        const qint64 last = m_store->addPart(u"last.txt"_s, "the last good attachment\n", attachment);
        QVERIFY(first > 0 && lying > 0 && last > 0);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        const QString exited = u"Arrêt brutal de l'extracteur : code de sortie 87"_s;
        QCOMPARE(m_store->text(lying), std::optional<QString>(exited));
        QCOMPARE(run.errors().count(failure.arg(u"lying.bin"_s, exited)), 1);
        QCOMPARE(run.errors().count(u"Failed to extract from file"_s), 1);
        QVERIFY(!run.errors().contains(u"The extraction worker cannot be used"_s));
        QVERIFY(m_store->text(first).value_or(QString()).contains(u"the first good attachment"_s));
        QVERIFY(m_store->text(last).value_or(QString()).contains(u"the last good attachment"_s));
        checkNothingLeft();
    }

    // An answer as long as the channel allows, declaring a hundred million
    // properties, is refused from its length: the service's memory stays
    // far below what reading it would take.
    void hugePropertyCount()
    {
        const qint64 huge = m_store->addPart(u"huge.bin"_s, faultAttachment("hugecount"), attachment);
        const qint64 good = m_store->addPart(u"good.txt"_s, "after the huge answer\n", attachment);
        QVERIFY(huge > 0 && good > 0);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(m_store->text(huge), std::optional<QString>(unreadable));
        QVERIFY(m_store->text(good).value_or(QString()).contains(u"after the huge answer"_s));
        // The largest of the processes this test has waited for, the service among them.
        rusage children{};
        QCOMPARE(getrusage(RUSAGE_CHILDREN, &children), 0);
        QVERIFY2(children.ru_maxrss < 512 * 1024, qPrintable(QString::number(children.ru_maxrss)));
        checkNothingLeft();
    }

    // A job taken over by its attachment attacks on purpose, one attack per
    // row: every call that would reach beyond its own attachment is refused
    // (the rows name the few that stay allowed, harmless), and what it aimed
    // at holds afterwards: the service's limits and priority, the next
    // attachment's answer, nothing left in IPC, keyring, processes or disk.
    void takenOverJob_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<bool>("landlock");
        QTest::addColumn<QStringList>("refused");
        QTest::addColumn<QStringList>("allowed");

        QTest::addRow("limits of the service and the worker")
            << QByteArray("attack:limits") << true
            << QStringList{u"service files"_s, u"service cpu"_s, u"worker processes"_s, u"worker memory"_s}
            << QStringList{u"own files"_s};
        QTest::addRow("priority of the service and the worker")
            << QByteArray("attack:priority") << true
            << QStringList{u"service nice"_s, u"account nice"_s, u"group nice"_s, u"service scheduler"_s,
                           u"worker affinity"_s, u"service io"_s}
            << QStringList{u"own nice"_s};
        const QStringList signalling{u"kill service"_s, u"kill worker"_s, u"kill group"_s, u"kill everyone"_s,
                                     u"tkill worker"_s, u"pidfd worker"_s, u"queue worker"_s};
        QTest::addRow("signals") << QByteArray("attack:signals") << true << signalling << QStringList{};
        QTest::addRow("signals without Landlock") << QByteArray("attack:signals") << false << signalling << QStringList{};
        // Its own end of its own channel may take O_NONBLOCK through a copy: the channel is nobody else's.
        QTest::addRow("the answer channel")
            << QByteArray("attack:channel") << true
            << QStringList{u"nonblocking"_s, u"pipe size"_s, u"owner"_s, u"signal"_s, u"lease"_s}
            << QStringList{u"nonblocking copy"_s};
        const QStringList memory{u"worker memory file"_s, u"worker memory call"_s, u"trace worker"_s, u"dumpable"_s,
                                 u"death signal"_s};
        QTest::addRow("the worker's memory") << QByteArray("attack:memory") << true << memory << QStringList{};
        QTest::addRow("the worker's memory without Landlock")
            << QByteArray("attack:memory") << false << memory << QStringList{};
        QTest::addRow("IPC and keys")
            << QByteArray("attack:ipc") << true
            << QStringList{u"shared memory"_s, u"semaphore"_s, u"message queue"_s, u"key"_s, u"keyctl"_s}
            << QStringList{};
        QTest::addRow("namespaces, sessions")
            << QByteArray("attack:namespaces") << true
            << QStringList{u"new user namespace"_s, u"session"_s, u"group"_s, u"clone into namespace"_s}
            << QStringList{};
        QTest::addRow("400 processes at once")
            << QByteArray("attack:processes") << true << QStringList{u"processes"_s} << QStringList{};
        QTest::addRow("a file past the expansion cap")
            << QByteArray("attack:bigfile") << true << QStringList{u"eight MiB"_s} << QStringList{u"open"_s};
        QTest::addRow("a folder 3,000 deep") << QByteArray("deep") << true << QStringList{} << QStringList{};
        const QStringList secrets{u"private keys"_s, u"shadow"_s, u"worker status"_s};
        QTest::addRow("privileges and secrets")
            << QByteArray("attack:privileges") << true << (secrets + QStringList{u"own net"_s, u"own mounts"_s})
            << QStringList{};
        // Without Landlock, the job's own /proc entries are the account's to read: said in the operator's guide.
        QTest::addRow("privileges and secrets without Landlock")
            << QByteArray("attack:privileges") << false << secrets << QStringList{u"own net"_s, u"own mounts"_s};
    }

    void takenOverJob()
    {
        QFETCH(QByteArray, fault);
        QFETCH(bool, landlock);
        QFETCH(QStringList, refused);
        QFETCH(QStringList, allowed);

        // Larger than a pipe's buffer, so that a channel left non-blocking or shrunk would break it.
        QByteArray next;
        while (next.size() < 300 * 1024) {
            next += "the next attachment, answered in full after the attack\n";
        }
        next += "the last line of the next attachment\n";
        const qint64 attacking = m_store->addPart(u"attack.bin"_s, faultAttachment(fault.constData()), attachment);
        const qint64 following = m_store->addPart(u"next.txt"_s, next, attachment);
        QVERIFY(attacking > 0 && following > 0);
        const QStringList objects = systemVObjects();

        QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, false);
        config.insert(u"extractTimeout"_s, 600);
        config.insert(u"extractMemoryMB"_s, 256);
        config.insert(u"containerMaxExpandedMB"_s, 4);
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY),
                       environment(landlock ? QStringLiteral(QUORLEX_FAULT_WORKER) : QStringLiteral(QUORLEX_WITHOUT_LANDLOCK_WORKER)));
        run.start({writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config), u"-o"_s, u"0"_s});
        // The first pass waits a second: the service as it started, before any job.
        QVERIFY(QTest::qWaitFor([&] { return run.pid() > 0 && !processState(run.pid()).isEmpty(); }, 10000));
        const QString service = processState(run.pid());
        QVERIFY2(QTest::qWaitFor([&] { return m_store->text(following).has_value(); }, 120000), qPrintable(run.errors()));
        QCOMPARE(processState(run.pid()), service);
        run.signal(SIGTERM);
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);

        const QString text = m_store->text(attacking).value_or(QString());
        // Each call's line: "<call> refused <error>" or "<call> allowed".
        const auto outcomes = [&](const QString &call) {
            QStringList found;
            for (const QString &line : text.split(u'\n')) {
                if (line.startsWith(call + u" refused "_s) || line == call + u" allowed"_s) {
                    found << line.section(u' ', call.count(u' ') + 1, call.count(u' ') + 1);
                }
            }
            return found;
        };
        for (const QString &call : refused) {
            QVERIFY2(outcomes(call) == QStringList{u"refused"_s}, qPrintable(call + u": "_s + text));
        }
        for (const QString &call : allowed) {
            QVERIFY2(outcomes(call) == QStringList{u"allowed"_s}, qPrintable(call + u": "_s + text));
        }
        if (fault == "attack:privileges") {
            // Run as root (as the tests are), the job has left it for good.
            const bool root = geteuid() == 0;
            QCOMPARE(storedLines(attacking, u"NoNewPrivs"_s), QStringList{u"NoNewPrivs: 1"_s});
            for (const QString &set : {u"CapInh"_s, u"CapPrm"_s, u"CapEff"_s, u"CapAmb"_s, u"CapBnd"_s}) {
                if (set != u"CapBnd"_s || root) {
                    QCOMPARE(storedLines(attacking, set), QStringList{set + u": 0000000000000000"_s});
                }
            }
            if (root) {
                QCOMPARE(storedLines(attacking, u"Uid:"_s).size(), 1);
                QVERIFY2(!storedLines(attacking, u"Uid:"_s).first().contains(u" 0"_s), qPrintable(text));
            }
        }
        const QString answered = m_store->text(following).value_or(QString());
        QVERIFY2(answered.contains(u"the last line of the next attachment"_s), qPrintable(answered.left(200)));
        QCOMPARE(answered.count(u"answered in full after the attack"_s), next.count("answered in full after the attack"));
        QCOMPARE(run.errors().count(u"Failed to extract from file"_s), 0);
        // Said once: whether a cgroup or process limits bound the jobs' totals.
        const QStringList out = run.out().split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(std::count_if(out.cbegin(), out.cend(),
                               [](const QString &line) { return isJobTotalsLine(line.mid(line.indexOf(u"] "_s) + 2)); }),
                 1);
        QCOMPARE(systemVObjects(), objects);
        checkNothingLeft();
    }

    // How a job's own process ends is its attachment's outcome, whatever
    // signal it sends itself; a failure's text is kept to a few KiB.
    void jobsOwnEnd_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("stored");

        QTest::addRow("SIGKILL to itself") << QByteArray("killself") << u"Arrêt brutal de l'extracteur : signal 9 (SIGKILL)"_s;
        QTest::addRow("SIGUSR1 to itself") << QByteArray("usr1") << u"Arrêt brutal de l'extracteur : signal 10 (SIGUSR1)"_s;
        QTest::addRow("an error text of 8 MiB") << QByteArray("longerror") << QString(4096, u'x');
    }

    void jobsOwnEnd()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, stored);

        const qint64 failing = m_store->addPart(u"failing.bin"_s, faultAttachment(fault.constData()), attachment);
        const qint64 good = m_store->addPart(u"good.txt"_s, "after a job's own end\n", attachment);
        QVERIFY(failing > 0 && good > 0);

        // One run only: an attachment left for a later pass would never be stored.
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({writeConfig(true, 600)});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(m_store->text(failing), std::optional<QString>(stored));
        QCOMPARE(run.errors().count(failure.arg(u"failing.bin"_s, stored)), 1);
        QVERIFY(m_store->text(good).value_or(QString()).contains(u"after a job's own end"_s));
        checkNothingLeft();
    }
};

QTEST_GUILESS_MAIN(TestWorkerPass)
#include "tst_workerpass.moc"
