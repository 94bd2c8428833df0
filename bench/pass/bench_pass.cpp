// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_pass [--texts N] [--pdfs N] [--pages N]
//            [--small N] [--large N] [--large-pages N] [--parallel-only 1]
//
// Builds a mail store in a throwaway cluster (small text attachments and
// copies of a PDF), runs one pass of the scanner over it, and extracts the
// same files directly with the KF6 plugins. Prints, from the same run:
// attachments per second, the pass's wall time, the summed direct extraction
// time, the overhead per attachment and the peak memory of the real program
// on the same store. Then the same for the PDFs alone.
//
// Each store is measured twice: as it comes (primary keys only) and with the
// index on t_part(c_content) that the operator documentation recommends,
// without which every text update scans the whole part table.
//
// The PDF is the one-page test fixture, or with --pages N a generated
// document of N pages of text, closer to what mail carries.
//
// Then, on a store of --small small text attachments and --large PDFs of
// --large-pages pages each (inserted first; with several workers the pass
// itself takes the largest attachments first): one pass with "extractWorkers" 1 against 2, in
// turns 1, 2, 2, 1, with the stored texts compared; and one instance of the
// real program against two started together on the same store, each write
// of a text counted by a trigger. --parallel-only 1 runs only this part.
//
// --fixtures N makes that store of real documents instead: every document of
// tests/data, N times over, behind the --large largest PDFs of --pdf-folder
// (bench/pdf/fetch-pdfs.sh fetches them), or generated ones without it.
// --rounds N repeats the turns N times, and medians are given, with each
// pass's load average and where its processor time went (this process and
// its workers, and the database server).

#include "ConsoleCapture.h"
#include "Exception.h"
#include "PgServer.h"
#include "ProcStat.h"
#include "Quorlex.h"
#include "QuorlexConfig.h"

#include <kwt/Translator.h>

#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/MimeUtils>
#include <KFileMetaData/SimpleExtractionResult>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"bench"_s;
const QString password = u"bench-Pa55"_s;

struct Attachment {
    QString name;
    QByteArray content;
};

// A valid PDF of @p pages pages of running text in a standard font.
QByteArray generatedPdf(int pages)
{
    QList<QByteArray> objects;
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    QByteArray kids;
    for (int page = 0; page < pages; ++page) {
        kids += QByteArray::number(4 + 2 * page) + " 0 R ";
    }
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (int page = 0; page < pages; ++page) {
        QByteArray stream = "BT /F1 10 Tf 50 780 Td 12 TL\n";
        for (int line = 0; line < 60; ++line) {
            stream += "(Page " + QByteArray::number(page + 1) + ", line " + QByteArray::number(line + 1)
                + ": invoices, orders and minutes of the quarterly meeting.) '\n";
        }
        stream += "ET";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents "
                + QByteArray::number(5 + 2 * page) + " 0 R >>";
        objects << "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
    }
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : std::as_const(offsets)) {
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QList<Attachment> makeAttachments(int texts, int pdfs, int pages)
{
    QByteArray pdfContent;
    if (pages > 0) {
        pdfContent = generatedPdf(pages);
    } else {
        QFile pdf(QStringLiteral(QUORLEX_FIXTURE_PDF));
        if (!pdf.open(QIODevice::ReadOnly)) {
            qFatal("cannot read %s", QUORLEX_FIXTURE_PDF);
        }
        pdfContent = pdf.readAll();
    }
    QList<Attachment> result;
    for (int i = 0; i < texts; ++i) {
        QByteArray body;
        for (int line = 0; line < 20; ++line) {
            body += "Attachment " + QByteArray::number(i) + ", line " + QByteArray::number(line)
                + ": the quick brown fox jumps over the lazy dog.\n";
        }
        result.append({u"note-%1.txt"_s.arg(i), body});
    }
    for (int i = 0; i < pdfs; ++i) {
        result.append({u"report-%1.pdf"_s.arg(i), pdfContent});
    }
    return result;
}

bool loadStore(PgServer &server, const QString &database, const QList<Attachment> &attachments)
{
    if (!server.psql(u"TRUNCATE r_part_header, t_header, t_part"_s, database)) {
        return false;
    }
    QString sql = u"SET ROLE \"%1\";\n"_s.arg(role);
    for (const Attachment &a : attachments) {
        sql += u"WITH p AS (INSERT INTO t_part (c_content, c_filename) VALUES (lo_from_bytea(0, decode('%1', 'hex')), "
               "'%2') RETURNING c_id), h AS (INSERT INTO t_header (c_value) VALUES "
               "('Content-Disposition: attachment; filename=\"%2\"') RETURNING c_id) "
               "INSERT INTO r_part_header SELECT p.c_id, h.c_id FROM p, h;\n"_s.arg(
                   QString::fromLatin1(a.content.toHex()), a.name);
    }
    return server.psql(sql, database);
}

// The plugins run on files already on disk: what the program would cost
// with no database, no temporary copy and no process boundary.
double directSeconds(const QList<Attachment> &attachments, const QString &folder)
{
    KFileMetaData::ExtractorCollection collection;
    QMimeDatabase mimeDatabase;
    QStringList paths;
    for (const Attachment &a : attachments) {
        const QString path = folder + u'/' + a.name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(a.content) != a.content.size()) {
            qFatal("cannot write %s", qPrintable(path));
        }
        paths << path;
    }
    // Load the plugins before timing, as the service has done before its first pass.
    collection.fetchExtractors(u"text/plain"_s);
    collection.fetchExtractors(u"application/pdf"_s);

    QElapsedTimer timer;
    timer.start();
    for (const QString &path : std::as_const(paths)) {
        const QString mimeType = KFileMetaData::MimeUtils::strictMimeType(path, mimeDatabase).name();
        const auto flags = KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData;
        for (KFileMetaData::Extractor *extractor : collection.fetchExtractors(mimeType)) {
            KFileMetaData::SimpleExtractionResult result(path, mimeType, flags);
            extractor->extract(&result);
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    for (const QString &path : std::as_const(paths)) {
        QFile::remove(path);
    }
    return seconds;
}

double passSeconds(Quorlex &scanner)
{
    ConsoleCapture quiet;
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(&scanner, "onTimeout", Qt::DirectConnection);
    const double seconds = timer.nsecsElapsed() / 1e9;
    const QString err = quiet.err();
    if (!err.isEmpty()) {
        std::fprintf(stderr, "the pass reported failures:\n%s\n", qPrintable(err.left(2000)));
    }
    return seconds;
}

// Peak resident memory of the real program over one single-run pass, in KiB.
long programPeakKiB(const QString &config)
{
    const QByteArray binary = QUORLEX_BINARY;
    const QByteArray configPath = config.toLocal8Bit();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(binary.constData(), binary.constData(), configPath.constData(), "-o", "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "quorlex ended with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return usage.ru_maxrss;
}

// The PDFs first: a large one taken last would leave the other workers idle.
QList<Attachment> makeThroughputStore(int small, int large, int pages)
{
    QList<Attachment> result;
    const QByteArray pdf = generatedPdf(pages);
    for (int i = 0; i < large; ++i) {
        result.append({u"large-%1.pdf"_s.arg(i), pdf});
    }
    for (const Attachment &a : makeAttachments(small, 0, 0)) {
        result.append(a);
    }
    return result;
}

// Every real document of the test data, @p copies times over, behind the
// @p large largest PDFs of @p pdfFolder, or @p large generated ones of
// @p pages pages when it is empty. The largest go first, so that no worker
// is left alone with one at the end.
QList<Attachment> makeFixtureStore(int copies, const QString &pdfFolder, int large, int pages)
{
    QList<Attachment> documents;
    QDirIterator it(QStringLiteral(QUORLEX_TEST_DATA), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The scripts that made them are no documents.
        if (path.endsWith(u".sh"_s)) {
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qFatal("cannot read %s", qPrintable(path));
        }
        documents.append({QFileInfo(path).fileName(), file.readAll()});
    }
    std::sort(documents.begin(), documents.end(), [](const Attachment &a, const Attachment &b) {
        return a.name < b.name;
    });

    QList<Attachment> largeOnes;
    if (!pdfFolder.isEmpty()) {
        const QFileInfoList pdfs = QDir(pdfFolder).entryInfoList({u"*.pdf"_s}, QDir::Files, QDir::Size);
        for (const QFileInfo &info : pdfs.first(std::min<qsizetype>(large, pdfs.size()))) {
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly)) {
                qFatal("cannot read %s", qPrintable(info.filePath()));
            }
            largeOnes.append({info.fileName(), file.readAll()});
        }
    } else {
        const QByteArray pdf = generatedPdf(pages);
        for (int i = 0; i < large; ++i) {
            largeOnes.append({u"large-%1.pdf"_s.arg(i), pdf});
        }
    }
    QList<Attachment> result = largeOnes;
    for (int copy = 0; copy < copies; ++copy) {
        result += documents;
    }
    std::printf("fixture mix: %lld documents of the test data %d times, behind %lld large PDFs (%s)\n",
                qlonglong(documents.size()), copies, qlonglong(largeOnes.size()),
                pdfFolder.isEmpty() ? "generated" : qPrintable(pdfFolder));
    for (const Attachment &a : std::as_const(largeOnes)) {
        std::printf("  %-40s %8.1f MiB\n", qPrintable(a.name), a.content.size() / (1024.0 * 1024.0));
    }
    return result;
}

// Processor seconds of @p pid (user and system), with those of its reaped
// children when @p withChildren, from /proc; its parent's pid in @p parent.
double cpuSeconds(qint64 pid, bool withChildren, qint64 *parent = nullptr)
{
    const QList<QByteArray> fields = procStatFields(pid);
    if (fields.size() < 15) {
        return 0;
    }
    if (parent) {
        *parent = fields.at(1).toLongLong();
    }
    // Fields 14 to 17 of the file (utime, stime, cutime, cstime), 11 to 14 here.
    double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    if (withChildren) {
        ticks += fields.at(13).toDouble() + fields.at(14).toDouble();
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// @p root with its reaped children, and its live children with theirs.
double treeCpuSeconds(qint64 root)
{
    double seconds = cpuSeconds(root, true);
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        qint64 parent = 0;
        if (number && pid != root) {
            const double own = cpuSeconds(pid, true, &parent);
            if (parent == root) {
                seconds += own;
            }
        }
    }
    return seconds;
}

QString scalar(PgServer &server, const QString &database, const QString &sql)
{
    QString output;
    server.psql(sql, database, &output);
    return output.trimmed();
}

// One digest of every stored text, by part.
QString textsDigest(PgServer &server, const QString &database)
{
    return scalar(server, database,
                  u"SELECT md5(string_agg(c_id || ':' || coalesce(c_text, '<NULL>'), E'\\n' ORDER BY c_id)) "
                  "FROM t_part"_s);
}

// "min max" of the writes per part, and the number of parts never written.
QString writesPerPart(PgServer &server, const QString &database)
{
    return scalar(server, database,
                  u"SELECT min(n) || ' to ' || max(n) || ', parts never written: ' || count(*) FILTER (WHERE n = 0) "
                  "FROM (SELECT (SELECT count(*) FROM part_updates u WHERE u.c_id = p.c_id) AS n FROM t_part p) s"_s);
}

bool forgetTexts(PgServer &server, const QString &database)
{
    return server.psql(u"UPDATE t_part SET c_text = NULL; TRUNCATE part_updates; VACUUM ANALYZE t_part"_s, database);
}

struct InstancesRun {
    double seconds = 0;
    int announced = 0;
};

// @p count copies of the real program started together on @p config; the
// time from the first one's pass start (its ruler line) to the last exit.
InstancesRun instancesSeconds(const QString &config, int count)
{
    const QString ruler(80, u'=');
    std::vector<std::unique_ptr<QProcess>> processes;
    QList<QString> outputs(count);
    for (int i = 0; i < count; ++i) {
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->setProcessChannelMode(QProcess::SeparateChannels);
        processes.back()->setStandardErrorFile(QProcess::nullDevice());
        processes.back()->start(QStringLiteral(QUORLEX_BINARY), {config, u"-o"_s, u"1"_s});
    }
    QElapsedTimer clock;
    clock.start();
    qint64 firstStart = -1;
    for (;;) {
        bool running = false;
        for (int i = 0; i < count; ++i) {
            QProcess &process = *processes[size_t(i)];
            if (process.state() != QProcess::NotRunning) {
                running = true;
                process.waitForReadyRead(5);
            }
            outputs[i] += QString::fromUtf8(process.readAllStandardOutput());
            if (firstStart < 0 && outputs[i].contains(ruler)) {
                firstStart = clock.elapsed();
            }
        }
        if (!running) {
            break;
        }
    }
    InstancesRun run;
    run.seconds = (clock.elapsed() - firstStart) / 1000.0;
    for (const QString &output : std::as_const(outputs)) {
        run.announced += int(output.count(u"Extracting attachment: "_s));
    }
    return run;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0 : n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

QString loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().split(' ').first(3).join(' ')) : QString();
}

int throughput(PgServer &server, const QString &database, const QString &config, Quorlex &scanner,
               const QList<Attachment> &attachments, const QString &description, int rounds)
{
    if (!server.psql(u"CREATE INDEX IF NOT EXISTS bench_part_content ON t_part (c_content);"
                     "CREATE TABLE IF NOT EXISTS part_updates (c_id bigint NOT NULL);"
                     "CREATE OR REPLACE FUNCTION count_part_update() RETURNS trigger LANGUAGE plpgsql "
                     "SECURITY DEFINER AS $$ BEGIN INSERT INTO part_updates VALUES (NEW.c_id); RETURN NEW; END $$;"
                     "CREATE OR REPLACE TRIGGER count_part_update AFTER UPDATE OF c_text ON t_part "
                     "FOR EACH ROW EXECUTE FUNCTION count_part_update();"_s,
                     database)
        || !loadStore(server, database, attachments) || !forgetTexts(server, database)) {
        std::fprintf(stderr, "cannot load the store: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("parallel extraction: %lld attachments (%s)\n", qlonglong(attachments.size()), qPrintable(description));

    // The server's processes all descend from the one its pid file names first.
    qint64 postmaster = 0;
    {
        QFile pidFile(scalar(server, database, u"SHOW data_directory"_s) + u"/postmaster.pid"_s);
        if (pidFile.open(QIODevice::ReadOnly)) {
            postmaster = pidFile.readLine().trimmed().toLongLong();
        }
    }
    const qint64 self = qint64(getpid());

    QuorlexConfig *settings = QuorlexConfig::getInstance();
    QList<double> seconds[2];
    QString digests[2];
    QString writes[2];
    bool identical = true;
    std::printf("  %-7s %9s  %-16s %9s %10s\n", "workers", "wall s", "load 1/5/15", "ours CPU", "server CPU");
    for (int round = 0; round < rounds; ++round) {
        // Each count first in turn, so that neither always runs on a warmer machine.
        for (const int workers : round % 2 == 0 ? QList<int>{1, 2, 2, 1} : QList<int>{2, 1, 1, 2}) {
            settings->setExtractWorkers(workers);
            const QString load = loadAverage();
            const double oursBefore = treeCpuSeconds(self);
            const double serverBefore = postmaster > 0 ? treeCpuSeconds(postmaster) : 0;
            const double wall = passSeconds(scanner);
            const double ours = treeCpuSeconds(self) - oursBefore;
            const double serverCpu = postmaster > 0 ? treeCpuSeconds(postmaster) - serverBefore : 0;
            seconds[workers - 1].append(wall);
            const QString digest = textsDigest(server, database);
            if (!digests[workers - 1].isEmpty() && digests[workers - 1] != digest) {
                identical = false;
            }
            digests[workers - 1] = digest;
            writes[workers - 1] = writesPerPart(server, database);
            std::printf("  %-7d %9.3f  %-16s %9.2f %10.2f\n", workers, wall, qPrintable(load), ours, serverCpu);
            std::fflush(stdout);
            forgetTexts(server, database);
        }
    }
    settings->setExtractWorkers(1);
    const double oneWorker = median(seconds[0]);
    const double twoWorkers = median(seconds[1]);
    std::printf("  median, 1 worker             %9.3f s (%lld passes)\n", oneWorker, qlonglong(seconds[0].size()));
    std::printf("  median, 2 workers            %9.3f s (%lld passes)\n", twoWorkers, qlonglong(seconds[1].size()));
    std::printf("  2 workers / 1 worker         %9.2f (target 0.6 or less)\n", twoWorkers / oneWorker);
    std::printf("  stored texts identical       %s\n", identical && digests[0] == digests[1] ? "yes" : "NO");
    std::printf("  writes per part              1 worker: %s; 2 workers: %s\n", qPrintable(writes[0]),
                qPrintable(writes[1]));
    if (rounds > 1) {
        return 0;
    }

    const InstancesRun one = instancesSeconds(config, 1);
    const QString oneDigest = textsDigest(server, database);
    forgetTexts(server, database);
    const InstancesRun two = instancesSeconds(config, 2);
    const QString twoDigest = textsDigest(server, database);
    const QString twoWrites = writesPerPart(server, database);
    forgetTexts(server, database);
    std::printf("two instances on one store, one worker each (pass start to exit):\n");
    std::printf("  one instance                 %9.3f s\n", one.seconds);
    std::printf("  two instances together       %9.3f s (%.2f of one; target 0.6 or less)\n", two.seconds,
                two.seconds / one.seconds);
    std::printf("  attachments announced        %d by one, %d by the pair, of %lld\n", one.announced, two.announced,
                qlonglong(attachments.size()));
    std::printf("  writes per part, the pair    %s\n", qPrintable(twoWrites));
    std::printf("  stored texts identical       %s\n",
                oneDigest == twoDigest && oneDigest == digests[0] ? "yes" : "NO");
    return 0;
}

void report(const char *title, const QList<Attachment> &attachments, double pass, double direct, long peakKiB)
{
    qsizetype largest = 0;
    for (const Attachment &a : attachments) {
        largest = std::max(largest, a.content.size());
    }
    const double overheadMs = (pass - direct) * 1000.0 / attachments.size();
    const double limitMiB = 64.0 + 2.0 * largest / (1024.0 * 1024.0);
    std::printf("%s: %lld attachments\n", title, qlonglong(attachments.size()));
    std::printf("  pass wall time            %9.3f s (%.1f attachments/s)\n", pass, attachments.size() / pass);
    std::printf("  direct extraction (sum)   %9.3f s\n", direct);
    std::printf("  pass / direct             %9.3f\n", pass / direct);
    std::printf("  overhead per attachment   %9.3f ms\n", overheadMs);
    std::printf("  program peak memory       %9.1f MiB (limit %.1f MiB)\n", peakKiB / 1024.0, limitMiB);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    int texts = 2000;
    int pdfs = 200;
    int pages = 0;
    int small = 1500;
    int large = 4;
    int largePages = 1000;
    bool parallelOnly = false;
    int fixtures = 0;
    QString pdfFolder;
    int rounds = 1;
    const QStringList args = application.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == u"--texts"_s) {
            texts = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--pdfs"_s) {
            pdfs = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--pages"_s) {
            pages = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--small"_s) {
            small = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--large"_s) {
            large = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--large-pages"_s) {
            largePages = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--parallel-only"_s) {
            parallelOnly = args.at(i + 1) == u"1"_s;
        } else if (args.at(i) == u"--fixtures"_s) {
            fixtures = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--pdf-folder"_s) {
            pdfFolder = args.at(i + 1);
        } else if (args.at(i) == u"--rounds"_s) {
            rounds = std::max(1, args.at(i + 1).toInt());
        }
    }

    if (qEnvironmentVariableIsEmpty("QUORLEX_EXTRACTOR")) {
        qputenv("QUORLEX_EXTRACTOR", QUORLEX_WORKER);
    }
    QTemporaryDir dir;
    qputenv("QUORLEX_KEY_FILE", dir.filePath(u"quorlex.key"_s).toUtf8());
    Translator::getInstance()->insertBundle(LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), u"quorlex"_s, u"en_US"_s));

    PgServer server;
    const QString database = u"benchstore"_s;
    if (!server.startWithMailStore(role, password, database)) {
        std::fprintf(stderr, "cannot set up the cluster: %s\n", qPrintable(server.errorString()));
        return 1;
    }

    const QString config = dir.filePath(u"quorlex.json"_s);
    {
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(QJsonObject{{u"dbHost"_s, server.host()},
                                             {u"dbPort"_s, int(server.port())},
                                             {u"dbUser"_s, role},
                                             {u"dbPassword"_s, u"C"_s + password},
                                             {u"dbSchema"_s, database},
                                             {u"period"_s, 60},
                                             {u"oneShot"_s, true},
                                             {u"forceAll"_s, false}})
                       .toJson());
    }
    try {
        QuorlexConfig::loadConfig(config, false);
    } catch (Exception &e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.detail()));
        return 1;
    }
    Quorlex scanner;

    const struct {
        const char *title;
        int texts;
        int pdfs;
    } runs[] = {{"mixed store", texts, pdfs}, {"PDFs alone", 0, pdfs}};
    for (const auto &run : runs) {
        if (parallelOnly) {
            break;
        }
        const QList<Attachment> attachments = makeAttachments(run.texts, run.pdfs, pages);
        const double direct = directSeconds(attachments, dir.path());
        for (const bool indexed : {false, true}) {
            if (!server.psql(indexed ? u"CREATE INDEX bench_part_content ON t_part (c_content)"_s
                                     : u"DROP INDEX IF EXISTS bench_part_content"_s,
                             database)
                || !loadStore(server, database, attachments)) {
                std::fprintf(stderr, "cannot load the store: %s\n", qPrintable(server.errorString()));
                return 1;
            }
            server.psql(u"VACUUM ANALYZE"_s, database);
            const double pass = passSeconds(scanner);
            server.psql(u"UPDATE t_part SET c_text = NULL"_s, database);
            const long peak = programPeakKiB(config);
            const QByteArray title = QByteArray(run.title) + (indexed ? ", index on c_content" : ", primary keys only");
            report(title.constData(), attachments, pass, direct, peak);
        }
    }
    server.psql(u"DROP INDEX IF EXISTS bench_part_content"_s, database);
    if (fixtures > 0) {
        return throughput(server, database, config, scanner, makeFixtureStore(fixtures, pdfFolder, large, largePages),
                          u"real documents, the large PDFs first"_s, rounds);
    }
    return throughput(server, database, config, scanner, makeThroughputStore(small, large, largePages),
                      u"%1 small texts, %2 PDFs of %3 pages first"_s.arg(small).arg(large).arg(largePages), rounds);
}
