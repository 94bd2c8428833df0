// SPDX-License-Identifier: GPL-3.0-or-later

#include "PgServer.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace
{
// Upper limit in milliseconds for one external program run by runProgram(). It lies above the 60
// seconds that startServer() gives pg_ctl, so a slow start is normally reported by pg_ctl itself
// and not cut off here.
constexpr int CommandTimeoutMs = 120 * 1000;

// The newest server found under Debian's versioned folders.
QString findServerBinaries()
{
    QDir root(u"/usr/lib/postgresql"_s);
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCollator collator;
    // Digit runs are weighed as numbers, so 16 counts as newer than 9, where a comparison
    // character by character would put 9 first.
    collator.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), [&](const QString &a, const QString &b) {
        // Greater sorts first, so the loop below can return the first folder that qualifies.
        return collator.compare(a, b) > 0;
    });
    for (const QString &version : versions) {
        const QString bin = root.filePath(version + u"/bin"_s);
        // A folder may hold only part of an installation. Each program run later from this folder
        // has to be there, otherwise the next older version is tried.
        if (QFileInfo(bin + u"/initdb"_s).isExecutable() && QFileInfo(bin + u"/pg_ctl"_s).isExecutable()
            && QFileInfo(bin + u"/psql"_s).isExecutable()) {
            return bin;
        }
    }
    // Also reached when the root folder does not exist, as the version list is then empty; start()
    // turns the empty result into its error.
    return QString();
}

} // namespace

// Binds a socket to port 0, reads back the number the kernel assigned and closes the socket again.
// Nothing reserves the port after the return, so the caller has to use it soon and be ready to
// find it taken, as start() is with its retries. 0 means failure.
quint16 PgServer::freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        // The socket address holds the port in network byte order.
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

namespace
{

// Makes a quoted value for postgresql.conf, where a single quote inside the value is written
// twice: /tmp/it's becomes '/tmp/it''s'.
QString configText(const QString &value)
{
    QString quoted = value;
    quoted.replace(u'\'', u"''"_s);
    return u'\'' + quoted + u'\'';
}

// Trimming first keeps a final newline from counting as a line. With 25 lines and a count of 20,
// mid(5) drops the first five; a shorter text comes back whole.
QString lastLines(const QString &text, int count)
{
    QStringList lines = text.trimmed().split(u'\n');
    if (lines.size() > count) {
        lines = lines.mid(lines.size() - count);
    }
    return lines.join(u'\n');
}
} // namespace

struct PgServer::Private {
    // Holds the data folder, the log and the Unix socket, and is the working directory of the
    // programs run here. It goes away with this object, so the server has to be stopped before.
    QTemporaryDir dir{QDir::tempPath() + u"/quorlex-pg-XXXXXX"_s};
    QString binDir;
    QString superuser = u"quorlex_admin"_s;
    // 0 until the first start() has picked one. stop() leaves it alone, so that a restart can come
    // back on the same port.
    quint16 port = 0;
    // Records what start() and stop() did; it does not probe the server process.
    bool running = false;
    // Describes the latest failure. Success does not clear it, so it means something only after a
    // call that returned false.
    QString error;
    // Set when the server has to run under the postgres account (we are root).
    uid_t uid = 0;
    // Like uid, filled in by start() and meaningful only while dropPrivileges is true.
    gid_t gid = 0;
    bool dropPrivileges = false;

    QString dataDirectory() const
    {
        return dir.filePath(u"data"_s);
    }

    QString logFile() const
    {
        return dir.filePath(u"server.log"_s);
    }

    QProcessEnvironment environment() const
    {
        // The caller's PG* settings must not steer our own commands.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QStringList keys = env.keys();
        for (const QString &key : keys) {
            if (key.startsWith(u"PG"_s)) {
                env.remove(key);
            }
        }
        // LC_ALL outranks the other locale variables, so the programs' messages and encoding do
        // not depend on the caller's language.
        env.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
        return env;
    }

    // Runs a server program, as the postgres account when we are root.
    bool runServerTool(const QString &tool, const QStringList &arguments, QString *output = nullptr)
    {
        // Needs binDir, which start() sets before it runs its first tool.
        QString program = QDir(binDir).filePath(tool);
        QStringList args = arguments;
        if (dropPrivileges) {
            const QString setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
            if (setpriv.isEmpty()) {
                error = u"running as root, but setpriv is not available to start the server as postgres"_s;
                return false;
            }
            // The command becomes an argument of setpriv, as in "setpriv --reuid=N --regid=N
            // --init-groups -- /path/pg_ctl -D ...". The "--" ends setpriv's own options, so that
            // those of the tool reach the tool.
            args = QStringList{u"--reuid=%1"_s.arg(uid), u"--regid=%1"_s.arg(gid), u"--init-groups"_s, u"--"_s,
                               program}
                + args;
            program = setpriv;
        }
        return runProgram(program, args, QProcessEnvironment(), QByteArray(), output);
    }

    // Runs a program to its end, blocking the caller. Only a normal exit with code 0 counts as
    // success; a failed start, a crash, a timeout and another exit code each set the error and
    // return false.
    bool runProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &extra,
                    const QByteArray &input, QString *output)
    {
        QProcess process;
        QProcessEnvironment env = environment();
        // Added after environment() has dropped the PG* variables, so the ones psql() passes on
        // purpose survive.
        env.insert(extra);
        process.setProcessEnvironment(env);
        // The caller's current folder may be closed to the postgres account; this one belongs to
        // it when we are root.
        process.setWorkingDirectory(dir.path());
        process.start(program, arguments);
        if (!process.waitForStarted()) {
            error = u"%1 could not be started: %2"_s.arg(program, process.errorString());
            return false;
        }
        if (!input.isEmpty()) {
            process.write(input);
        }
        // Signals the end of input once the pending data is written. Without it psql, which reads
        // its script from standard input, would wait for more until the timeout.
        process.closeWriteChannel();
        const bool finished = process.waitForFinished(CommandTimeoutMs);
        if (!finished) {
            process.kill();
            // Collects the killed process before its remaining output is read and the QProcess is
            // destroyed.
            process.waitForFinished();
        }
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        // Filled before the result is checked, so a caller gets the output of a failed program
        // too.
        if (output) {
            *output = out.trimmed();
        }
        if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            // The message quotes the full argument list, so nothing confidential may be passed as
            // an argument. Standard output stands in when the program wrote nothing to standard
            // error.
            error = u"%1 %2 failed (%3): %4"_s.arg(QFileInfo(program).fileName(), arguments.join(u' '),
                                                    finished ? u"exit code %1"_s.arg(process.exitCode())
                                                             : u"timed out"_s,
                                                    lastLines(err.isEmpty() ? out : err, 20));
            return false;
        }
        return true;
    }

    // PostgreSQL takes the last value when a setting occurs more than once, so appending is enough
    // to override, for instance, an earlier port. The text has to end with a newline, or the next
    // call would continue its last line.
    bool appendConfig(const QString &lines)
    {
        QFile conf(QDir(dataDirectory()).filePath(u"postgresql.conf"_s));
        if (!conf.open(QIODevice::Append | QIODevice::Text)) {
            error = u"cannot write %1: %2"_s.arg(conf.fileName(), conf.errorString());
            return false;
        }
        conf.write(lines.toUtf8());
        return true;
    }

    // The server's own copy of a file it reads: owned by its account, mode 0600.
    bool installServerFile(const QString &source, const QString &name)
    {
        const QString target = QDir(dataDirectory()).filePath(name);
        // QFile::copy() does not overwrite, so the copy from an earlier call has to go first.
        QFile::remove(target);
        // PostgreSQL refuses a private key that other accounts can read.
        if (!QFile::copy(source, target)
            || !QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            error = u"cannot copy %1 into the cluster"_s.arg(source);
            return false;
        }
        // A copy made by root belongs to root, and with mode 0600 the postgres account could not
        // open it.
        if (dropPrivileges && ::chown(QFile::encodeName(target).constData(), uid, gid) != 0) {
            error = u"cannot hand %1 to the postgres account"_s.arg(target);
            return false;
        }
        return true;
    }

    // A reload is asynchronous: a setting changed with it tells when a new
    // session sees the new rules.
    int generation = 0;
    bool reloadAndWait()
    {
        // A stopped server reads its files at the next start anyway.
        if (!running) {
            return true;
        }
        // A new number for each reload, so that an earlier one cannot pass for this one: the third
        // call writes 3 and waits until a fresh session answers "3".
        ++generation;
        if (!appendConfig(u"quorlex_test.generation = %1\n"_s.arg(generation))
            || !runServerTool(u"pg_ctl"_s, {u"-D"_s, dataDirectory(), u"-s"_s, u"reload"_s})) {
            return false;
        }
        // 100 tries with pauses of 100 ms: at least ten seconds before giving up.
        for (int attempt = 0; attempt < 100; ++attempt) {
            QString seen;
            // The second argument of current_setting() makes an unknown setting yield null instead
            // of an error. A failed query just counts as "not yet".
            if (psql(u"SELECT current_setting('quorlex_test.generation', true)"_s, u"postgres"_s, {}, &seen)
                && seen == QString::number(generation)) {
                return true;
            }
            ::usleep(100 * 1000);
        }
        error = u"the server did not reload its configuration"_s;
        return false;
    }

    bool startServer()
    {
        // With -w, pg_ctl returns once the server accepts connections or the 60 seconds of -t are
        // over. The file given to -l is the one serverLog() reads.
        return runServerTool(u"pg_ctl"_s,
                             {u"-D"_s, dataDirectory(), u"-l"_s, logFile(), u"-w"_s, u"-t"_s, u"60"_s, u"-s"_s,
                              u"start"_s});
    }

    // psql quotes :"name" and :'name' variables itself, with libpq's escaping.
    // Their values travel in the environment, so that neither the command
    // line nor an error message ever shows them.
    bool psql(const QString &sql, const QString &database, const QList<std::pair<QString, QString>> &variables,
              QString *output)
    {
        if (!running) {
            error = u"the server is not running"_s;
            return false;
        }
        // Through the environment the database name stays a name, never a connection string.
        QProcessEnvironment env;
        // libpq takes a host that begins with a slash as a socket folder, so this connects over
        // the Unix socket, where initdb's trust rule asks for no password.
        env.insert(u"PGHOST"_s, dir.path());
        // Needed for the socket as well, since the port is part of the socket file's name.
        env.insert(u"PGPORT"_s, QString::number(port));
        env.insert(u"PGUSER"_s, superuser);
        env.insert(u"PGDATABASE"_s, database);
        env.insert(u"PGCLIENTENCODING"_s, u"UTF8"_s);
        QString script;
        for (const auto &[name, value] : variables) {
            const QString key = u"QUORLEX_PSQL_"_s + name;
            env.insert(key, value);
            // For a variable "role" this gives "\getenv role QUORLEX_PSQL_role". These lines have
            // to come before the SQL that uses :"role".
            script += u"\\getenv %1 %2\n"_s.arg(name, key);
        }
        script += sql + u'\n';
        // ON_ERROR_STOP makes psql stop with a nonzero exit code at the first SQL error; otherwise
        // it would go on and report success. -X skips the user's psqlrc, and -q, -A and -t leave
        // only bare values, which reloadAndWait() and importLargeObject() compare or parse.
        return runProgram(QDir(binDir).filePath(u"psql"_s),
                          {u"-X"_s, u"-q"_s, u"-A"_s, u"-t"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-f"_s, u"-"_s}, env,
                          script.toUtf8(), output);
    }

    // A test that crashes never reaches the destructor: a small watcher
    // stops the server and removes the folder once this process is gone.
    // The values reach the script as arguments, never as script text.
    void watchOwner()
    {
        static const QString script = u"while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
                                      "if [ -f \"$2/data/postmaster.pid\" ]; then\n"
                                      "  kill -QUIT \"$(head -n 1 \"$2/data/postmaster.pid\")\" 2>/dev/null\n"
                                      "  sleep 1\n"
                                      "fi\n"
                                      "rm -rf -- \"$2\"\n"_s;
        QProcess watcher;
        watcher.setProgram(u"/bin/sh"_s);
        // The first argument after the script becomes $0, so the process id is $1 and the folder
        // $2.
        watcher.setArguments({u"-c"_s, script, u"quorlex-pg-watch"_s, QString::number(::getpid()), dir.path()});
        // With inherited streams the watcher would hold the test's output open, and a reader of
        // that pipe would not see its end when the test exits.
        watcher.setStandardInputFile(QProcess::nullDevice());
        watcher.setStandardOutputFile(QProcess::nullDevice());
        watcher.setStandardErrorFile(QProcess::nullDevice());
        watcher.startDetached();
    }

    QString serverLog() const
    {
        QFile log(logFile());
        if (!log.open(QIODevice::ReadOnly | QIODevice::Text)) {
            return QString();
        }
        return lastLines(QString::fromUtf8(log.readAll()), 20);
    }
};

PgServer::PgServer()
    : d(std::make_unique<Private>())
{
}

PgServer::~PgServer()
{
    // The server has to be gone before d, and with it the temporary folder, is destroyed.
    stop();
}

// Does nothing when already running, so other methods can call it as a precondition. The first
// call finds the binaries, runs initdb and writes the settings; a later one after stop() reuses
// the cluster with its data.
bool PgServer::start()
{
    if (d->running) {
        return true;
    }
    if (!d->dir.isValid()) {
        d->error = u"cannot create the cluster folder: %1"_s.arg(d->dir.errorString());
        return false;
    }
    d->binDir = findServerBinaries();
    if (d->binDir.isEmpty()) {
        d->error = u"no PostgreSQL server found under /usr/lib/postgresql/*/bin"_s;
        return false;
    }

    // PostgreSQL refuses to run as root.
    if (::geteuid() == 0) {
        const passwd *account = ::getpwnam("postgres");
        if (!account) {
            d->error = u"running as root, but there is no postgres account to run the server"_s;
            return false;
        }
        // Copied at once, as getpwnam() returns storage that a later call may overwrite.
        d->uid = account->pw_uid;
        d->gid = account->pw_gid;
        d->dropPrivileges = true;
        // The temporary folder is private to root, so initdb under the postgres account could not
        // create the data folder in it otherwise.
        if (::chown(QFile::encodeName(d->dir.path()).constData(), d->uid, d->gid) != 0) {
            d->error = u"cannot hand %1 to the postgres account"_s.arg(d->dir.path());
            return false;
        }
    }

    // After stop() the cluster is still there: start it again as it was.
    const bool initialised = QFileInfo::exists(QDir(d->dataDirectory()).filePath(u"PG_VERSION"_s));
    if (!initialised) {
        if (!d->runServerTool(u"initdb"_s, {u"-D"_s, d->dataDirectory(), u"-U"_s, d->superuser,
                                            u"--auth-local=trust"_s, u"--auth-host=scram-sha-256"_s, u"-E"_s,
                                            u"UTF8"_s, u"--no-locale"_s, u"--no-sync"_s, u"--no-instructions"_s})) {
            return false;
        }
        // Turning off fsync and its companions gives up durability for speed, which a cluster that
        // is thrown away can afford. The socket goes into our own folder, where psql() looks for
        // it.
        if (!d->appendConfig(u"\n# throwaway test cluster\n"
                             "listen_addresses = '127.0.0.1'\n"
                             "unix_socket_directories = %1\n"
                             "fsync = off\n"
                             "synchronous_commit = off\n"
                             "full_page_writes = off\n"
                             "max_connections = 30\n"
                             "shared_buffers = 16MB\n"_s.arg(configText(d->dir.path())))) {
            return false;
        }
    }

    // Another process may take the free port before the server binds it.
    // A restarted server keeps its port while nobody else took it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A new cluster picks a port on every attempt. A restarted one first tries the port
        // already in its configuration and picks another only from the second attempt on.
        if (!initialised || attempt > 0) {
            d->port = freeLoopbackPort();
            if (d->port == 0) {
                d->error = u"no free loopback port"_s;
                return false;
            }
            if (!d->appendConfig(u"port = %1\n"_s.arg(d->port))) {
                return false;
            }
        }
        if (d->startServer()) {
            d->running = true;
            d->watchOwner();
            return true;
        }
        const QString log = d->serverLog();
        if (!log.isEmpty()) {
            // Each attempt replaces the error before the log is added, so in the end it describes
            // the last attempt.
            d->error += u"\nserver log:\n"_s + log;
        }
    }
    return false;
}

void PgServer::stop()
{
    if (!d->running) {
        return;
    }
    // Immediate mode skips the shutdown checkpoint, so a later start() goes through crash
    // recovery. -w waits until the server has ended, so that the folder is no longer in use when
    // it is removed.
    d->runServerTool(u"pg_ctl"_s, {u"-D"_s, d->dataDirectory(), u"-m"_s, u"immediate"_s, u"-w"_s, u"-s"_s, u"stop"_s});
    d->running = false;
}

bool PgServer::isRunning() const
{
    return d->running;
}

QString PgServer::errorString() const
{
    return d->error;
}

QString PgServer::host() const
{
    return u"127.0.0.1"_s;
}

quint16 PgServer::port() const
{
    return d->port;
}

QString PgServer::socketDirectory() const
{
    return d->dir.path();
}

QString PgServer::superuser() const
{
    return d->superuser;
}


bool PgServer::psql(const QString &sql, const QString &database, QString *output)
{
    return d->psql(sql, database, {}, output);
}

bool PgServer::enableTls(const QString &certificate, const QString &key, const QString &clientRoots)
{
    if (!start()) {
        return false;
    }
    // PostgreSQL resolves these relative names against the data folder, where installServerFile()
    // puts the copies. The files are installed before the configuration names them.
    QString lines = u"ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n"_s;
    if (!d->installServerFile(certificate, u"server.crt"_s) || !d->installServerFile(key, u"server.key"_s)) {
        return false;
    }
    if (!clientRoots.isEmpty()) {
        if (!d->installServerFile(clientRoots, u"client-roots.crt"_s)) {
            return false;
        }
        lines += u"ssl_ca_file = 'client-roots.crt'\n"_s;
    }
    return d->appendConfig(lines) && d->reloadAndWait();
}

bool PgServer::addHbaRules(const QString &lines)
{
    if (!start()) {
        return false;
    }
    QFile hba(QDir(d->dataDirectory()).filePath(u"pg_hba.conf"_s));
    if (!hba.open(QIODevice::ReadOnly | QIODevice::Text)) {
        d->error = u"cannot read %1: %2"_s.arg(hba.fileName(), hba.errorString());
        return false;
    }
    // The old rules are read before the file is truncated below, and the newline keeps the last
    // new rule apart from the first old one.
    const QByteArray rules = lines.toUtf8() + '\n' + hba.readAll();
    hba.close();
    // Rewritten in place, so that the owner and the mode stay the server's.
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) || hba.write(rules) != rules.size()) {
        d->error = u"cannot write %1: %2"_s.arg(hba.fileName(), hba.errorString());
        return false;
    }
    // Closing flushes the buffered text, which has to be in the file before the server rereads it.
    hba.close();
    return d->reloadAndWait();
}

bool PgServer::createRole(const QString &role, const QString &password)
{
    // psql quotes the role as an identifier and the password as a literal, so a role a"b arrives
    // as "a""b".
    return d->psql(u"CREATE ROLE :\"role\" LOGIN PASSWORD :'password';"_s, u"postgres"_s,
                   {{u"role"_s, role}, {u"password"_s, password}}, nullptr);
}

bool PgServer::createDatabase(const QString &database, const QString &owner)
{
    // The owner has to exist already.
    return d->psql(u"CREATE DATABASE :\"database\" OWNER :\"owner\";"_s, u"postgres"_s,
                   {{u"database"_s, database}, {u"owner"_s, owner}}, nullptr);
}

bool PgServer::createMailStore(const QString &database, const QString &owner)
{
    QFile file(QStringLiteral(QUORLEX_MAILSTORE_SQL));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        d->error = u"cannot read %1: %2"_s.arg(file.fileName(), file.errorString());
        return false;
    }
    QString sql = QString::fromUtf8(file.readAll());
    QList<std::pair<QString, QString>> variables;
    // Without an owner the tables belong to the superuser, who runs the script.
    if (!owner.isEmpty()) {
        // Created under the owner's role, the tables belong to it.
        sql.prepend(u"SET ROLE :\"owner\";\n"_s);
        variables.append({u"owner"_s, owner});
    }
    return d->psql(sql, database, variables, nullptr);
}

bool PgServer::startWithMailStore(const QString &role, const QString &password, const QString &database)
{
    // The order matters: the role has to exist before it can own the database, and the database
    // before it can take the tables. The first failure ends the chain and leaves its error.
    return (isRunning() || start()) && createRole(role, password) && createDatabase(database, role)
        && createMailStore(database, role);
}

quint32 PgServer::importLargeObject(const QString &database, const QByteArray &content)
{
    // The object belongs to the database's owner, as the mail server's own
    // objects would, so that the owner's role can read it.
    const QString sql =
        u"SELECT set_config('role', pg_get_userbyid(datdba)::text, false) FROM pg_database "
        "WHERE datname = current_database() \\g /dev/null\n"
        "SELECT lo_from_bytea(0, decode('%1', 'hex'));"_s.arg(QString::fromLatin1(content.toHex()));
    // The first query's result goes to /dev/null, so only the new identifier arrives here. The
    // content travels as hex digits, the bytes 00 41 FF as 0041ff, and so needs no quoting.
    QString output;
    if (!d->psql(sql, database, {}, &output)) {
        return 0;
    }
    bool ok = false;
    const quint32 oid = output.toUInt(&ok);
    // 0 is not a valid identifier, which leaves it free to mean failure.
    if (!ok || oid == 0) {
        d->error = u"lo_from_bytea gave no object identifier: %1"_s.arg(output);
        return 0;
    }
    return oid;
}
