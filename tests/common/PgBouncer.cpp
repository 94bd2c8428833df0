// SPDX-License-Identifier: GPL-3.0-or-later
#include "PgBouncer.h"

#include "PgServer.h"

#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
// A value of PgBouncer's files in double quotes, as its auth_file wants it.
QString quoted(const QString &text)
{
    QString result = text;
    // Quotes inside the value are doubled, so a"b is written as "a""b".
    return u'"' + result.replace(u'"', u"\"\""_s) + u'"';
}

// Whether something listens on the loopback port @p port.
bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection is only a probe and is closed at once without sending anything.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool writeFile(const QString &path, const QString &content)
{
    QFile file(path);
    // Compares UTF-8 bytes, not characters: "é" is one character but two bytes.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content.toUtf8()) == content.toUtf8().size();
}
} // namespace

PgBouncer::~PgBouncer()
{
    // Ends the child process before the members, among them its folder and QProcess, are
    // destroyed.
    stop();
}

// Writes the configuration and user files, hands them to the postgres account when run as root,
// launches the program and waits for its port. The server's host and port go into the
// configuration, so they must be settled before this call. On failure the reason is in m_error.
bool PgBouncer::start(PgServer &server, const QString &database, const QString &role, const QString &password,
                      const QString &poolMode, int poolSize)
{
    // With folders given, findExecutable searches only those and not PATH.
    const QString program = QStandardPaths::findExecutable(u"pgbouncer"_s, {u"/usr/sbin"_s, u"/usr/bin"_s});
    if (program.isEmpty() || !m_dir.isValid()) {
        m_error = u"no pgbouncer program, or no folder for it"_s;
        return false;
    }
    m_port = PgServer::freeLoopbackPort();
    const QString config = m_dir.filePath(u"pgbouncer.ini"_s);
    const QString users = m_dir.filePath(u"users.txt"_s);
    // The database has the same name on both sides, so clients connect as they would to the server
    // itself. The empty socket folder leaves TCP as the only way in, which is what accepts()
    // probes.
    const QString ini = u"[databases]\n"
                        "%1 = host=%2 port=%3 dbname=%1\n"
                        "[pgbouncer]\n"
                        "listen_addr = 127.0.0.1\n"
                        "listen_port = %4\n"
                        "unix_socket_dir =\n"
                        "auth_type = scram-sha-256\n"
                        "auth_file = %5\n"
                        "pool_mode = %6\n"
                        "default_pool_size = %7\n"
                        "max_client_conn = 100\n"
                        "logfile = %8\n"
                        "query_wait_timeout = 30\n"_s.arg(database, server.host(), QString::number(server.port()),
                                                          QString::number(m_port), users, poolMode,
                                                          QString::number(poolSize), m_dir.filePath(u"pgbouncer.log"_s));
    if (!writeFile(config, ini) || !writeFile(users, quoted(role) + u' ' + quoted(password) + u'\n')) {
        m_error = u"cannot write PgBouncer's files"_s;
        return false;
    }

    QString run = program;
    QStringList arguments{config};
    // PgBouncer refuses to run as root, so it is started under the postgres account.
    if (::geteuid() == 0) {
        const passwd *account = ::getpwnam("postgres");
        if (!account) {
            m_error = u"running as root, but there is no postgres account to run PgBouncer"_s;
            return false;
        }
        // The folder changes hands too: a QTemporaryDir is open to its owner only, and PgBouncer
        // has to read its files and create its log there.
        for (const QString &path : {m_dir.path(), config, users}) {
            if (::chown(QFile::encodeName(path).constData(), account->pw_uid, account->pw_gid) != 0) {
                m_error = u"cannot hand %1 to the postgres account"_s.arg(path);
                return false;
            }
        }
        // The "--" ends setpriv's own options. setpriv then replaces itself with PgBouncer, so
        // m_process still controls the right process in stop().
        arguments = QStringList{u"--reuid=%1"_s.arg(account->pw_uid), u"--regid=%1"_s.arg(account->pw_gid),
                                u"--init-groups"_s, u"--"_s, program, config};
        run = u"setpriv"_s;
    }
    // Merged so that the failure message below shows both output streams.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(run, arguments);
    if (!m_process.waitForStarted()) {
        m_error = u"pgbouncer could not be started: %1"_s.arg(m_process.errorString());
        return false;
    }
    // Up once it accepts connections on its port.
    for (int tries = 0; tries < 100; ++tries) {
        if (accepts(m_port)) {
            return true;
        }
        // No point in waiting for a process that has already ended. Otherwise the loop gives up
        // after 100 tries 50 ms apart, about five seconds.
        if (m_process.state() == QProcess::NotRunning) {
            break;
        }
        QThread::msleep(50);
    }
    // Built before stop(), while the output and log still describe the failed start.
    m_error = u"pgbouncer did not come up: %1 %2"_s.arg(QString::fromUtf8(m_process.readAll()), log());
    stop();
    return false;
}

void PgBouncer::stop()
{
    // Makes repeated calls harmless, such as the destructor's after an explicit stop().
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.terminate();
    // Allows ten seconds for an orderly exit, then kills the process and waits again so that it is
    // reaped.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString PgBouncer::log() const
{
    QFile file(m_dir.filePath(u"pgbouncer.log"_s));
    // An absent log gives an empty string, as when PgBouncer fails before opening it.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
