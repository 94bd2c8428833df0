// SPDX-License-Identifier: GPL-3.0-or-later
//
// The real program under a stand-in for systemd: NOTIFY_SOCKET names a
// Unix datagram socket that the test reads. Ready once the configuration
// is loaded, the pass's status as it goes, the watchdog's keep-alive (and
// its interval raised when the unit's is shorter than what one attachment
// may take), stopping at the end.

#include "ConfigFile.h"
#include "PassFixture.h"
#include "QuorlexRun.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
const QString role = u"quorlex_notify"_s;
const QString password = u"Notify-Pa55 word"_s;
const QString database = u"mailstore"_s;
// In seconds. It is written into the configuration and also used to work out the expected watchdog
// interval, so the two stay in step.
constexpr int extractTimeout = 10;

// The socket systemd would listen on: one datagram per notification.
class NotifySocket
{
public:
    // Binds at once, so notifications can be received as soon as the object exists. Failures are
    // not thrown: the object stays unbound, and the caller must ask isBound().
    explicit NotifySocket(const QString &path)
        : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // A name as long as sun_path is refused as well. The structure starts zeroed, so a shorter
        // name always keeps its terminating null.
        if (m_fd < 0 || size_t(name.size()) >= sizeof(address.sun_path)) {
            return;
        }
        memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }

    // Binding creates a file, and a later bind to an existing name fails. Removing it here lets
    // the next data row use the same path.
    ~NotifySocket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        ::unlink(QFile::encodeName(m_path).constData());
    }

    bool isBound() const
    {
        return m_bound;
    }

    /// Every datagram waiting now, in the order sent.
    QStringList take()
    {
        QStringList messages;
        char buffer[4096];
        for (;;) {
            // The socket is non-blocking, so an empty queue gives -1 at once and ends the loop
            // instead of waiting. A datagram longer than the buffer would be cut.
            const ssize_t size = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (size < 0) {
                return messages;
            }
            messages << QString::fromUtf8(buffer, size);
        }
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_bound = false;
};
} // namespace

// Each row runs the program once against the bound socket and reads the queued datagrams after it
// has exited, then checks their order and content.
class TestServiceNotify : public QObject, protected PassFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startPassFixture(role, password, database, &error), qPrintable(error));
        // The three parts are added once and stay for all rows, since nothing here clears the
        // store between them.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(m_store->addPart(u"note%1.txt"_s.arg(i), "Plain words to extract.\n",
                                     {u"Content-Disposition: attachment"_s})
                    > 0);
        }
    }

    void notifications_data()
    {
        QTest::addColumn<bool>("forceAll");
        QTest::addColumn<QString>("watchdogUsec");
        QTest::addColumn<int>("total");
        QTest::addColumn<QString>("raisedTo");

        // The interval is in microseconds: (10 + 600) * 1000000 gives 610000000. One second is
        // shorter and must be raised to it, while 3600 seconds is long enough, so no raise is
        // expected.
        const QString longest = QString::number((extractTimeout + 600) * qint64(1000000));
        QTest::addRow("a pass, no watchdog") << true << QString() << 3 << QString();
        QTest::addRow("a watchdog shorter than one attachment may take") << true << u"1000000"_s << 3 << longest;
        QTest::addRow("a watchdog long enough") << true << u"3600000000"_s << 3 << QString();
        // Without forceAll only parts that have no text yet are taken. This row counts 0 because
        // the forcing rows before it have already stored all three, so it must stay after them.
        QTest::addRow("nothing to extract") << false << u"3600000000"_s << 0 << QString();
    }

    void notifications()
    {
        QFETCH(bool, forceAll);
        QFETCH(QString, watchdogUsec);
        QFETCH(int, total);
        QFETCH(QString, raisedTo);

        // The socket has to be bound before the program starts, or the first notification would
        // have nowhere to go.
        NotifySocket socket(m_dir.filePath(u"notify"_s));
        QVERIFY(socket.isBound());
        QJsonObject config = mailStoreConfig(m_server.host(), m_server.port(), role, m_encryptedPassword, database, true);
        config.insert(u"forceAll"_s, forceAll);
        config.insert(u"extractTimeout"_s, extractTimeout);
        const QString path = writeConfigFile(m_dir.filePath(u"quorlex.json"_s), config);
        QVERIFY(!path.isEmpty());

        QProcessEnvironment environment = quorlexEnvironment(m_dir.filePath(u"quorlex.key"_s), m_tmp,
                                                             QStringLiteral(QUORLEX_EXTRACTOR));
        environment.insert(u"NOTIFY_SOCKET"_s, m_dir.filePath(u"notify"_s));
        // The variable is left out, not set to an empty value, when the row has no watchdog.
        if (!watchdogUsec.isEmpty()) {
            environment.insert(u"WATCHDOG_USEC"_s, watchdogUsec);
        }
        QuorlexRun run(QStringLiteral(QUORLEX_BINARY), environment);
        run.start({path});
        QVERIFY(run.finish());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        QVERIFY2(run.errors().trimmed().isEmpty(), qPrintable(run.errors()));

        const QStringList messages = socket.take();
        QVERIFY2(messages.size() >= 3, qPrintable(messages.join(u" | "_s)));
        QCOMPARE(messages.constFirst(), u"READY=1"_s);
        QCOMPARE(messages.constLast(), u"STOPPING=1"_s);

        // Every status is the pass's, its count never going back, from none to all.
        const QRegularExpression statusLine(u"^STATUS=pass 1: (\\d+) of (\\d+) attachments\\nWATCHDOG=1$"_s);
        QList<int> done;
        for (const QString &message : messages) {
            const QRegularExpressionMatch match = statusLine.match(message);
            if (match.hasMatch()) {
                QCOMPARE(match.captured(2).toInt(), total);
                done << match.captured(1).toInt();
            }
        }
        // Checked first, because constFirst() and constLast() must not be called on an empty list.
        QVERIFY2(!done.isEmpty(), qPrintable(messages.join(u" | "_s)));
        QCOMPARE(done.constFirst(), 0);
        QCOMPARE(done.constLast(), total);
        // Equal neighbours are accepted, so a count may be reported twice but may not drop.
        QVERIFY(std::is_sorted(done.cbegin(), done.cend()));

        const QStringList raised = messages.filter(u"WATCHDOG_USEC="_s);
        QCOMPARE(raised, raisedTo.isEmpty() ? QStringList{} : QStringList{u"WATCHDOG_USEC="_s + raisedTo});
        // With a watchdog, the keep-alive starts at once, before the first pass.
        QCOMPARE(messages.indexOf(u"WATCHDOG=1"_s) >= 0, !watchdogUsec.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServiceNotify)
#include "tst_servicenotify.moc"
