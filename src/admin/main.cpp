// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex-admin: what is left to extract and what failed, from the mail
// store that the service's configuration file names, and the retry of
// chosen kinds of stored notices.

#include "Exception.h"
#include "Language.h"
#include "QuorlexConfig.h"
#include "StoreCheck.h"
#include "StoreReport.h"

#include <kwt/Helpers.h>
#include <kwt/Translator.h>
#include <pgsql/PgConnection.h>
#include <pgsql/PgError.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <sys/prctl.h>

#include <algorithm>

// Runs the command line of quorlex-admin: it picks the language, checks the arguments, loads the
// service's configuration, opens a connection and hands it to StoreReport or StoreCheck, then
// prints the result. main refuses wrong combinations of options before it touches the
// configuration or the store. The check command leaves main early and does its own loading,
// because it reports on the configuration as well; status and retry share one loader and one set
// of error handlers. Nearly all output goes through the message bundle held in adminBundle, so
// loadLanguage has to succeed before anything else is printed. Failures end in fail, which ties a
// message on the error stream to an exit status.
int qInitResources_admin();

namespace
{
// These values are the process's exit status, which scripts can test, so a number keeps its
// meaning once given. Refused covers both a statement the server rejected and, for check, a
// read-only store.
enum ExitStatus {
    Ok = 0,
    BadCommandLine = 1,
    BadConfiguration = 2,
    NoConnection = 3,
    NoPrivilege = 4,
    Refused = 5,
    NoLanguage = 6,
};

// Parts changed per transaction by retry: short enough never to hold the mail server's writes long.
constexpr int retryBatch = 500;
// Shared by all the report lines, so that the values of status, retry and check line up in the
// same column.
constexpr int labelWidth = 60;

// Null until loadLanguage succeeds. text and kindLabel dereference it unchecked, which is why main
// returns at once when loading fails.
std::shared_ptr<LangBundle> adminBundle;

// For keys written as literals in this program; they have to be Latin-1.
QString text(const char *key)
{
    return adminBundle->text(QString::fromLatin1(key));
}

// "time-limit" has the text of the key KindTimeLimit.
QString kindLabel(const QString &kind)
{
    // Only the first letter of each word changes, and the dashes drop out. A new kind in the
    // catalogue therefore needs a matching Kind... key in the quorlex-admin bundle.
    QString key = QStringLiteral("Kind");
    for (const QString &word : kind.split(QLatin1Char('-'))) {
        key += word.left(1).toUpper() + word.mid(1);
    }
    return adminBundle->text(key);
}

bool loadLanguage()
{
    // Both bundles are loaded from the resource path, so the resources are registered first.
    qInitResources_admin();
    const LanguageChoice language = chooseLanguage();
    try {
        // The service's bundle answers the configuration loader; ours, this program.
        Translator::getInstance()->insertBundle(
            LangBundle::load(QStringLiteral(":resources/lang"), QStringLiteral("quorlex"), language.code));
        adminBundle = LangBundle::load(QStringLiteral(":resources/lang"), QStringLiteral("quorlex-admin"), language.code);
        return true;
    } catch (Exception &e) {
        // Not translated: adminBundle may still be null here, and text would dereference it.
        FileHelper::err() << QStringLiteral("quorlex-admin: ") << e.detail() << Qt::endl;
        return false;
    }
}

// Hands the status back so that a caller can report and leave in one statement. The message goes
// to the error stream, which keeps standard output for results.
int fail(ExitStatus status, const QString &message)
{
    FileHelper::err() << QStringLiteral("quorlex-admin: ") << message << Qt::endl;
    return status;
}

QString typeList(const QList<StoreReport::TypeCount> &types)
{
    QStringList shown;
    for (const StoreReport::TypeCount &type : types) {
        // A type is whatever a job said or a mail declared: shown as the service's console shows it.
        shown.append(QStringLiteral("%1 %2").arg(Text::forConsole(type.type)).arg(type.parts));
    }
    // An empty list still gives a word, so a line never ends in a bare label.
    return shown.isEmpty() ? text("None") : shown.join(QStringLiteral(", "));
}

QJsonArray typeArray(const QList<StoreReport::TypeCount> &types)
{
    QJsonArray array;
    for (const StoreReport::TypeCount &type : types) {
        // The type goes in as it is, without forConsole: the JSON writer does its own escaping,
        // and a program reading it needs the exact value.
        array.append(QJsonObject{{QStringLiteral("type"), type.type}, {QStringLiteral("parts"), type.parts}});
    }
    return array;
}

void printStatus(const StoreReport::Status &status, bool json)
{
    QTextStream &out = FileHelper::out();
    // The JSON keys are fixed and untranslated, and the kinds appear under their catalogue names,
    // so a reader of the document does not depend on the language. The branch returns before any
    // text line is written, which leaves the document alone on the output.
    if (json) {
        QJsonObject notices;
        for (const StoreReport::KindCount &kind : status.kinds) {
            // QJsonObject keeps its keys sorted, so the kinds come out by name here, not in the
            // catalogue's order as in the text report.
            notices.insert(kind.kind, QJsonObject{{QStringLiteral("parts"), kind.parts},
                                                  {QStringLiteral("types"), typeArray(kind.types)}});
        }
        const QJsonObject document{
            {QStringLiteral("backlog"),
             QJsonObject{{QStringLiteral("parts"), status.backlog}, {QStringLiteral("types"), typeArray(status.backlogTypes)}}},
            {QStringLiteral("withText"),
             QJsonObject{{QStringLiteral("parts"), status.withText},
                         {QStringLiteral("extracted"), status.extracted},
                         {QStringLiteral("notices"), status.notices}}},
            {QStringLiteral("notices"), notices},
            {QStringLiteral("noticeTypes"), typeArray(status.noticeTypes)},
        };
        out << QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
        // The text report flushes with each Qt::endl; this branch writes none, so it flushes
        // itself.
        out.flush();
        return;
    }
    // The function of the same name is declared further down and is not yet visible here.
    const auto line = [&out](const QString &label, const QString &value) {
        out << Text::justifyLabel(label, labelWidth, true, QLatin1Char('.')) << QLatin1Char(' ') << value << Qt::endl;
    };
    line(text("Backlog"), QString::number(status.backlog));
    line(QStringLiteral("  ") + text("TypesOfBacklog"), typeList(status.backlogTypes));
    // One call with all the values fills the places in a single pass, so a percent sign in a
    // translated word is not taken for a place. With 12 texts, 9 of them extracted, the line reads
    // 12, then 9 and 3 in brackets.
    line(text("WithText"),
         QStringLiteral("%1 (%2 %3, %4 %5)")
             .arg(QString::number(status.withText), text("Extracted"), QString::number(status.extracted), text("Notices"),
                  QString::number(status.notices)));
    out << text("ByKind") << Qt::endl;
    for (const StoreReport::KindCount &kind : status.kinds) {
        QString value = QString::number(kind.parts);
        // A kind without parts shows a plain 0, without the word for an empty list after it.
        if (kind.parts > 0) {
            value += QStringLiteral("  ") + typeList(kind.types);
        }
        line(QStringLiteral("  %1 (%2)").arg(kindLabel(kind.kind), kind.kind), value);
    }
    line(text("TypesOfNotices"), typeList(status.noticeTypes));
}

// The lines per kind show the plan, not the outcome. changed counts only when applied is true, and
// can be lower than the plan: applyRetry looks at each text again, so 1200 planned parts of which
// 3 have got a new text since give 1197.
void printPlan(const StoreReport::RetryPlan &plan, qint64 changed, bool applied)
{
    QTextStream &out = FileHelper::out();
    for (const StoreReport::KindCount &kind : plan.kinds) {
        out << Text::justifyLabel(QStringLiteral("  %1 (%2)").arg(kindLabel(kind.kind), kind.kind), labelWidth, true,
                                  QLatin1Char('.'))
            << QLatin1Char(' ') << kind.parts << QStringLiteral("  ") << typeList(kind.types) << Qt::endl;
    }
    out << (applied ? text("Retried").arg(changed) : text("WouldRetry").arg(plan.parts.size())) << Qt::endl;
}

// Each line is flushed, so what check has already found stands in the output even when a later
// step fails.
void line(const QString &label, const QString &value)
{
    FileHelper::out() << Text::justifyLabel(label, labelWidth, true, QLatin1Char('.')) << QLatin1Char(' ') << value
                      << Qt::endl;
}

// Every key of the file the service ignores, with the known key nearest to it.
bool printUnknownKeys(QuorlexConfig &config)
{
    const QStringList unknown = config.unknownKeys();
    for (const QString &key : unknown) {
        // The key comes straight from the file and may hold anything, hence forConsole.
        line(text("UnknownKey"), text("NearestKey").arg(Text::forConsole(key), QuorlexConfig::nearestKey(key)));
    }
    // True makes check add a finding; its failure paths ignore the result, as they already have a
    // status.
    return !unknown.isEmpty();
}

QString connectionText(const PgSecurity &security)
{
    // Comes before the TLS test: a GSS-encrypted session without TLS would otherwise be shown as
    // not encrypted.
    if (security.gssEncrypted) {
        return text("GssEncrypted");
    }
    if (!security.tls) {
        // A local socket is told apart from an unencrypted network connection, which also names
        // the sslmode that let it happen.
        if (security.localSocket) {
            return text("LocalSocket");
        }
        return text("NotEncrypted").arg(security.sslMode);
    }
    // The strongest proof is tested first. A checked certificate without a checked host name gives
    // TlsCaOnly; with neither, the session is encrypted but the server's identity is unproven.
    const char *key = security.hostVerified ? "TlsVerified" : security.certificateVerified ? "TlsCaOnly" : "TlsUnverified";
    return text(key).arg(security.protocol, security.cipher, security.sslMode);
}

QString clearPasswordText(QuorlexConfig &config)
{
    // The operator's explicit permission decides alone, whatever the TLS settings say.
    if (config.dbAllowClearPassword()) {
        return text("ClearAllowed");
    }
    // Looks at the keywords built for the connection, not at the file, so the answer follows what
    // libpq is told.
    const QList<PgKeyword> keywords = config.tlsKeywords();
    const bool required = std::any_of(keywords.cbegin(), keywords.cend(), [](const PgKeyword &keyword) {
        return keyword.first == "require_auth";
    });
    // Without the requirement, either every server is verified or the socket is local.
    const bool verified = config.dbSslMode() == QLatin1String("verify-ca") || config.dbSslMode() == QLatin1String("verify-full");
    // Either ground is enough: verify-full without require_auth gives ClearRefused, while a mode
    // such as prefer without require_auth gives ClearLocal.
    return text(required || verified ? "ClearRefused" : "ClearLocal");
}

// What the operator has to change, in one word each, for the closing line.
QStringList printStore(const StoreCheck::StoreState &state, const QLocale &locale)
{
    // Three things can add a finding: a read-only server, incomplete privileges, and, added by
    // check itself, unknown keys. A missing or invalid index is printed but adds none, so it does
    // not alter the exit status.
    QStringList findings;
    line(text("ServerLabel"),
         text(state.server.readOnly ? "ServerReadOnly" : "ServerReadWrite").arg(state.server.version));
    if (state.server.readOnly) {
        findings.append(text("ServerLabel"));
    }
    FileHelper::out() << text("PrivilegesOf").arg(state.server.user) << Qt::endl;
    for (const QString &table : state.missingTables) {
        line(QStringLiteral("  ") + text("TableMissing").arg(table), text("TableNotFound"));
    }
    for (const StoreCheck::Privilege &privilege : state.privileges) {
        line(QStringLiteral("  ") + privilege.what, text(privilege.granted ? "Granted" : "NotGranted"));
    }
    // With a count of 0 no line is printed. That is also the state when t_part could not be read
    // and the objects were never counted, so the report does not claim that all are readable.
    if (state.largeObjects.objects > 0) {
        // Of 120 objects with 5 unreadable, the line shows 115 of 120, and the 5.
        const qint64 readable = state.largeObjects.objects - state.largeObjects.unreadable;
        line(QStringLiteral("  ") + text("LargeObjects"),
             state.largeObjects.unreadable == 0
                 ? text("LargeObjectsAll").arg(locale.toString(state.largeObjects.objects))
                 : text("LargeObjectsSome")
                       .arg(locale.toString(readable), locale.toString(state.largeObjects.objects),
                            locale.toString(state.largeObjects.unreadable)));
    }
    // One finding stands for missing tables, missing privileges and unreadable objects alike; the
    // lines above give the details.
    if (!state.privilegesComplete()) {
        findings.append(text("PrivilegesOf").arg(state.server.user));
    }
    FileHelper::out() << text("IndexesOf") << Qt::endl;
    for (const StoreCheck::Index &index : state.indexes) {
        QString value;
        // Tested before valid, which is false for a missing index too.
        if (index.found.isEmpty()) {
            value = text("IndexMissing").arg(index.table);
        } else if (!index.valid) {
            value = text("IndexInvalid").arg(index.found);
        } else {
            // Another index on the same leading column is accepted, but shown under its own name.
            value = index.found == index.name ? text("IndexPresent") : text("IndexPresentAs").arg(index.found);
        }
        line(QStringLiteral("  ") + index.name, value);
    }
    return findings;
}

int check(const QString &path)
{
    line(text("CheckConfigFile"), path);
    // Taken before loading, because loadConfig may throw and the handlers still have to ask for
    // the unknown keys.
    QuorlexConfig *config = QuorlexConfig::getInstance();
    try {
        QuorlexConfig::loadConfig(path, false);
    } catch (PgError &e) {
        // The keys were read before the connection failed: a misspelt TLS key may be why.
        printUnknownKeys(*config);
        return fail(NoConnection, text("ConnectionFailure").arg(e.detail()));
    } catch (Exception &e) {
        printUnknownKeys(*config);
        return fail(BadConfiguration, text("ConfigFailure").arg(e.detail()));
    }
    // An unknown key does not stop the check: the store is still read, and the key joins the
    // findings at the end.
    const bool unknown = printUnknownKeys(*config);
    line(text("ConfigLabel"), text("ConfigRead"));
    QStringList findings;
    if (unknown) {
        findings.append(text("UnknownKey"));
    }
    // Declared outside the try block, as the report and the exit status need it after the
    // connection is gone.
    StoreCheck::StoreState state;
    try {
        const std::unique_ptr<PgConnection> connection = config->openConnection();
        // Printed before the store is read, so that the kind of connection is known even when
        // readStore fails.
        line(text("Connection"), connectionText(connection->security()));
        line(text("ClearPassword"), clearPasswordText(*config));
        state = StoreCheck::readStore(*connection);
        connection->close();
    } catch (PgError &e) {
        // An error sent by the server carries an SQLSTATE. Without one the failure is treated as a
        // connection that could not be made or was lost.
        if (e.sqlState().isEmpty()) {
            return fail(NoConnection, text("ConnectionFailure").arg(e.detail()));
        }
        return fail(Refused, text("DatabaseFailure").arg(e.detail()));
    } catch (Exception &e) {
        return fail(Refused, text("DatabaseFailure").arg(e.detail()));
    }
    findings += printStore(state, QuorlexConfig::getInstance()->locale());
    if (findings.isEmpty()) {
        FileHelper::out() << text("CheckPassed") << Qt::endl;
        return Ok;
    }
    FileHelper::out() << text("CheckFailed").arg(findings.join(QStringLiteral("; "))) << Qt::endl;
    // The closing line names every finding, but there is one exit status, so the order here is a
    // ranking: privileges, then a read-only server, and what remains can only be unknown keys. An
    // unknown key on a read-only server gives 5, not 2.
    if (!state.privilegesComplete()) {
        return NoPrivilege;
    }
    return state.server.readOnly ? Refused : BadConfiguration;
}

// main passes standard output when help was asked for and the error stream after a mistake.
void showUsage(QCommandLineParser &parser, QTextStream &stream)
{
    stream << text("Usage") << Qt::endl
           << QStringLiteral("  quorlex-admin status CONFIG [--json]") << Qt::endl
           << QStringLiteral("  quorlex-admin retry CONFIG --notice KIND... [--type TYPE...] [--apply]") << Qt::endl
           << QStringLiteral("  quorlex-admin check CONFIG") << Qt::endl
           << Qt::endl
           << text("Description") << Qt::endl
           << Qt::endl;
    // Qt's own help, without its first line: the usage above replaces it.
    const QString help = parser.helpText();
    // Without a line feed indexOf gives -1, and mid(0) keeps the whole text.
    stream << help.mid(help.indexOf(QLatin1Char('\n')) + 1);
    stream.flush();
}
} // namespace

int main(int argc, char **argv)
{
    // The clear password is in memory: no core file, no ptrace by a same-user process.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QCoreApplication application(argc, argv);
    // Has to come before the parser is set up, since the descriptions of its options are
    // translated texts.
    if (!loadLanguage()) {
        return NoLanguage;
    }

    const QStringList kinds = StoreReport::kindNames();
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("command"), text("CommandHelp"), QStringLiteral("status|retry|check"));
    parser.addPositionalArgument(QStringLiteral("CONFIG"), text("ConfigHelp"));
    // Declared by hand and tested below, so that the program's own usage is shown in place of Qt's
    // help.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption json(QStringLiteral("json"), text("JsonHelp"));
    const QCommandLineOption notice(QStringLiteral("notice"), text("NoticeHelp").arg(kinds.join(QStringLiteral(", "))),
                                    QStringLiteral("KIND"));
    const QCommandLineOption type(QStringLiteral("type"), text("TypeHelp"), QStringLiteral("TYPE"));
    const QCommandLineOption apply(QStringLiteral("apply"), text("ApplyHelp"));
    parser.addOptions({json, notice, type, apply});
    parser.addOption(help);

    // parse only reports an error, where process would print it and end the program itself; this
    // way the exit status stays ours.
    if (!parser.parse(application.arguments())) {
        return fail(BadCommandLine, parser.errorText());
    }
    // Tested before the positional arguments, so help works without a command or a configuration
    // file.
    if (parser.isSet(help)) {
        showUsage(parser, FileHelper::out());
        return Ok;
    }
    const QStringList positional = parser.positionalArguments();
    // value(0) gives an empty string when there are no arguments, which then fails the test below.
    // In that case the usage alone is shown, without a message about an unknown command.
    const QString command = positional.value(0);
    if (command != QLatin1String("status") && command != QLatin1String("retry") && command != QLatin1String("check")) {
        showUsage(parser, FileHelper::err());
        return positional.isEmpty() ? BadCommandLine : fail(BadCommandLine, text("UnknownCommand").arg(command));
    }
    // Exactly the command and one file: a surplus argument is refused as well.
    if (positional.size() != 2) {
        showUsage(parser, FileHelper::err());
        return fail(BadCommandLine, text("MissingConfig"));
    }
    const bool retry = command == QLatin1String("retry");
    if (command == QLatin1String("check")) {
        // An option without effect is refused rather than ignored, so nobody believes it was
        // honoured.
        for (const QCommandLineOption &option : {json, notice, type, apply}) {
            if (parser.isSet(option)) {
                return fail(BadCommandLine, text("NotForCheck").arg(option.names().constFirst()));
            }
        }
        return check(positional.at(1));
    }
    if (!retry) {
        for (const QCommandLineOption &option : {notice, type, apply}) {
            if (parser.isSet(option)) {
                return fail(BadCommandLine, text("NotForStatus").arg(option.names().constFirst()));
            }
        }
    } else if (parser.isSet(json)) {
        return fail(BadCommandLine, text("JsonForStatus"));
    }
    const QStringList chosen = parser.values(notice);
    // retry has no default set of kinds: clearing texts takes an explicit choice.
    if (retry && chosen.isEmpty()) {
        return fail(BadCommandLine, text("NoKind"));
    }
    // StoreReport passes over names it does not know, so a misspelt kind would simply match
    // nothing; it has to be caught here.
    for (const QString &kind : chosen) {
        if (!kinds.contains(kind)) {
            return fail(BadCommandLine, text("UnknownKind").arg(kind, kinds.join(QStringLiteral(", "))));
        }
    }

    // The service's own loader: the same keys, checks, key file and password.
    QuorlexConfig *config = nullptr;
    try {
        config = QuorlexConfig::loadConfig(positional.at(1), false);
    } catch (PgError &e) {
        // SQLSTATE 42501 is insufficient_privilege. The user name comes from getInstance because
        // config is still null when loadConfig throws.
        if (e.sqlState() == QLatin1String("42501")) {
            return fail(NoPrivilege, text("PrivilegeFailure").arg(QuorlexConfig::getInstance()->dbUser(), e.detail()));
        }
        return fail(NoConnection, text("ConnectionFailure").arg(e.detail()));
    } catch (Exception &e) {
        return fail(BadConfiguration, text("ConfigFailure").arg(e.detail()));
    }

    try {
        const std::unique_ptr<PgConnection> connection = config->openConnection();
        if (!retry) {
            printStatus(StoreReport::readStatus(*connection), parser.isSet(json));
        } else {
            // The plan is always made first and writes nothing. Without --apply the run ends with
            // its figures; with it, the same kinds go to applyRetry, which tests each text against
            // them again.
            const StoreReport::RetryPlan plan = StoreReport::planRetry(*connection, chosen, parser.values(type));
            const bool applied = parser.isSet(apply);
            const qint64 changed = applied ? StoreReport::applyRetry(*connection, plan, chosen, retryBatch) : 0;
            printPlan(plan, changed, applied);
        }
        connection->close();
    } catch (PgError &e) {
        // The privilege case is picked out first for its own status, then the lost connection, and
        // any other server error counts as refused. Batches of a retry committed before the error
        // stay changed.
        if (e.sqlState() == QLatin1String("42501")) {
            return fail(NoPrivilege, text("PrivilegeFailure").arg(config->dbUser(), e.detail()));
        }
        if (e.sqlState().isEmpty()) {
            return fail(NoConnection, text("ConnectionFailure").arg(e.detail()));
        }
        return fail(Refused, text("DatabaseFailure").arg(e.detail()));
    } catch (Exception &e) {
        return fail(Refused, text("DatabaseFailure").arg(e.detail()));
    }
    // Also reached when a retry matched no parts; an empty plan is not an error.
    return Ok;
}
