// SPDX-License-Identifier: GPL-3.0-or-later
// quorlex-password as an operator runs it: a password on standard input, the
// "E" form on standard output, and that form decrypts to the same password
// under the same key file. Failures exit with 1, say why, and show no secret.

#include "Exception.h"
#include <cipher/InternalKeys.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// The initial values describe a tool that never started: with -1 and CrashExit, neither the
// success checks nor the refusal checks can pass by accident.
struct Run {
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

// Runs the tool once, start to end: feeds it the input, closes its standard input, waits, then
// collects exit state and both output streams. The arguments go as a list with no shell between,
// so nothing in them is expanded.
Run runTool(const QString &keyFile, const QByteArray &input, const QStringList &arguments = {})
{
    QProcess process;
    // The child gets the whole environment of the test plus the key path; the test's own
    // environment is left alone here.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORLEX_KEY_FILE"), keyFile);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QUORLEX_PASSWORD_BINARY), arguments);
    Run run;
    if (!process.waitForStarted()) {
        run.err = process.errorString().toUtf8();
        return run;
    }
    process.write(input);
    // Closing the channel gives the tool its end of file. Without it, the rows with no line feed
    // or no input at all could leave the tool waiting for more.
    process.closeWriteChannel();
    // After a minute the tool is killed, and the second wait collects it, so that the exit state
    // read below is final.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitCode();
    run.exitStatus = process.exitStatus();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Decrypts inside the test process, through the library and not the tool. The key path therefore
// goes into this process's own environment, where it stays until the next call replaces it.
QString decrypt(const QString &keyFile, const QString &prefixed)
{
    qputenv("QUORLEX_KEY_FILE", QFile::encodeName(keyFile));
    return InternalKeys::decryptPrefixedPassword(prefixed);
}

// A file that cannot be opened reads as an empty array, just like an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Runs the real program as a child process, once or twice per case, and judges it by its exit
// code, its two output streams and the key file it leaves behind. Each case has a key path of its
// own under one temporary folder, so no case sees the key of another. What the tool prints is then
// decrypted in the test process with the same key file.
class TestPasswordTool : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_serial = 0;

    // A key path of its own for each case, in a folder that does not exist yet.
    QString freshKeyFile()
    {
        // The counter goes up before use, so the first path is "case1/quorlex/quorlex.key" below
        // the temporary folder.
        return m_dir.filePath(QStringLiteral("case%1/quorlex/quorlex.key").arg(++m_serial));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
    }

    void encryptsWhatItReads_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("clear");

        QTest::addRow("one line") << QByteArray("s3cret\n") << QStringLiteral("s3cret");
        QTest::addRow("no final line feed") << QByteArray("s3cret") << QStringLiteral("s3cret");
        QTest::addRow("CR LF line end") << QByteArray("s3cret\r\n") << QStringLiteral("s3cret");
        // Only the line end is taken off: leading and trailing blanks belong to the password.
        QTest::addRow("blanks inside and around kept") << QByteArray("  two words  \n") << QStringLiteral("  two words  ");
        QTest::addRow("quotes, backslash, placeholders")
            << QByteArray("it's \"x\" \\ %1 $HOME `id`\n") << QStringLiteral("it's \"x\" \\ %1 $HOME `id`");
        QTest::addRow("non-ASCII UTF-8") << QStringLiteral("Pässwörd-日本\n").toUtf8() << QStringLiteral("Pässwörd-日本");
        QTest::addRow("only the first line") << QByteArray("first\nsecond\n") << QStringLiteral("first");
        QTest::addRow("long password") << QByteArray(4000, 'x') + '\n' << QString(4000, QLatin1Char('x'));
    }

    void encryptsWhatItReads()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, clear);
        const QString keyFile = freshKeyFile();

        const Run run = runTool(keyFile, input);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(run.out.endsWith('\n'));
        // Takes off exactly one character, the line feed checked above; any other line feed left
        // in the text then fails the next check.
        const QString printed = QString::fromUtf8(run.out).chopped(1);
        QVERIFY(!printed.contains(QLatin1Char('\n')));
        QVERIFY(printed.startsWith(QLatin1Char('E')));
        QVERIFY(!run.out.contains(clear.toUtf8()));
        QVERIFY(!run.err.contains(clear.toUtf8()));

        // The key was created where quorlex will look for it.
        QCOMPARE(readFile(keyFile).size(), 32);
        // The round trip is the real proof: the printed form, prefix included, must give back the
        // password from the table.
        QCOMPARE(decrypt(keyFile, printed), clear);
    }

    void keepsAnExistingKey()
    {
        const QString keyFile = freshKeyFile();
        const Run first = runTool(keyFile, "alpha\n");
        QCOMPARE(first.exitCode, 0);
        const QByteArray key = readFile(keyFile);

        const Run second = runTool(keyFile, "alpha\n");
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(readFile(keyFile), key);
        // A fresh nonce each time, both forms valid under the one key.
        QVERIFY(first.out != second.out);
        QCOMPARE(decrypt(keyFile, QString::fromUtf8(first.out.trimmed())), QStringLiteral("alpha"));
        QCOMPARE(decrypt(keyFile, QString::fromUtf8(second.out.trimmed())), QStringLiteral("alpha"));
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("keySetup");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");

        // The plain literal becomes a QString in its column, as QTest converts char pointers
        // streamed into a row.
        QTest::addRow("nothing on standard input") << QByteArray() << QString() << QStringList() << "no password";
        QTest::addRow("empty line") << QByteArray("\n") << QString() << QStringList() << "empty";
        QTest::addRow("invalid UTF-8") << QByteArray("pass\xff\xfeword\n") << QString() << QStringList() << "UTF-8";
        // Standard input holds a good password here, so the refusal can only come from the
        // argument.
        QTest::addRow("password given as an argument")
            << QByteArray("s3cret\n") << QString() << QStringList{QStringLiteral("s3cret")} << "unknown argument";
        QTest::addRow("key path is a folder") << QByteArray("s3cret\n") << "folder" << QStringList()
                                              << "not a regular file";
        QTest::addRow("key folder is a plain file")
            << QByteArray("s3cret\n") << "under-file" << QStringList() << "cannot open the key file";
        QTest::addRow("key file of the wrong size")
            << QByteArray("s3cret\n") << "short" << QStringList() << "holds 5 bytes";
    }

    void refuses()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, keySetup);
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);

        QString keyFile = freshKeyFile();
        // The folder is made beforehand, since some setups place something in it. With an empty
        // keySetup, no key file exists when the tool starts.
        QVERIFY(QDir().mkpath(QFileInfo(keyFile).absolutePath()));
        if (keySetup == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(keyFile));
        } else if (keySetup == QLatin1String("under-file")) {
            // A regular file where a folder should be: fails even for root.
            QFile blocker(QFileInfo(keyFile).absolutePath() + QStringLiteral("/plain"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
            keyFile = blocker.fileName() + QStringLiteral("/quorlex.key");
        } else if (keySetup == QLatin1String("short")) {
            QFile key(keyFile);
            QVERIFY(key.open(QIODevice::WriteOnly));
            // The file object goes out of scope at the end of this branch, which flushes and
            // closes it before the tool looks at the five bytes.
            key.write("12345");
        }

        const Run run = runTool(keyFile, input, arguments);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        QVERIFY2(run.err.startsWith("quorlex-password: "), run.err.constData());
        QVERIFY2(QString::fromUtf8(run.err).contains(reason), run.err.constData());
        // Every byte array contains the empty one, so the search for the password makes sense only
        // when the input holds more than blanks.
        if (!input.trimmed().isEmpty()) {
            QVERIFY(!run.err.contains(input.trimmed()));
        }
        if (keySetup == QLatin1String("short")) {
            // A key file that is there is never replaced.
            QCOMPARE(readFile(keyFile), QByteArray("12345"));
        }
    }
};

QTEST_GUILESS_MAIN(TestPasswordTool)
#include "tst_passwordtool.moc"
