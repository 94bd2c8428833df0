// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_pass [--texts N] [--pdfs N] [--pages N]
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

#include "ConsoleCapture.h"
#include "Exception.h"
#include "PgServer.h"
#include "Quorlex.h"
#include "QuorlexConfig.h"

#include <kwt/Translator.h>

#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/MimeUtils>
#include <KFileMetaData/SimpleExtractionResult>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QTemporaryDir>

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
    const QStringList args = application.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == u"--texts"_s) {
            texts = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--pdfs"_s) {
            pdfs = args.at(i + 1).toInt();
        } else if (args.at(i) == u"--pages"_s) {
            pages = args.at(i + 1).toInt();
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
    return 0;
}
