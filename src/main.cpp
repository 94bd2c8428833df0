// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex: process entry, signal watcher, command line, version text and
// language selection.

#include "Exception.h"
#include "Language.h"
#include "Messages.h"
#include "Quorlex.h"
#include "QuorlexConfig.h"
#include "ServiceManager.h"
#include "Version.h"

#include <kwt/Helpers.h>
#include <kwt/Log.h>
#include <kwt/Translator.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QSocketNotifier>
#include <QString>

#include <csignal>
#include <memory>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

// Starts the process, turns its signals into event-loop work and keeps it running until asked to
// stop. main blocks the signals, builds the application, loads the language catalogue, then reads
// the command line and the configuration before extraction starts and the event loop takes over.
// That order matters: texts fetched with message() need the catalogue, and the later steps read
// the configuration that the command line named. Once the loop runs, a hang-up reloads the
// configuration while the other two watched signals end the loop. An Exception during start or
// running becomes the exit status instead of leaving main.
int qInitResources_quorlex();

// Year, month, day, hour and minute of the build, generated at build time.
extern const char quorlexBuildStamp[];

// Default-constructed until initLanguage stores the chosen locale; main passes it to the
// configuration once that is loaded.
QLocale LOCALE;

namespace
{
enum ExitStatus {
    Ok = 0,
    BadCommandLine = 1, // ends inside QCommandLineParser, kept for the record
    NoLanguage = 2,
    Failed = 3,
};

// The few lines the shell writes itself carry a French timestamp, whatever
// language was selected.
QString frenchTimestamp()
{
    return TimestampHelper::timestampShortLong(QDateTime::currentDateTime(), QLocale(QLocale::French));
}

// Turns the value of -f/-o into a switch. The two options differ only for
// an empty value: "-o" alone means single-run, "-f" alone means nothing.
bool switchValue(const QString &value, bool emptyMeans)
{
    // "--one-shot=" arrives here as an empty value and gives true, while "--force=" gives false.
    if (value.isEmpty()) {
        return emptyMeans;
    }
    // "1", "true" and "TRUE" switch on; anything else, such as "yes" or "2", counts as off without
    // an error.
    return value == QLatin1String("1") || value.toLower() == QLatin1String("true");
}

// Runs from the notifier's slot as ordinary code, not in a signal handler, so it may allocate,
// print and throw. The Exception is caught here because it must not travel through Qt's event
// dispatch; after a failed reload the process keeps running.
void reloadConfiguration()
{
    QTextStream &out = FileHelper::out();
    QuorlexConfig *config = QuorlexConfig::getInstance();
    try {
        out << QStringLiteral("[%1] ConfigReloading: reloading the configuration file [%2]")
                   .arg(frenchTimestamp(), config->configFile())
            << Qt::endl
            << Qt::endl;
        QuorlexConfig::loadConfig(config->configFile(), true);
        out << config->toString() << Qt::endl;
    } catch (Exception &e) {
        FileHelper::err() << QStringLiteral("[%1] ConfigReloadingFailure: %2").arg(frenchTimestamp(), e.detail())
                          << Qt::endl;
    }
}

// The signals must already be blocked: an unblocked SIGTERM would take its default action and kill
// the process instead of waiting for the descriptor.
void watchSignals(QCoreApplication &application, const sigset_t &signals)
{
    // Non-blocking, so that the draining loop ends when nothing is pending instead of hanging the
    // event loop. A signal that arrives during start stays pending and is handled once events are
    // processed.
    const int descriptor = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [descriptor]() {
        // One activation drains every record pending now, in delivery order.
        for (;;) {
            signalfd_siginfo record;
            static_assert(sizeof(record) == 128, "the kernel's signal record is 128 bytes");
            // With nothing left to read, the call returns -1, which is the normal way out.
            // Standard signals do not queue: two hang-ups sent before this read yield one record
            // and one reload.
            if (read(descriptor, &record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) {
                return;
            }
            if (record.ssi_signo == SIGHUP) {
                reloadConfiguration();
            } else {
                // SIGTERM or SIGINT, the other two members of the set. This only asks the event
                // loop to end, so the drain continues and a hang-up still pending is handled too.
                QCoreApplication::quit();
            }
        }
    });
}

// A key libpq would know, written where quorlex reads its own: the operator
// believes the connection protected by it. Said once at start.
void warnTlsKeysNotRead()
{
    QuorlexConfig *config = QuorlexConfig::getInstance();
    for (const QString &key : config->unknownKeys()) {
        const QString lower = key.toLower();
        // The first two tests match anywhere in the name, so "SSLMode" and "my_tls_cert" both
        // count. The other three names contain neither "ssl" nor "tls" and are compared whole.
        if (lower.contains(QLatin1String("ssl")) || lower.contains(QLatin1String("tls"))
            || lower == QLatin1String("require_auth") || lower == QLatin1String("channel_binding")
            || lower == QLatin1String("gssencmode")) {
            QuorlexConfig::traceErr(message("TlsKeyNotRead"), 2, {Text::forConsole(key), QuorlexConfig::nearestKey(key)});
        }
    }
}

bool initLanguage()
{
    // Registers the embedded resources before the ":resources/lang" path is opened. The function
    // is declared at file scope because a declaration inside this unnamed namespace would name a
    // different function.
    qInitResources_quorlex();
    const LanguageChoice language = chooseLanguage();
    LOCALE = language.locale;

    try {
        Translator::getInstance()->insertBundle(
            LangBundle::load(QStringLiteral(":resources/lang"), QStringLiteral("quorlex"), language.code));
        return true;
    } catch (Exception &e) {
        // No catalogue exists at this point, hence the fixed text.
        FileHelper::err() << QStringLiteral(
            "Echec de chargement de la ressource de langue par défaut de l'application 'quorlex'")
                          << e.detail();
        // The message ends without Qt::endl, so it is flushed explicitly before main returns.
        FileHelper::err().flush();
        return false;
    }
}
} // namespace

QString fullVersion()
{
    const QString number = QStringLiteral("%1.%2.%3")
                               .arg(QString::number(QuorlexVersion::major), QString::number(QuorlexVersion::minor),
                                    QString::number(QuorlexVersion::patch));
    return QStringLiteral("%1 (%2)").arg(number, QString::fromLatin1(quorlexBuildStamp));
}

// Returns only with a configuration loaded. Help, version, a parse error, a missing file name and
// a failed load each end the process in here, because the parser's process, showHelp and
// showVersion call exit.
void commandLineScanning(const QCoreApplication &application)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QLatin1Char('\n') + message("BannerTitle").arg(fullVersion()));
    parser.addPositionalArgument(message("ConfParameter"), message("ConfigFileName"), QString());

    const QString valueName = QStringLiteral("0|1");
    const QString defaultValue = QStringLiteral("0");
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, message("Help"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, message("Version"));
    const QCommandLineOption force({QStringLiteral("f"), QStringLiteral("force")}, message("ForceAll"), valueName,
                                   defaultValue);
    const QCommandLineOption oneShot({QStringLiteral("o"), QStringLiteral("one-shot")}, message("OneShot"), valueName,
                                     defaultValue);
    parser.addOptions({help, version, force, oneShot});

    // Help and version were added as ordinary options, so this call does not act on them; they are
    // tested below. An unknown option exits here first, even beside -h.
    parser.process(application);
    if (parser.isSet(help)) {
        parser.showHelp(Ok);
    }
    if (parser.isSet(version)) {
        parser.showVersion();
    }

    const QString timestamp = frenchTimestamp();
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        FileHelper::err() << message("CommandLineArgsError").arg(timestamp).arg(positional.size()) << Qt::endl;
        parser.showHelp(BadCommandLine);
    }

    try {
        // Reached with at least one positional argument; further ones are ignored.
        QuorlexConfig::loadConfig(positional.first(), false);
    } catch (Exception &e) {
        FileHelper::err() << message("ConfigFileLoadingFailure").arg(timestamp, e.detail()) << Qt::endl;
        parser.showHelp(BadCommandLine);
    }

    QuorlexConfig *config = QuorlexConfig::getInstance();
    // Applied after loading, so the command line overrides the file. Without isSet, the default
    // "0" would overwrite the file's setting even when the option was not given.
    if (parser.isSet(force)) {
        config->setForceAll(switchValue(parser.value(force), false));
    }
    if (parser.isSet(oneShot)) {
        config->setOneShot(switchValue(parser.value(oneShot), true));
    }

    FileHelper::out() << Qt::endl << config->toString() << Qt::endl;
}

int main(int argc, char **argv)
{
    // Blocked before any thread exists: the signals are only ever read from
    // the descriptor, between events, never delivered asynchronously.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The clear password is in memory: no core file, no ptrace by a same-user process.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    int status = Ok;
    std::shared_ptr<Logger> logger;
    {
        QCoreApplication application(argc, argv);
        if (!initLanguage()) {
            return NoLanguage;
        }
        watchSignals(application, signals);

        logger = Log::getInstance()->logger();
        logger->setFilter(LoggerLevel::Error);

        QuorlexConfig::traceOut(message("BannerTitle"), 1, {fullVersion()});
        QuorlexConfig::traceOut(Kwt::defaultCopyright(), 0, {});

        // Connected before ServiceManager::stopping, so the shutdown line is written first. The
        // direct connection runs it during the emission, while the loop is ending.
        QObject::connect(
            &application, &QCoreApplication::aboutToQuit, &application,
            []() {
                QuorlexConfig::traceOut(message("Shutdown"), 0, {});
            },
            Qt::DirectConnection);

        try {
            commandLineScanning(application);
            QuorlexConfig::getInstance()->setLocale(LOCALE);
            warnTlsKeysNotRead();
            // Declared before the scanner and so destroyed after it: the progress hook holds a
            // reference to this object.
            ServiceManager serviceManager;
            Quorlex scanner;
            if (serviceManager.enabled()) {
                scanner.setProgressHook([&serviceManager](int pass, qint64 done, qint64 total) {
                    serviceManager.passProgress(pass, done, total);
                });
                QObject::connect(&application, &QCoreApplication::aboutToQuit, &serviceManager,
                                 &ServiceManager::stopping, Qt::DirectConnection);
            }
            scanner.startExtraction();
            // Readiness is announced only after startExtraction has returned; an Exception thrown
            // there skips it.
            serviceManager.ready();
            QCoreApplication::exec();
        } catch (Exception &e) {
            // The scanner and the service manager are already destroyed when this handler runs.
            QuorlexConfig::traceErr(message("ErrorEncountered"), 1, {e.detail()});
            status = Failed;
        }
        // Drops this reference while the application object still exists.
        logger.reset();
    }
    return status;
}
