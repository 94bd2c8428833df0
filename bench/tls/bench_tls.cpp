// SPDX-License-Identifier: GPL-3.0-or-later
//
// What TLS costs quorlex, side by side in one run on one throwaway server:
// opening a connection as every pass and worker does (QuorlexConfig's
// openConnection, with its session settings), and reading an attachment's
// large object through it, without TLS, with libpq's default (TLS,
// unverified) and with verify-full.
//
//   bench_tls [connections=200] [MiB=32] [reads=5]

#include "ConfigFile.h"
#include "PgServer.h"
#include "QuorlexConfig.h"
#include "TestCertificates.h"

#include <Exception.h>
#include <kwt/Translator.h>
#include <pgsql/PgConnection.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_bench"_s;
const QString password = u"Bench-Pa55 word"_s;
const QString database = u"mailstore"_s;

// One row of the result table: the keys are laid over the common mail store configuration, and an
// empty object leaves it as it is.
struct Mode {
    const char *name;
    QJsonObject keys;
};

// A missing argument reads as an empty string and fails the conversion like any other text that is
// no number, so it gives the fallback, as do zero and negative numbers. The result is therefore
// positive, which the division by the number of connections relies on.
int argument(const QStringList &arguments, int index, int fallback)
{
    bool ok = false;
    const int value = arguments.value(index).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const int connections = argument(arguments, 1, 200);
    const int mebibytes = argument(arguments, 2, 32);
    const int reads = argument(arguments, 3, 5);

    // libpq takes its defaults from these variables; left set in the caller's shell, they could
    // change the mode that sets no SSL key of its own.
    for (const char *name : {"PGSSLMODE", "PGSSLROOTCERT", "PGREQUIREAUTH"}) {
        qunsetenv(name);
    }
    QTemporaryDir dir;
    qputenv("QUORLEX_KEY_FILE", QFile::encodeName(dir.filePath(u"quorlex.key"_s)));
    Translator::getInstance()->insertBundle(LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), u"quorlex"_s, u"en_US"_s));

    TestCertificates certificates(dir.path());
    PgServer server;
    // The authority comes first because it signs the server's certificate. That one carries the IP
    // address as an alternative name, since verify-full also compares the host with the names in
    // the certificate.
    if (!certificates.makeAuthority(u"ca"_s)
        || !certificates.makeSigned(u"server"_s, u"127.0.0.1"_s, u"ca"_s, u"IP:127.0.0.1"_s)) {
        std::fprintf(stderr, "%s\n", qPrintable(certificates.errorString()));
        return 1;
    }
    if (!server.startWithMailStore(role, password, database)
        || !server.enableTls(certificates.certificate(u"server"_s), certificates.key(u"server"_s))) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    // Widened before multiplying, as 2048 MiB would already overflow an int. The size is a
    // multiple of 4, so filling by 32-bit words leaves no byte unset: 32 MiB is 8,388,608 words.
    QByteArray content(qsizetype(mebibytes) * 1024 * 1024, Qt::Uninitialized);
    // The fixed seed gives the same bytes in every run, and random bytes hardly compress, so the
    // amount read stays comparable.
    QRandomGenerator generator(31);
    generator.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    const quint32 oid = server.importLargeObject(database, content);
    if (oid == 0) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }

    const Mode modes[] = {
        {"no TLS (disable)", {{u"dbSslMode"_s, u"disable"_s}}},
        {"TLS, libpq's default (prefer)", {}},
        {"TLS, verify-full", {{u"dbSslRootCert"_s, certificates.certificate(u"ca"_s)}}},
    };
    std::printf("%d connections, %d reads of a %d MiB large object, per mode\n\n", connections, reads, mebibytes);
    std::printf("%-32s %18s %18s\n", "mode", "ms per connection", "MiB/s read");
    for (const Mode &mode : modes) {
        // Built anew for each mode, so that no key of the previous one stays behind; insert
        // replaces a key that is already there.
        QJsonObject json = mailStoreConfig(server.host(), server.port(), role, u"C"_s + password, database, true);
        for (auto it = mode.keys.constBegin(); it != mode.keys.constEnd(); ++it) {
            json.insert(it.key(), it.value());
        }
        const QString path = writeConfigFile(dir.filePath(u"quorlex.json"_s), json);
        try {
            QuorlexConfig *config = QuorlexConfig::loadConfig(path, false);
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < connections; ++i) {
                // One connection at a time, each closed before the next opens; closing is part of
                // the time. 200 of them in 1000 ms print as 5.00.
                config->openConnection()->close();
            }
            const double perConnection = double(timer.nsecsElapsed()) / 1e6 / connections;

            // Opened before the timer restarts, so that the handshake does not count towards the
            // reading speed.
            const std::unique_ptr<PgConnection> connection = config->openConnection();
            qint64 bytes = 0;
            timer.restart();
            for (int i = 0; i < reads; ++i) {
                // The callback drops the data, which leaves storing it out of the measurement; the
                // total comes from the return values.
                bytes += connection->readBlob(long(oid), 0, [](const char *, qsizetype) {});
            }
            const double seconds = double(timer.nsecsElapsed()) / 1e9;
            connection->close();
            // Binary units here: 5 reads of 32 MiB in 0.5 s print as 320.
            std::printf("%-32s %18.2f %18.0f\n", mode.name, perConnection, double(bytes) / (1024.0 * 1024.0) / seconds);
        } catch (Exception &e) {
            std::fprintf(stderr, "%s: %s\n", mode.name, qPrintable(e.detail()));
            return 1;
        }
    }
    return 0;
}
