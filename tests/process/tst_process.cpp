// SPDX-License-Identifier: GPL-3.0-or-later
//
// The real quorlex binary against a real PostgreSQL server: start-up, command
// line, languages, passes, signals and exit statuses.

#include "ConfigFile.h"
#include "JobTotals.h"
#include "MailStore.h"
#include "PassFixture.h"
#include "PgServer.h"
#include "QuorlexRun.h"
#include "TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

namespace
{
// These three names are handed to startPassFixture() and written again into each configuration, so
// both sides agree on the account. checkNoSecret() also searches the console for this same
// password.
const QString role = u"quorlex_reader"_s;
// The password holds spaces, punctuation and a %1 marker. Text that carried it through a later
// QString::arg() call would have the marker replaced, so the login works only if the password
// travels unchanged.
const QString password = u"Clear-Pa55 word! %1"_s;
const QString database = u"mailstore"_s;

// Console lines carry a bracketed timestamp; these helpers look past it.
const QRegularExpression tracePrefix(u"^\\[[^\\]]+\\] "_s);

// Splits on newlines and drops the one empty item that a final newline leaves. "a\n" gives one
// line, "a\n\n" gives two with the second empty, and an empty text gives an empty list, so the
// size checks count printed lines exactly.
QStringList lines(const QString &text)
{
    QStringList result = text.split(u'\n');
    if (!result.isEmpty() && result.last().isEmpty()) {
        result.removeLast();
    }
    return result;
}

// QString::remove() changes the string it is called on, hence the copy. The pattern is anchored,
// so a bracketed part later in the line stays, and a line without a timestamp comes back as it
// was.
QString withoutTimestamp(const QString &line)
{
    QString copy = line;
    return copy.remove(tracePrefix);
}

// Gives the lines without their timestamps and leaves out those that isJobTotalsLine() recognizes,
// so the tests can compare whole lists and positions whether or not totals were printed. Empty
// lines are kept.
QStringList messages(const QString &text)
{
    QStringList result;
    for (const QString &line : lines(text)) {
        if (!isJobTotalsLine(withoutTimestamp(line))) {
            result << withoutTimestamp(line);
        }
    }
    return result;
}

} // namespace

// Each test writes a configuration into the fixture's folder, runs the program through QuorlexRun,
// and judges it by its exit status, its two output streams and the text found in the store. The
// server is started once for the whole class, and init() empties the store before each test. Tests
// that need a living process start it with "-o 0", wait for a known line of output, and only then
// send signals.
class TestProcess : public QObject, protected PassFixture
{
    Q_OBJECT

private:
    // The third argument, left empty here, is where reloadDuringPass() passes the path of its own
    // worker program. That test therefore calls quorlexEnvironment() directly.
    QProcessEnvironment environment(const QString &lang = u"en_US.UTF-8"_s) const
    {
        return quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_dir.path(), QString(), lang);
    }

    // Holds the encrypted form of the password, never the clear one. Run without -o, this
    // configuration gives a single pass, as the "file alone" row of switches_data() expects, so a
    // test that needs the loop must add "-o 0".
    QJsonObject validConfig() const
    {
        return mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, true);
    }

    // Returns the path to put on the command line. A second call with the default name goes to the
    // same path, which is how the reload tests change the file under a running process.
    QString writeConfig(const QJsonObject &config, const QString &name = u"quorlex.json"_s)
    {
        return writeConfigFile(m_dir.filePath(name), config);
    }

    // Every run must keep the clear password off the console, in any form.
    void checkNoSecret(const QuorlexRun &run)
    {
        // The Base64 form is searched too, because an encoded password is as good as a readable
        // one to whoever sees the console. Standard error is read through rawErr() here, not
        // through the errors() used by the other checks.
        for (const QString &secret : {password, QString::fromLatin1(password.toUtf8().toBase64())}) {
            QVERIFY2(!run.out().contains(secret), "the clear password reached standard output");
            QVERIFY2(!run.rawErr().contains(secret), "the clear password reached standard error");
        }
    }

    // Starts quorlex on @p config in loop mode and waits for the end of its first pass.
    void startLooping(QuorlexRun &run, const QString &config)
    {
        // The "-o 0" on the command line takes precedence over the single-run setting in the file
        // and keeps the process alive after its first pass.
        run.start({config, u"-o"_s, u"0"_s});
        // The second text is looked for only once the first wait has given up. Callers keep the
        // store empty, so the first one is expected to match.
        QVERIFY2(run.waitForOut(u"No attachment to analyze"_s) || run.waitForOut(u"Number of attachments"_s),
                 qPrintable(run.errors()));
    }

private Q_SLOTS:
    // Runs once, before the first test. If it fails, Qt Test runs none of the test functions, so
    // they can use the server, the store and the encrypted password without checking them.
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
    }

    // Qt Test calls this before each test function and again before each data row. Tests that wait
    // for "No attachment to analyze" depend on the store being empty at that point.
    void init()
    {
        QVERIFY2(m_store->clear(), qPrintable(m_store->errorString()));
    }

    // The rows fix the rule for choosing French: the text from the last dot on is cut, and the
    // rest must be exactly "fr_FR". So "fr_FR.UTF-8" matches, while "fr_FR.UTF-8.old" is cut to
    // "fr_FR.UTF-8" and does not. With LANG empty or unset, the system locale decides, given here
    // through LC_ALL. The last two rows differ only by an empty against a null string, so keep
    // both.
    void languageSelection_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("lcAll");
        QTest::addColumn<bool>("french");

        QTest::addRow("fr_FR.UTF-8") << u"fr_FR.UTF-8"_s << QString() << true;
        QTest::addRow("fr_FR") << u"fr_FR"_s << QString() << true;
        QTest::addRow("en_US.UTF-8") << u"en_US.UTF-8"_s << QString() << false;
        QTest::addRow("de_DE.UTF-8") << u"de_DE.UTF-8"_s << QString() << false;
        QTest::addRow("C") << u"C"_s << QString() << false;
        QTest::addRow("POSIX") << u"POSIX"_s << QString() << false;
        QTest::addRow("modifier kept") << u"fr_FR@euro"_s << QString() << false;
        QTest::addRow("only the last dot cut") << u"fr_FR.UTF-8.old"_s << QString() << false;
        QTest::addRow("case-sensitive") << u"FR_fr"_s << QString() << false;
        QTest::addRow("empty, French system locale") << u""_s << u"fr_FR.UTF-8"_s << true;
        QTest::addRow("unset, French system locale") << QString() << u"fr_FR.UTF-8"_s << true;
    }

    void languageSelection()
    {
        QFETCH(QString, lang);
        QFETCH(QString, lcAll);
        QFETCH(bool, french);

        QProcessEnvironment env = environment(lang);
        // LC_ALL is set only for the rows that name a locale, leaving LANG alone to decide in the
        // others.
        if (!lcAll.isEmpty()) {
            env.insert(u"LC_ALL"_s, lcAll);
        }
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), env);
        // The -v option prints its lines and exits, so the language can be checked without a
        // configuration file or a database.
        run.start({u"-v"_s});
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);

        const QStringList out = lines(run.out());
        QCOMPARE(out.size(), 3);
        // French typography puts a space before the colon and English does not, so each language
        // has its whole pattern. Any twelve digits are accepted in the parentheses.
        const QRegularExpression banner(french
            ? u"^\\[[^\\]]+\\] quorlex v1\\.0\\.0 \\(\\d{12}\\) : extraction du texte et des métadonnées des pièces jointes\\.$"_s
            : u"^\\[[^\\]]+\\] quorlex v1\\.0\\.0 \\(\\d{12}\\): extracting text and metadata from attachments\\.$"_s);
        QVERIFY2(banner.match(out.at(0)).hasMatch(), qPrintable(out.at(0)));
        QVERIFY(tracePrefix.match(out.at(1)).hasMatch()); // the notice line
        QVERIFY2(out.at(1).endsWith(french ? u"il est fourni SANS AUCUNE GARANTIE."_s
                                           : u"it comes with ABSOLUTELY NO WARRANTY."_s),
                 qPrintable(out.at(1)));
        // The third line has no timestamp and ends with a space. The comparison is exact, so a
        // change to either shows up here.
        QCOMPARE(out.at(2), u"quorlex "_s);
        QVERIFY(run.errors().isEmpty());
    }

    // An empty "error" means that standard error must stay empty; otherwise it is a piece of text
    // to find there. The "help" column says whether the usage text must appear, which is the case
    // for some errors as well as for -h.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("help");

        QTest::addRow("no argument") << QStringList() << 1 << u"Argument expected: 0 provided"_s << true;
        QTest::addRow("-h") << QStringList{u"-h"_s} << 0 << QString() << true;
        QTest::addRow("--help") << QStringList{u"--help"_s} << 0 << QString() << true;
        // When both options are given, help wins over the version.
        QTest::addRow("-h -v") << QStringList{u"-h"_s, u"-v"_s} << 0 << QString() << true;
        QTest::addRow("-v") << QStringList{u"-v"_s} << 0 << QString() << false;
        QTest::addRow("unknown option") << QStringList{u"--bogus"_s} << 1 << u"bogus"_s << false;
        QTest::addRow("-f as the last argument") << QStringList{u"-f"_s} << 1 << u"-f"_s << false;
        // The -f option takes the next argument as its value, so the file name is consumed and no
        // positional argument is left. That is why the message counts 0 provided.
        QTest::addRow("-f with only the file name")
            << QStringList{u"-f"_s, u"quorlex.json"_s} << 1 << u"Argument expected: 0 provided"_s << true;
        QTest::addRow("missing configuration file")
            << QStringList{u"missing.json"_s} << 1
            << u"Failed to load configuration: QuorlexConfig* QuorlexConfig::loadConfig(const QString&, bool) -> "
               "Cannot read file [missing.json]"_s
            << true;
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, help);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start(arguments);
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), status);

        const QStringList out = lines(run.out());
        // The banner and the notice come first in each case, even when the command line is
        // rejected, so two lines are the least to expect.
        QVERIFY(out.size() >= 2);
        QVERIFY(withoutTimestamp(out.at(0)).startsWith(u"quorlex v1.0.0 ("_s));
        QCOMPARE(run.out().contains(u"Usage:"_s), help);
        // The stop line belongs to runs that got past start-up, and each row here ends before
        // that.
        QVERIFY(!run.out().contains(u"Stopping the attachment text extractor"_s));
        if (error.isEmpty()) {
            QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));
        } else {
            QVERIFY2(run.errors().contains(error), qPrintable(run.errors()));
        }
        if (error.startsWith(u"Argument"_s) || error.startsWith(u"Failed"_s)) {
            // Our own error lines carry a timestamp; the parser's do not.
            QVERIFY2(tracePrefix.match(run.errors()).hasMatch(), qPrintable(run.errors()));
        }
    }

    void helpIsTranslated()
    {
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment(u"fr_FR.UTF-8"_s));
        run.start({u"-h"_s});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        // The output goes through simplified(), which turns each run of white space into one
        // space. Texts added to this list must therefore contain single spaces only.
        for (const QString &expected :
             {u"fichier_de_configuration"_s, u"Nom du fichier de configuration"_s,
              u"Affichage de l'aide sur les options de la ligne de commande"_s,
              u"Force l'extraction de texte de toutes les pièces jointes"_s, u"Lecture unique (pas de boucle)"_s,
              u"quorlex v1.0.0 ("_s, u"0|1"_s}) {
            // The parser wraps long descriptions over several lines.
            QVERIFY2(run.out().simplified().contains(expected), qPrintable(expected));
        }
    }

    void singleRunPass()
    {
        // The returned identifier is kept to read the stored text back once the process has ended.
        // A value that is not positive means the insertion failed.
        const qint64 part = m_store->addPart(u"note.txt"_s, "hello from an attachment\n",
                                             {u"Content-Disposition: attachment; filename=\"note.txt\""_s});
        QVERIFY2(part > 0, qPrintable(m_store->errorString()));
        const QString config = writeConfig(validConfig());

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({config});
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        checkNoSecret(run);
        QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));

        const QStringList out = lines(run.out());
        // banner, notice, empty line, seven summary lines, empty line, the pass, shutdown
        QVERIFY2(out.size() >= 15, qPrintable(run.out()));
        // Positions follow the layout above: 0 and 1 are the banner and the notice, 2 is empty, 3
        // to 9 are the summary, 10 is empty, and the pass starts at 11. A new summary line would
        // shift the numbers from 9 on.
        QCOMPARE(out.at(2), QString());
        QVERIFY(out.at(3).startsWith(u"Configuration file name "_s));
        QVERIFY(out.at(3).endsWith(u' ' + config));
        QVERIFY(out.at(9).startsWith(u"Database account password "_s));
        QCOMPARE(out.at(10), QString());
        const QStringList pass = messages(out.mid(11).join(u'\n'));
        QCOMPARE(pass,
                 (QStringList{QString(80, u'='), u"Number of attachments to process: 1"_s,
                              u"Extracting attachment: note.txt"_s, u"Stopping the attachment text extractor"_s}));
        // The optional is checked before it is dereferenced, because reading an empty one is
        // undefined behaviour.
        const std::optional<QString> text = m_store->text(part);
        QVERIFY(text.has_value());
        QVERIFY2(text->contains(u"hello from an attachment"_s), qPrintable(*text));
    }

    void frenchRun()
    {
        // The header names no file, so the "note.txt" expected in the French progress line comes
        // from the first argument.
        m_store->addPart(u"note.txt"_s, "bonjour\n", {u"Content-Disposition: attachment"_s});
        const QString config = writeConfig(validConfig());

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment(u"fr_FR.UTF-8"_s));
        run.start({config});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        checkNoSecret(run);
        for (const QString &expected :
             {u"extraction du texte et des métadonnées des pièces jointes."_s,
              u"Lecture unique (pas de boucle)"_s, u"Oui"_s, u"Nombre de pièces jointes à traiter : 1"_s,
              u"Pièce jointe en cours d'extraction : note.txt"_s,
              u"Arrêt de l'extracteur de texte des pièces jointes"_s}) {
            QVERIFY2(run.out().contains(expected), qPrintable(expected));
        }
    }

    // "fileForce" is what the file says, while "force" and "oneShot" are what the summary must
    // show in the end. For -f, "1" and "true" in any of the tried letter cases mean yes, and "yes"
    // does not. An empty value differs between the two options: "--force=" switches a forcing file
    // off, while "--one-shot=" leaves single-run mode on.
    void switches_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("fileForce");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("oneShot");

        QTest::addRow("file alone") << QStringList() << false << false << true;
        QTest::addRow("-f 1") << QStringList{u"-f"_s, u"1"_s} << false << true << true;
        QTest::addRow("-f TRUE") << QStringList{u"-f"_s, u"TRUE"_s} << false << true << true;
        QTest::addRow("--force=True") << QStringList{u"--force=True"_s} << false << true << true;
        QTest::addRow("-f yes") << QStringList{u"-f"_s, u"yes"_s} << false << false << true;
        QTest::addRow("-f empty") << QStringList{u"--force="_s} << true << false << true;
        QTest::addRow("-f 0 over a forcing file") << QStringList{u"-f"_s, u"0"_s} << true << false << true;
        QTest::addRow("-o empty") << QStringList{u"--one-shot="_s} << false << false << true;
        QTest::addRow("-o 0") << QStringList{u"-o"_s, u"0"_s} << false << false << false;
        QTest::addRow("-o on") << QStringList{u"-o"_s, u"on"_s} << false << false << false;
        QTest::addRow("-o 1") << QStringList{u"-o"_s, u"1"_s} << false << false << true;
        QTest::addRow("second positional ignored") << QStringList{u"ignored.json"_s} << false << false << true;
    }

    void switches()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, fileForce);
        QFETCH(bool, force);
        QFETCH(bool, oneShot);

        QJsonObject json = validConfig();
        json[u"forceAll"_s] = fileForce;
        const QString config = writeConfig(json);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start(QStringList{config} + arguments);
        QVERIFY(run.waitForOut(u"Database account password "_s));
        QVERIFY(run.waitForOut(u"No attachment to analyze"_s));
        // A looping process goes on until it is told to stop, whereas a single run may already
        // have ended, so the signal is sent only to a living process.
        if (run.running()) {
            run.signal(SIGTERM);
        }
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        checkNoSecret(run);

        const QString yes = u"Yes"_s, no = u"No"_s;
        // The multiline option lets ^ and $ match at each line of the whole output. If the line is
        // missing, captured(1) is empty and equals neither word, so the comparison fails.
        const QRegularExpression forceLine(u"^Force text extraction from all attachments \\.+ (Yes|No)$"_s,
                                           QRegularExpression::MultilineOption);
        const QRegularExpression oneShotLine(u"^Single-run mode \\(no loop\\) \\.+ (Yes|No)$"_s,
                                             QRegularExpression::MultilineOption);
        QCOMPARE(forceLine.match(run.out()).captured(1), force ? yes : no);
        QCOMPARE(oneShotLine.match(run.out()).captured(1), oneShot ? yes : no);
        // The wait line appears only in loop mode.
        QCOMPARE(run.out().contains(u"Wait time at the end of a loop iteration"_s), !oneShot);
        // One pass in single-run mode; a stopped loop also ran exactly one.
        QCOMPARE(run.out().count(QString(80, u'=')), 1);
    }

    void stopSignals_data()
    {
        QTest::addColumn<QList<int>>("signals");
        QTest::addRow("SIGTERM") << QList<int>{SIGTERM};
        QTest::addRow("SIGINT") << QList<int>{SIGINT};
        // The second signal may arrive while the first stop is under way. It must neither kill the
        // process nor print a second stop line.
        QTest::addRow("two stop signals") << QList<int>{SIGTERM, SIGINT};
        QTest::addRow("reload then stop") << QList<int>{SIGHUP, SIGTERM};
    }

    void stopSignals()
    {
        // Qt's headers define "signals" as a macro unless QT_NO_KEYWORDS is set, so this variable
        // name needs that definition in the build.
        QFETCH(QList<int>, signals);
        const QString config = writeConfig(validConfig());
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        startLooping(run, config);
        // The signals are sent back to back, with no wait for the effect of the first.
        for (int number : std::as_const(signals)) {
            run.signal(number);
        }
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(run.out().count(u"Stopping the attachment text extractor"_s), 1);
        QVERIFY(withoutTimestamp(lines(run.out()).last()) == u"Stopping the attachment text extractor"_s);
        // In the row that sends SIGHUP before SIGTERM, the reload notice must still appear, so a
        // stop that follows closely does not swallow the reload. In the other rows it must be
        // absent.
        QCOMPARE(run.out().contains(u"ConfigReloading"_s), signals.contains(SIGHUP));
        checkNoSecret(run);
    }

    // Takes one process through three reloads: a good file, a broken one, then a good one again.
    // The period differs each time, 5 and then 7, so that a wait cannot be satisfied by output of
    // an earlier step.
    void reload()
    {
        QJsonObject json = validConfig();
        const QString config = writeConfig(json);
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        startLooping(run, config);
        QVERIFY(run.out().contains(u"Wait time at the end of a loop iteration "_s));

        // A valid file: the notice and an empty line, then the summary and an empty line.
        json[u"period"_s] = 5;
        json[u"forceAll"_s] = true;
        writeConfig(json);
        // Taken before the signal, so that mid(before) holds only what the reload prints.
        const qsizetype before = run.out().size();
        run.signal(SIGHUP);
        QVERIFY(run.waitForOut(u"5 minutes"_s));
        // The summary ends with an empty line of its own.
        QVERIFY(QTest::qWaitFor([&] { return lines(run.out().mid(before)).size() >= 11; }, 60000));
        const QStringList reloaded = lines(run.out().mid(before));
        // The 11 lines are the notice, an empty line, eight summary lines and a last empty line.
        // The summary has one line more than in singleRunPass() because loop mode adds the wait
        // time.
        QVERIFY2(reloaded.size() == 11, qPrintable(run.out().mid(before)));
        QVERIFY(reloaded.at(0).contains(u"ConfigReloading"_s));
        QVERIFY(tracePrefix.match(reloaded.at(0)).hasMatch());
        QCOMPARE(reloaded.at(1), QString());
        QVERIFY(reloaded.at(5).startsWith(u"Force text extraction from all attachments "_s));
        QVERIFY(reloaded.at(5).endsWith(u" Yes"_s));
        QCOMPARE(reloaded.at(10), QString());

        // A broken file: one line on standard error, the process goes on.
        QFile::remove(config);
        QFile broken(config);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("{ \"period\": ");
        // Closing flushes the cut-off JSON to disk. The signal must come after it, or the process
        // could read an empty file.
        broken.close();
        run.signal(SIGHUP);
        QVERIFY(run.waitForErr(u"ConfigReloadingFailure"_s));
        // Output can arrive in pieces, so the text may be seen before its line is finished.
        // Waiting for the newline makes the checks below read the whole line.
        QVERIFY(run.waitForErr(u"\n"_s));
        QCOMPARE(lines(run.errors()).size(), 1);
        QVERIFY2(run.errors().contains(u"Error parsing JSON file ["_s + config + u"]"_s), qPrintable(run.errors()));
        QVERIFY(run.running());

        // Repaired: reloads normally again.
        json[u"period"_s] = 7;
        writeConfig(json);
        run.signal(SIGHUP);
        QVERIFY(run.waitForOut(u"7 minutes"_s));
        QVERIFY(run.running());

        run.signal(SIGTERM);
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        checkNoSecret(run);
    }

    // A reload reads "forceAll" from the file again: it replaces the
    // command line's -f, either way.
    void reloadReplacesForce_data()
    {
        // In both rows the file says the opposite of the option, so the summary has to flip when
        // the reload takes effect.
        QTest::addColumn<QString>("force");
        QTest::addColumn<bool>("fileForce");

        QTest::addRow("-f 1, file off") << u"1"_s << false;
        QTest::addRow("-f 0, file on") << u"0"_s << true;
    }

    void reloadReplacesForce()
    {
        QFETCH(QString, force);
        QFETCH(bool, fileForce);

        QJsonObject json = validConfig();
        json[u"forceAll"_s] = fileForce;
        const QString config = writeConfig(json);
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({config, u"-o"_s, u"0"_s, u"-f"_s, force});
        QVERIFY2(run.waitForOut(u"No attachment to analyze"_s), qPrintable(run.errors()));
        const QRegularExpression forceLine(u"^Force text extraction from all attachments \\.+ (Yes|No)$"_s,
                                           QRegularExpression::MultilineOption);
        // Before the reload the option wins. With "-f 1" and false in the file this shows Yes, and
        // after the signal the same line must show No.
        QCOMPARE(forceLine.match(run.out()).captured(1), fileForce ? u"No"_s : u"Yes"_s);

        const qsizetype before = run.out().size();
        run.signal(SIGHUP);
        QVERIFY(QTest::qWaitFor([&] { return lines(run.out().mid(before)).size() >= 11; }, 60000));
        QCOMPARE(forceLine.match(run.out().mid(before)).captured(1), fileForce ? u"Yes"_s : u"No"_s);
        run.signal(SIGTERM);
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
    }

    // A reload asked for during a pass waits for the pass to end.
    void reloadDuringPass()
    {
        // This attachment is handled by the worker named in the environment below, and it keeps
        // the pass busy until the test lets it go on.
        const qint64 held = m_store->addPart(u"held.txt"_s, faultAttachment("handshake"),
                                             {u"Content-Disposition: attachment"_s});
        QVERIFY(held > 0);
        QJsonObject json = validConfig();
        const QString config = writeConfig(json);
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY),
                       quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_dir.path(),
                                          QStringLiteral(QUORLEX_FAULT_WORKER)));
        run.start({config, u"-o"_s, u"0"_s});
        // The worker is inside the attachment.
        QString marker;
        // The "in-job" file shows that the worker has reached the attachment. It is searched for
        // in all subfolders, and its path is kept in marker for the removal below.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         QDirIterator it(m_dir.path(), {u"in-job"_s}, QDir::Files, QDirIterator::Subdirectories);
                         marker = it.hasNext() ? it.next() : QString();
                         return !marker.isEmpty();
                     },
                     120000),
                 qPrintable(run.errors()));
        json[u"period"_s] = 7;
        writeConfig(json);
        // The order matters: the signal is sent while the marker still exists, and the marker is
        // removed afterwards. The other way round, the pass could end before the reload was asked
        // for.
        run.signal(SIGHUP);
        QVERIFY(QFile::remove(marker));
        QVERIFY(run.waitForOut(u"ConfigReloading"_s));
        // Stored before the reload came: the pass was not interrupted.
        QVERIFY(m_store->text(held).has_value());
        QVERIFY(run.waitForOut(u"7 minutes"_s));
        const QStringList out = messages(run.out());
        const qsizetype extracted = out.indexOf(u"Extracting attachment: held.txt"_s);
        // Position 0 is the banner, so a real match is above 0, and a missing line gives -1.
        QVERIFY(extracted > 0);
        qsizetype reloading = -1;
        // The reload line is searched by a part of its text, which indexOf() on a list cannot do
        // because it compares whole items.
        for (qsizetype i = 0; i < out.size() && reloading < 0; ++i) {
            if (out.at(i).contains(u"ConfigReloading"_s)) {
                reloading = i;
            }
        }
        QVERIFY(reloading > extracted);
        QCOMPARE(run.errors(), QString());
        run.signal(SIGTERM);
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
    }

    void stopDuringPass()
    {
        // Enough parts for the signal to arrive while the pass is still running. The number is
        // repeated as text in the wait below, so change both together.
        constexpr int parts = 150;
        for (int i = 0; i < parts; ++i) {
            QVERIFY(m_store->addPart(u"part-%1.txt"_s.arg(i), QByteArray("text number ") + QByteArray::number(i),
                                     {u"Content-Disposition: attachment"_s})
                    > 0);
        }
        const QString config = writeConfig(validConfig());
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment());
        run.start({config, u"-o"_s, u"0"_s});
        QVERIFY(run.waitForOut(u"Number of attachments to process: 150"_s));
        run.signal(SIGTERM);
        // The wait is given a longer limit because the process has to extract the remaining parts
        // before it can exit.
        QVERIFY(run.finish(120000));
        QCOMPARE(run.exitCode(), 0);

        // The pass ran to its end before the stop took effect.
        QCOMPARE(run.out().count(u"Extracting attachment: "_s), parts);
        const QStringList out = messages(run.out());
        QCOMPARE(out.last(), u"Stopping the attachment text extractor"_s);
        // Parts are handled in the order they were added, so part-149.txt comes right before the
        // stop line.
        QCOMPARE(out.at(out.size() - 2), u"Extracting attachment: part-%1.txt"_s.arg(parts - 1));
        QString remaining;
        // Asks the database itself: no part may be left without text, which the console lines
        // alone would not prove.
        QVERIFY(m_server.psql(u"SELECT count(*) FROM t_part WHERE c_text IS NULL"_s, database, &remaining));
        QCOMPARE(remaining, u"0"_s);
    }

    void failingStartGivesStatus3()
    {
        // A clear password in the file, and a key file that cannot be created:
        // the summary cannot encrypt the password, and start-up fails.
        QJsonObject json = validConfig();
        // The leading "C" marks the value as a clear password, in place of the encrypted one from
        // validConfig().
        json[u"dbPassword"_s] = u"C"_s + password;
        const QString config = writeConfig(json);
        QProcessEnvironment env = environment();
        // Folders cannot be created under /proc, not even by root, so creating the key file fails
        // whatever account runs the test.
        env.insert(u"QUORLEX_KEY_FILE"_s, u"/proc/quorlex/no/such/folder/quorlex.key"_s);

        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), env);
        run.start({config});
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        // Status 3 sets a failed start apart from the command-line and configuration errors, which
        // give 1 in commandLine_data().
        QCOMPARE(run.exitCode(), 3);
        const QStringList err = messages(run.errors());
        QCOMPARE(err.size(), 1);
        QVERIFY2(err.first().startsWith(u"Error encountered: "_s), qPrintable(run.errors()));
        QVERIFY(!run.out().contains(u"Stopping the attachment text extractor"_s));
        checkNoSecret(run);
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The class is declared in a
// .cpp file, which is why the generated .moc has to be included after it.
QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
