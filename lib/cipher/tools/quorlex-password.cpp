// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex-password: reads a database password on standard input and prints
// its "E" form for the "dbPassword" key of the configuration file, encrypted
// under the key file that quorlex itself will use.

#include "Exception.h"
#include <cipher/InternalKeys.h>
#include <sysio/FdIo.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace
{
enum ExitStatus { Ok = 0, Failed = 1 };

const char usage[] =
    "Usage: quorlex-password [-h|--help]\n"
    "\n"
    "Reads one password line on standard input (without echo on a terminal)\n"
    "and prints its encrypted \"E\" form for the \"dbPassword\" key of the quorlex\n"
    "configuration file. The key file is $QUORLEX_KEY_FILE, or\n"
    "$XDG_CONFIG_HOME/quorlex/quorlex.key; it is created when missing. Run it\n"
    "with the same QUORLEX_KEY_FILE (and as the same account) as quorlex.\n";

// The terminal settings to put back, also when a signal ends the prompt.
termios savedTerminal;
volatile sig_atomic_t echoDisabled = 0;

void restoreTerminal()
{
    if (echoDisabled) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoDisabled = 0;
    }
}

void onSignal(int signal)
{
    // tcsetattr is async-signal-safe; a terminal left without echo is not.
    restoreTerminal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void disableEcho()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
        return;
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
        std::signal(signal, onSignal);
    }
    termios silent = savedTerminal;
    silent.c_lflag &= ~tcflag_t(ECHO);
    silent.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0) {
        echoDisabled = 1;
    }
}

int fail(const QString &message)
{
    std::fprintf(stderr, "quorlex-password: %s\n", message.toLocal8Bit().constData());
    return Failed;
}

// Reads up to the first line feed; false at end of input with nothing read.
bool readLine(QByteArray &line)
{
    bool any = false;
    char c;
    while (FdIo::readFully(STDIN_FILENO, &c, 1)) {
        any = true;
        if (c == '\n') {
            return true;
        }
        // Grown by hand: a reallocation by append() would free a copy of the password unwiped.
        if (line.size() == line.capacity()) {
            QByteArray larger;
            larger.reserve(std::max<qsizetype>(64, line.capacity() * 2));
            larger.append(line);
            explicit_bzero(line.data(), size_t(line.size()));
            line.swap(larger);
        }
        line.append(c);
    }
    return any;
}
} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return Ok;
        }
        // The argument is not repeated: it may be the password itself.
        return fail(QStringLiteral("unknown argument: the password is read on standard input (see --help)"));
    }

    const bool terminal = isatty(STDIN_FILENO);
    if (terminal) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    }
    QByteArray line;
    disableEcho();
    const bool gotLine = readLine(line);
    restoreTerminal();
    // The bytes are wiped however main is left.
    struct Wipe {
        QByteArray &bytes;
        ~Wipe() { explicit_bzero(bytes.data(), size_t(bytes.size())); }
    } wipeLine{line};

    if (!gotLine) {
        return fail(QStringLiteral("no password on standard input"));
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.isEmpty()) {
        return fail(QStringLiteral("the password is empty"));
    }

    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString clear = decoder.decode(line);
    if (decoder.hasError()) {
        return fail(QStringLiteral("the password is not valid UTF-8"));
    }

    try {
        InternalKeys keys;
        QString encrypted;
        keys.encrypt(clear, encrypted);
        clear.fill(QLatin1Char('\0'));
        std::printf("E%s\n", encrypted.toLatin1().constData());
        if (std::fflush(stdout) != 0) {
            return fail(QStringLiteral("cannot write to standard output: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (terminal) {
            std::fprintf(stderr, "(key file: %s)\n", QFile::encodeName(InternalKeys::keyFilePath()).constData());
        }
    } catch (Exception &e) {
        clear.fill(QLatin1Char('\0'));
        return fail(e.detail());
    }
    return Ok;
}
