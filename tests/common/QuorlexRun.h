// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <sys/types.h>

/**
 * The environment of a quorlex run in the tests: the caller's without its
 * locale settings, then @p lang as LANG (none when null), the key file, the
 * temporary folder and, when given, the extraction worker.
 */
inline QProcessEnvironment quorlexEnvironment(const QString &keyFile, const QString &temporaryFolder,
                                              const QString &worker = QString(),
                                              const QString &lang = QStringLiteral("en_US.UTF-8"))
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The other variables take precedence over LANG, so one left over from the caller would defeat
    // the language asked for.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE", "LANG"}) {
        env.remove(QString::fromLatin1(name));
    }
    // An empty but non-null string still sets LANG, to an empty value.
    if (!lang.isNull()) {
        env.insert(QStringLiteral("LANG"), lang);
    }
    env.insert(QStringLiteral("QUORLEX_KEY_FILE"), keyFile);
    env.insert(QStringLiteral("TMPDIR"), temporaryFolder);
    // Without a worker, a QUORLEX_EXTRACTOR from the caller's environment stays in effect.
    if (!worker.isEmpty()) {
        env.insert(QStringLiteral("QUORLEX_EXTRACTOR"), worker);
    }
    return env;
}

/// One run of a program of ours, its output gathered as it comes.
class QuorlexRun
{
public:
    QuorlexRun(const QString &program, const QProcessEnvironment &environment)
        : m_program(program)
    {
        m_process.setProcessEnvironment(environment);
        // Runs only while events are processed, which the waiting methods below do through
        // QTest::qWaitFor().
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process, [this] {
            m_err += QString::fromUtf8(m_process.readAllStandardError());
        });
    }

    ~QuorlexRun()
    {
        // A test that fails midway must not leave its program running.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void start(const QStringList &arguments)
    {
        // Does not wait; a program that cannot be started shows up as NotRunning in the waits
        // below.
        m_process.start(m_program, arguments);
    }

    bool waitForOut(const QString &needle, int timeoutMs = 60000)
    {
        // The end of the process also ends the wait, so a program that died early does not cost
        // the full timeout. The second check then decides. All output so far is searched, so text
        // that came before the call counts too.
        return QTest::qWaitFor([&] { return m_out.contains(needle) || m_process.state() == QProcess::NotRunning; },
                               timeoutMs)
            && m_out.contains(needle);
    }

    bool waitForErr(const QString &needle, int timeoutMs = 60000)
    {
        return QTest::qWaitFor([&] { return m_err.contains(needle) || m_process.state() == QProcess::NotRunning; },
                               timeoutMs)
            && m_err.contains(needle);
    }

    // Call it only while the process runs: processId() is 0 otherwise, and kill() takes 0 as the
    // caller's own process group.
    void signal(int number)
    {
        ::kill(pid_t(m_process.processId()), number);
    }

    bool finish(int timeoutMs = 120000)
    {
        // A timeout returns false and leaves the process running; the destructor kills it at the
        // latest.
        const bool done = QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return done;
    }

    /// Standard error without Qt's own four-line notice about a locale that is not installed.
    QString errors() const
    {
        QStringList kept;
        const QStringList all = m_err.split(u'\n');
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (all.at(i).startsWith(QStringLiteral("Detected locale \"")) && all.at(i).endsWith(QStringLiteral("which is not UTF-8."))) {
                // Together with the loop's own increment this skips four lines: a notice starting
                // at index 5 covers 5 to 8, and the loop goes on at 9.
                i += 3;
                continue;
            }
            kept << all.at(i);
        }
        return kept.join(u'\n');
    }

    qint64 pid() const
    {
        return m_process.processId();
    }

    bool running() const
    {
        return m_process.state() == QProcess::Running;
    }

    int exitCode() const
    {
        // Meaningful only once the process has ended, and only when exitStatus() is NormalExit.
        return m_process.exitCode();
    }

    QProcess::ExitStatus exitStatus() const
    {
        return m_process.exitStatus();
    }

    const QString &out() const
    {
        return m_out;
    }

    const QString &rawErr() const
    {
        return m_err;
    }

private:
    QString m_program;
    QProcess m_process;
    QString m_out;
    QString m_err;
};
