// SPDX-License-Identifier: GPL-3.0-or-later

#include <Exception.h>
#include <pgsql/PgConnection.h>
#include <PgServer.h>

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace
{
// The role, password and database the test server is set up with; connect() uses the same three,
// so a change here reaches both sides.
const QString Role = u"quorlex_reader"_s;
const QString Password = u"Tr0ub4dor&3-secret"_s;
const QString Database = u"mailstore"_s;
} // namespace

// Tests PgConnection against a real PostgreSQL server that is started once for the whole class.
// Before each test function and each data row, init() empties the mail tables, so the tests can
// count rows from zero. A typical test opens a connection with connect(), works through it, then
// asks psqlValue() what another session sees, which separates committed work from work still
// pending. Failures are checked by the text of the exception, which begins with the signature of
// the method that threw.
class TestPgConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void refusedPassword_data();
    void refusedPassword();
    void connectFailure_data();
    void connectFailure();
    void sessionSettings_data();
    void sessionSettings();
    void queries();
    void noRow_data();
    void noRow();
    void cellsAndNulls();
    void statementFailure_data();
    void statementFailure();
    void closedConnection_data();
    void closedConnection();
    void transactions_data();
    void transactions();
    void isolation_data();
    void isolation();
    void failedTransactionDoesNotCommit();
    void boundParameters_data();
    void boundParameters();
    void boundParameterFailure();
    void transactionGuard_data();
    void transactionGuard();
    void clearPasswordSettings_data();
    void clearPasswordSettings();
    void nestedTransactionRefused();
    void closeRollsBack();
    void largeObject_data();
    void largeObject();
    void missingLargeObject_data();
    void missingLargeObject();
    void largeObjectOwnTransaction();
    void writtenLargeObject_data();
    void writtenLargeObject();
    void transactionSettings_data();
    void transactionSettings();
    void noticesAsOneLine();
    void connectionOptions();
    // Stops and restarts the server: keep it last.
    void serverGone();

private:
    std::unique_ptr<PgConnection> connect();
    QString psqlValue(const QString &sql);

    // Shared by all tests: whatever a test changes on the server itself, such as a role's
    // password, has to be undone before the next one.
    PgServer m_server;
};

void TestPgConnection::initTestCase()
{
    QVERIFY2(m_server.startWithMailStore(Role, Password, Database), qPrintable(m_server.errorString()));
}

void TestPgConnection::init()
{
    // One statement names all three tables, as PostgreSQL refuses to truncate a table that a
    // foreign key refers to unless the referring table is emptied along with it.
    QVERIFY2(m_server.psql(u"TRUNCATE r_part_header, t_header, t_part"_s, Database),
             qPrintable(m_server.errorString()));
}

// Returns an open connection or lets the exception of open() out, which fails the calling test.
// The "C" in front marks the password as clear text for this constructor, which rejects one
// without a prefix it knows.
std::unique_ptr<PgConnection> TestPgConnection::connect()
{
    auto connection =
        std::make_unique<PgConnection>(0, Database, Role, u"C"_s + Password, m_server.host(), m_server.port());
    connection->open();
    return connection;
}

// Runs the statement in a session apart from the connection under test, so it sees only committed
// data. When psql fails, the reason is returned as the value: it matches no expected result and
// shows up in the failed comparison.
QString TestPgConnection::psqlValue(const QString &sql)
{
    QString output;
    if (!m_server.psql(sql, Database, &output)) {
        return u"psql failed: "_s + m_server.errorString();
    }
    return output;
}

void TestPgConnection::refusedPassword_data()
{
    QTest::addColumn<QString>("password");

    QTest::addRow("no prefix") << Password;
    // The prefix is case-sensitive, so a small "c" is refused like any unknown letter.
    QTest::addRow("lower-case prefix") << u"c"_s + Password;
    QTest::addRow("unknown prefix") << u"X"_s + Password;
    QTest::addRow("empty") << QString();
}

void TestPgConnection::refusedPassword()
{
    QFETCH(QString, password);

    try {
        PgConnection connection(0, Database, Role, password, m_server.host(), m_server.port());
        // By default QFAIL records the failure and returns without throwing, so the handler below
        // deals only with what the constructor threw. The refusal comes from the constructor
        // itself; open() is never reached.
        QFAIL("a password without the \"C\" prefix was accepted");
    } catch (Exception &e) {
        QVERIFY2(e.detail().startsWith(u"PgConnection::PgConnection("_s), qPrintable(e.detail()));
        QVERIFY2(!e.detail().contains(Password), "the message shows the password");
    }
}

void TestPgConnection::connectFailure_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<QString>("libpqMessage");
    // A server that is up and turned us down, against one nobody answers for.
    QTest::addColumn<QString>("state");

    const QString wrong = u"Wr0ng-but-secret"_s;
    QTest::addRow("wrong password") << Database << Role << wrong << false
                                    << u"password authentication failed for user \"%1\""_s.arg(Role) << u"08004"_s;
    // PostgreSQL answers an unknown role with the same words as a wrong password, so the two rows
    // expect the same message apart from the name.
    QTest::addRow("unknown role") << Database << u"nobody"_s << wrong << false
                                  << u"password authentication failed for user \"nobody\""_s << u"08004"_s;
    QTest::addRow("unknown database") << u"nosuchdb"_s << Role << Password << false
                                      << u"database \"nosuchdb\" does not exist"_s << u"08004"_s;
    // Connection parameters inside an argument must stay plain text.
    QTest::addRow("parameters in the database name")
        << u"dbname=postgres user=%1"_s.arg(m_server.superuser()) << Role << Password << false
        << u"database \"dbname=postgres user=%1\" does not exist"_s.arg(m_server.superuser()) << u"08004"_s;
    // libpq can expand a database name that holds "=" or starts like a URI into a full connection
    // string. Were that to happen, this row and the one above would aim at the database "postgres"
    // rather than fail on a strange name.
    QTest::addRow("URI as database name") << u"postgresql:///postgres"_s << Role << Password << false
                                          << u"database \"postgresql:///postgres\" does not exist"_s << u"08004"_s;
    // Only a flag here: the port number is not known until connectFailure() has reserved one.
    QTest::addRow("closed port") << Database << Role << Password << true << u"Connection refused"_s << u"08001"_s;
}

void TestPgConnection::connectFailure()
{
    QFETCH(QString, database);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, closedPort);
    QFETCH(QString, libpqMessage);
    QFETCH(QString, state);

    // A bound socket that does not listen refuses connections, and keeps the
    // port from anyone else meanwhile.
    quint16 port = m_server.port();
    // Stays at -1 for the rows that use the real server port, and the guard below then has nothing
    // to close.
    const int blocker = closedPort ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    auto release = qScopeGuard([blocker] {
        if (blocker >= 0) {
            ::close(blocker);
        }
    });
    if (closedPort) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        QVERIFY(blocker >= 0);
        // The port in the address is still 0 from the initialisation, which asks the kernel to
        // pick a free one. No listen() may follow, or the connection would no longer be refused.
        QVERIFY(::bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);
        // Reads back the port the kernel chose; it comes in network byte order, hence the
        // conversion on the next line.
        QVERIFY(::getsockname(blocker, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        port = ntohs(address.sin_port);
    }

    PgConnection connection(0, database, user, u"C"_s + password, m_server.host(), port);
    try {
        connection.open();
        QFAIL("open() succeeded");
    } catch (PgError &e) {
        const QString message = e.detail();
        // The handler takes PgError and not the wider Exception because the state code is read
        // from it. An exception of another type leaves the function and fails the test.
        QCOMPARE(e.sqlState(), state);
        QVERIFY2(message.startsWith(u"void PgConnection::open() -> "_s), qPrintable(message));
        QVERIFY2(message.contains(libpqMessage), qPrintable(message));
        QVERIFY2(!message.contains(password), "the message shows the password");
        QVERIFY2(!message.endsWith(u'\n'), qPrintable(message));
    }
    // A failed open() leaves the object closed and without a transaction, and close() may still be
    // called on it.
    QVERIFY(!connection.isOpen());
    QVERIFY(!connection.inTransaction());
    connection.close();
}

void TestPgConnection::sessionSettings_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("expected");

    QTest::addRow("client encoding") << u"client_encoding"_s << u"UTF8"_s;
    QTest::addRow("application name") << u"application_name"_s << u"quorlex"_s;
    QTest::addRow("role") << u"session_authorization"_s << Role;
}

void TestPgConnection::sessionSettings()
{
    QFETCH(QString, setting);
    QFETCH(QString, expected);

    // PGCLIENTENCODING would win over a default, never over an explicit setting.
    qputenv("PGCLIENTENCODING", "LATIN1");
    auto restore = qScopeGuard([] { qunsetenv("PGCLIENTENCODING"); });
    const auto connection = connect();
    QVERIFY(connection->isOpen());
    // The setting name is pasted into the statement, which is fine for the fixed names of the
    // table above. The single cell is read as at(0, 0).
    const auto result = connection->readSql(u"SELECT current_setting('%1')"_s.arg(setting));
    QVERIFY(result);
    QCOMPARE(result->at(0, 0)->toStr(-1), expected);
}

// Covers the counts that come back. Three inserted rows give 3, the update of contents 2 and 3
// gives 2, an update that matches nothing gives 0 without an error, and exec() gives 0 for SET but
// 1 for the DELETE of one row.
void TestPgConnection::queries()
{
    const auto connection = connect();
    QCOMPARE(connection->exec(u"SET client_min_messages=warning"_s), 0);
    QCOMPARE(connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (1, 'a'), (2, 'b'), (3, NULL)"_s),
             3);
    QCOMPARE(connection->writeSQL(u"UPDATE t_part SET c_text = 'x' WHERE c_content >= 2"_s), 2);
    QCOMPARE(connection->writeSQL(u"UPDATE t_part SET c_text = 'x' WHERE c_content = 99"_s), 0);

    const auto result = connection->readSql(u"SELECT c_content, c_filename FROM t_part ORDER BY c_content"_s);
    QVERIFY(result);
    QCOMPARE(result->rowSize(), 3);
    QCOMPARE(result->columns(), QStringList({u"c_content"_s, u"c_filename"_s}));
    bool ok = false;
    // The column comes first and the row second, both from zero: at(0, 2) is c_content of the
    // third row, and so 3.
    QCOMPARE(result->at(0, 2)->toLong(&ok, 10), 3L);
    QVERIFY(ok);
    QCOMPARE(result->at(1, 1)->toStr(-1), u"b"_s);
    QVERIFY(result->at(1, 2)->isNull());
    QCOMPARE(connection->exec(u"DELETE FROM t_part WHERE c_content = 1"_s), 1);
}

void TestPgConnection::noRow_data()
{
    QTest::addColumn<QString>("sql");

    QTest::addRow("empty table") << u"SELECT c_content, c_filename FROM t_part"_s;
    QTest::addRow("false condition") << u"SELECT 1 WHERE false"_s;
    QTest::addRow("statement without rows") << u"SET client_min_messages=warning"_s;
}

// A result without rows is a null pointer and not an array of size zero, so callers have to test
// the pointer before they use at(). A statement that yields no result set at all, such as SET,
// answers the same way.
void TestPgConnection::noRow()
{
    QFETCH(QString, sql);

    const auto connection = connect();
    QVERIFY(!connection->readSql(sql));
}

void TestPgConnection::cellsAndNulls()
{
    const auto connection = connect();
    // Two rows of three columns. After C++ and SQL unescaping, the first row holds NULL, an empty
    // text and a'b\c; the second holds the word NULL, text beyond the BMP, and two words with a
    // real line feed between them.
    const auto result = connection->readSql(
        u"SELECT * FROM (VALUES (NULL::text, ''::text, 'a''b\\c'), ('NULL', '\U0001F600 日本', E'line\\nfeed')) "
        "AS v (c_null, c_empty, c_text)"_s);
    QVERIFY(result);
    QCOMPARE(result->rowSize(), 2);
    QCOMPARE(result->columnSize(), 3);

    // A missing value and the four letters "NULL" must stay apart: the first is null, the second
    // is plain text.
    QVERIFY(result->at(0, 0)->isNull());
    QCOMPARE(result->at(0, 0)->description(), u"c_null=NULL"_s);
    QVERIFY(!result->at(0, 1)->isNull());
    QCOMPARE(result->at(0, 1)->toStr(-1), u"NULL"_s);
    // The empty text is a value too: not null, but of length zero.
    QVERIFY(!result->at(1, 0)->isNull());
    QCOMPARE(result->at(1, 0)->toStr(-1), QString());
    QCOMPARE(result->at(1, 1)->toStr(-1), u"\U0001F600 日本"_s);
    QCOMPARE(result->at(2, 0)->toStr(-1), u"a'b\\c"_s);
    QCOMPARE(result->at(2, 1)->toStr(-1), u"line\nfeed"_s);
    QCOMPARE(result->at(2, 1)->description(), u"c_text='line\nfeed'"_s);
    // Valid columns are 0 to 2 and valid rows 0 to 1. One step past either end gives a null
    // pointer, not an exception.
    QVERIFY(!result->at(3, 0));
    QVERIFY(!result->at(0, 2));
}

void TestPgConnection::statementFailure_data()
{
    // An index into the run array of statementFailure(): 0 is exec(), 1 is readSql(), 2 is
    // writeSQL(). The prefix of a row has to belong to the same method.
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("libpqMessage");

    const QString exec = u"int PgConnection::exec(const QString&) -> "_s;
    const QString readSql = u"std::shared_ptr<StructuredArray> PgConnection::readSql(const QString&) -> "_s;
    const QString writeSql = u"int PgConnection::writeSQL(const QString&) -> "_s;
    QTest::addRow("syntax error") << 0 << u"SELEC 1"_s << exec << u"syntax error at or near \"SELEC\""_s;
    QTest::addRow("unknown table") << 1 << u"SELECT * FROM t_nothing"_s << readSql
                                   << u"relation \"t_nothing\" does not exist"_s;
    QTest::addRow("constraint") << 2 << u"INSERT INTO t_header (c_value) VALUES (NULL)"_s << writeSql
                                << u"null value in column \"c_value\""_s;
    // A second statement stacked behind the first is never run.
    QTest::addRow("stacked statements") << 2 << u"UPDATE t_part SET c_text = 'x'; DROP TABLE t_part"_s << writeSql
                                        << u"cannot insert multiple commands into a prepared statement"_s;
    // COPY FROM STDIN makes the server wait for data, so this row leans most on the later check
    // that the connection still answers.
    QTest::addRow("COPY") << 0 << u"COPY t_part FROM STDIN"_s << exec << u"COPY"_s;
    // No particular words are expected here. An empty fragment is found in any text, so only the
    // size check asks for a reason behind the prefix.
    QTest::addRow("empty statement") << 0 << QString() << exec << QString();
    // The server's several lines (DETAIL, HINT, CONTEXT) make one message line.
    QTest::addRow("detail and hint, on one line")
        << 0 << u"DO $$BEGIN RAISE EXCEPTION 'first words' USING DETAIL = 'second words', HINT = 'third words'; END$$"_s
        << exec << u"first words DETAIL:  second words HINT:  third words CONTEXT:"_s;
}

void TestPgConnection::statementFailure()
{
    QFETCH(int, operation);
    QFETCH(QString, sql);
    QFETCH(QString, prefix);
    QFETCH(QString, libpqMessage);

    const auto connection = connect();
    // The order of the entries is the meaning of the operation column; a new entry belongs at the
    // end.
    const std::function<void()> run[] = {
        [&] { connection->exec(sql); },
        [&] { connection->readSql(sql); },
        [&] { connection->writeSQL(sql); },
    };
    try {
        run[operation]();
        QFAIL("the statement did not fail");
    } catch (Exception &e) {
        QVERIFY2(e.detail().startsWith(prefix), qPrintable(e.detail()));
        QVERIFY2(e.detail().size() > prefix.size(), "no reason given");
        QVERIFY2(e.detail().contains(libpqMessage), qPrintable(e.detail()));
        QVERIFY2(!e.detail().endsWith(u'\n'), qPrintable(e.detail()));
        QVERIFY2(!e.detail().contains(u'\n'), qPrintable(e.detail()));
    }
    // The connection is still usable afterwards.
    QVERIFY(connection->isOpen());
    // The row also proves that nothing of the failed statement is left pending on the connection.
    QVERIFY(connection->readSql(u"SELECT 1"_s));
    // Still one table of that name: the DROP behind the semicolon did not run.
    QCOMPARE(psqlValue(u"SELECT count(*) FROM pg_tables WHERE tablename = 't_part'"_s), u"1"_s);
}

void TestPgConnection::closedConnection_data()
{
    QTest::addColumn<int>("operation");

    QTest::addRow("exec") << 0;
    QTest::addRow("readSql") << 1;
    QTest::addRow("writeSQL") << 2;
    QTest::addRow("readBlob") << 3;
    QTest::addRow("startTransaction") << 4;
    QTest::addRow("commit") << 5;
}

void TestPgConnection::closedConnection()
{
    QFETCH(int, operation);

    // Two ways to have no connection, never opened and already closed, are put through the same
    // operations and must answer alike.
    PgConnection never(0, Database, Role, u"C"_s + Password, m_server.host(), m_server.port());
    auto closed = connect();
    closed->close();
    QVERIFY(!closed->isOpen());
    closed->close(); // closing twice is harmless

    for (PgConnection *connection : {&never, closed.get()}) {
        const std::function<void()> run[] = {
            [&] { connection->exec(u"SELECT 1"_s); },
            [&] { connection->readSql(u"SELECT 1"_s); },
            [&] { connection->writeSQL(u"SELECT 1"_s); },
            [&] { connection->readBlob(1234, 0); },
            [&] { connection->startTransaction(SqlEnums::ReadCommitted); },
            [&] { connection->commit(); },
        };
        try {
            run[operation]();
            QFAIL("an operation on a closed connection succeeded");
        } catch (Exception &e) {
            QVERIFY2(e.detail().contains(u"PgConnection::"_s), qPrintable(e.detail()));
            QVERIFY2(e.detail().contains(u"not open"_s), qPrintable(e.detail()));
        }
        // A refused startTransaction() must not leave the connection believing that it is inside a
        // transaction.
        QVERIFY(!connection->inTransaction());
        // Unlike commit(), rollback() is accepted without an open connection, so cleanup code may
        // call it without asking first.
        connection->rollback();
    }
}

void TestPgConnection::transactions_data()
{
    QTest::addColumn<bool>("doCommit");
    QTest::addColumn<QString>("rowsAfter");

    QTest::addRow("commit") << true << u"1"_s;
    QTest::addRow("rollback") << false << u"0"_s;
}

void TestPgConnection::transactions()
{
    QFETCH(bool, doCommit);
    QFETCH(QString, rowsAfter);

    const auto connection = connect();
    QVERIFY(!connection->inTransaction());
    connection->startTransaction(SqlEnums::ReadCommitted);
    QVERIFY(connection->inTransaction());
    QCOMPARE(connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (7, 'x')"_s), 1);
    // Not visible to anyone else before the end of the transaction.
    QCOMPARE(psqlValue(u"SELECT count(*) FROM t_part"_s), u"0"_s);
    if (doCommit) {
        connection->commit();
    } else {
        connection->rollback();
    }
    QVERIFY(!connection->inTransaction());
    QCOMPARE(psqlValue(u"SELECT count(*) FROM t_part"_s), rowsAfter);
}

void TestPgConnection::boundParameters_data()
{
    // An empty optional stands for SQL NULL, while an optional that holds an empty string stands
    // for the empty text. The last two rows keep the two apart.
    QTest::addColumn<std::optional<QString>>("value");
    QTest::addColumn<std::optional<QString>>("stored");

    QTest::addRow("plain") << std::optional<QString>(u"hello"_s) << std::optional<QString>(u"hello"_s);
    QTest::addRow("quotes and backslashes")
        << std::optional<QString>(u"it's a \\ back'slash \"q\""_s)
        << std::optional<QString>(u"it's a \\ back'slash \"q\""_s);
    QTest::addRow("statement text") << std::optional<QString>(u"x'); DROP TABLE t_part; --"_s)
                                    << std::optional<QString>(u"x'); DROP TABLE t_part; --"_s);
    QTest::addRow("placeholders") << std::optional<QString>(u"$1 $2 %1 %2"_s) << std::optional<QString>(u"$1 $2 %1 %2"_s);
    QTest::addRow("accents and beyond the BMP") << std::optional<QString>(u"fermé 🔒 naïve"_s)
                                                << std::optional<QString>(u"fermé 🔒 naïve"_s);
    // PostgreSQL text cannot hold a NUL character. It is left out and the rest is kept, so "a",
    // NUL, "b" is stored as "ab"; this is the one row where value and stored differ.
    QTest::addRow("NUL dropped") << std::optional<QString>(u"a"_s + QChar(0) + u"b"_s) << std::optional<QString>(u"ab"_s);
    QTest::addRow("empty") << std::optional<QString>(QString()) << std::optional<QString>(QString());
    QTest::addRow("NULL") << std::optional<QString>() << std::optional<QString>();
}

void TestPgConnection::boundParameters()
{
    QFETCH(std::optional<QString>, value);
    QFETCH(std::optional<QString>, stored);

    const auto connection = connect();
    QCOMPARE(connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (7, 'x')"_s), 1);
    // Parameters travel as text, even for the numeric column. The first update has to hit the one
    // row with content 7 and the second, for content 8, none, so the second parameter is shown to
    // count as well.
    QCOMPARE(connection->writeSQL(u"UPDATE t_part SET c_text=$1 WHERE c_content=$2"_s, {value, u"7"_s}), 1);
    QCOMPARE(connection->writeSQL(u"UPDATE t_part SET c_text=$1 WHERE c_content=$2"_s, {value, u"8"_s}), 0);

    const std::shared_ptr<StructuredArray> rows =
        connection->readSql(u"SELECT c_text FROM t_part WHERE c_content=$1 AND c_filename=$2"_s, {u"7"_s, u"x"_s});
    QVERIFY(rows);
    QCOMPARE(rows->rowSize(), 1);
    const std::shared_ptr<Value> cell = rows->at(0, 0);
    if (stored) {
        QCOMPARE(cell->toStr(-1), *stored);
    } else {
        QVERIFY(cell->isNull());
    }
    // The row with statement text would have dropped the table had the value been read as SQL; it
    // is still there with its one row.
    QCOMPARE(psqlValue(u"SELECT count(*) FROM t_part"_s), u"1"_s);
    QVERIFY(!connection->readSql(u"SELECT c_text FROM t_part WHERE c_content=$1"_s, {u"8"_s}));
}

void TestPgConnection::boundParameterFailure()
{
    const auto connection = connect();
    try {
        // The text cannot be turned into the number the column needs. The server's message quotes
        // the bound value, and that message reaches the exception.
        connection->writeSQL(u"UPDATE t_part SET c_text=$1 WHERE c_content=$2"_s, {u"x"_s, u"not a number"_s});
        QFAIL("no exception");
    } catch (Exception &e) {
        QVERIFY2(e.detail().startsWith(u"int PgConnection::writeSQL(const QString&, const PgParameters&) -> "_s),
                 qPrintable(e.detail()));
        QVERIFY2(e.detail().contains(u"not a number"_s), qPrintable(e.detail()));
    }
    try {
        // Two placeholders but one value: the call must throw, and only the signature in front is
        // checked.
        connection->readSql(u"SELECT $1::int + $2::int"_s, {u"1"_s});
        QFAIL("no exception");
    } catch (Exception &e) {
        QVERIFY2(e.detail().startsWith(
                     u"std::shared_ptr<StructuredArray> PgConnection::readSql(const QString&, const PgParameters&) -> "_s),
                 qPrintable(e.detail()));
    }
}

void TestPgConnection::transactionGuard_data()
{
    QTest::addColumn<bool>("doCommit");
    QTest::addColumn<bool>("throwInside");
    QTest::addColumn<QString>("rowsAfter");

    QTest::addRow("committed") << true << false << u"1"_s;
    QTest::addRow("scope left without commit") << false << false << u"0"_s;
    QTest::addRow("scope left by an exception") << false << true << u"0"_s;
}

// Puts PgTransaction through its three ways out. It begins the transaction when constructed, and
// unless commit() was called, leaving the scope rolls back.
void TestPgConnection::transactionGuard()
{
    QFETCH(bool, doCommit);
    QFETCH(bool, throwInside);
    QFETCH(QString, rowsAfter);

    const auto connection = connect();
    try {
        PgTransaction transaction(*connection, SqlEnums::ReadCommitted);
        QVERIFY(connection->inTransaction());
        connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (7, 'x')"_s);
        if (throwInside) {
            // The guard is destroyed while the exception is on its way to the handler, so the
            // transaction is already over when the checks after the block run.
            throw Exception(u"thrown inside"_s, {});
        }
        if (doCommit) {
            transaction.commit();
        }
    } catch (Exception &e) {
        // Compares the whole text, so a failure of the insert or of the commit cannot pass for the
        // exception thrown on purpose.
        QCOMPARE(e.detail(), u"thrown inside"_s);
    }
    QVERIFY(!connection->inTransaction());
    QCOMPARE(psqlValue(u"SELECT count(*) FROM t_part"_s), rowsAfter);

    // A failed statement inside: commit() throws, and the guard leaves the connection usable.
    try {
        PgTransaction transaction(*connection, SqlEnums::ReadCommitted);
        try {
            // The error is swallowed here, but the server has marked the transaction as aborted.
            // PostgreSQL answers a COMMIT in that state with a rollback and no error, so commit()
            // has to notice this and throw.
            connection->writeSQL(u"INSERT INTO no_such_table VALUES (1)"_s);
        } catch (Exception &) {
        }
        transaction.commit();
        QFAIL("commit of an aborted transaction succeeded");
    } catch (Exception &e) {
        QVERIFY2(e.detail().contains(u"rolled back"_s), qPrintable(e.detail()));
    }
    QVERIFY(!connection->inTransaction());
    QCOMPARE(connection->readSql(u"SELECT 1"_s)->at(0, 0)->toStr(-1), u"1"_s);
}

void TestPgConnection::clearPasswordSettings_data()
{
    QTest::addColumn<QString>("password");
    // A clear password is used as it is, its first letter included.
    QTest::addRow("ordinary") << u"Tr0ub4dor&3"_s;
    // Taken as a prefix, the "C" would be cut off and the login would fail with "obalt-Sky-42".
    QTest::addRow("starting with C") << u"Cobalt-Sky-42"_s;
}

void TestPgConnection::clearPasswordSettings()
{
    QFETCH(QString, password);
    // The password stands between single quotes in the statement, so the rows must not contain
    // one. Both values go into a single arg() call, which fills the two places at once.
    QVERIFY(m_server.psql(u"ALTER ROLE %1 PASSWORD '%2'"_s.arg(Role, password), Database));
    // The role is shared with the other tests, and these log in with Password, so the old password
    // must return even after a failed check.
    auto restore = qScopeGuard([&] {
        m_server.psql(u"ALTER ROLE %1 PASSWORD '%2'"_s.arg(Role, Password), Database);
    });
    PgConnection connection(PgConnectionSettings{Database, Role, password, m_server.host(), m_server.port(), {}});
    connection.open();
    QCOMPARE(connection.readSql(u"SELECT current_user"_s)->at(0, 0)->toStr(-1), Role);
}

void TestPgConnection::transactionSettings_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("accepted");

    QTest::addRow("lock timeout") << QByteArray("lock_timeout") << QByteArray("2s") << true;
    // PostgreSQL shows a time in the largest unit that fits evenly, and the test compares that
    // text with the value sent. Values must be written that way: "60s" would come back as "1min".
    QTest::addRow("statement timeout in minutes") << QByteArray("statement_timeout") << QByteArray("7min") << true;
    QTest::addRow("a quote in the value") << QByteArray("lock_timeout") << QByteArray("1'; DROP TABLE t_part; --")
                                          << false;
    QTest::addRow("a statement in the name") << QByteArray("lock_timeout = 1; DROP TABLE t_part; SET x")
                                             << QByteArray("1") << false;
    QTest::addRow("an empty value") << QByteArray("lock_timeout") << QByteArray() << false;
}

// Settings local to one transaction, sent with its BEGIN; nothing but a
// name and a plain value ever goes.
void TestPgConnection::transactionSettings()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(bool, accepted);

    const auto connection = connect();
    // The value outside any transaction, to compare with after the commit.
    const QString before = connection->readSql(u"SELECT current_setting($1)"_s, {u"lock_timeout"_s})->at(0, 0)->toStr(-1);
    try {
        // A name or value that is not plain makes the constructor throw, so the body runs for
        // accepted rows only; the next line fails the test if a bad one gets through.
        PgTransaction transaction(*connection, SqlEnums::ReadCommitted, {{name, value}});
        QVERIFY(accepted);
        QVERIFY(connection->inTransaction());
        QCOMPARE(connection->readSql(u"SELECT current_setting($1)"_s, {QString::fromLatin1(name)})->at(0, 0)->toStr(-1),
                 QString::fromLatin1(value));
        transaction.commit();
        // The setting ends with its transaction: lock_timeout is back at the value read before,
        // and statement_timeout at PostgreSQL's default of 0.
        QCOMPARE(connection->readSql(u"SELECT current_setting($1)"_s, {QString::fromLatin1(name)})->at(0, 0)->toStr(-1),
                 name == "lock_timeout" ? before : u"0"_s);
    } catch (Exception &e) {
        QVERIFY2(!accepted, qPrintable(e.detail()));
        QVERIFY(!connection->inTransaction());
    }
    // Two of the refused rows carry a DROP TABLE, so the table must still exist.
    QCOMPARE(psqlValue(u"SELECT count(*) FROM pg_tables WHERE tablename = 't_part'"_s), u"1"_s);
}

// The server's notices reach the handler as one line each, not libpq's printing.
void TestPgConnection::noticesAsOneLine()
{
    QStringList notices;
    // The handler belongs to the class and not to one connection, and it holds a reference to the
    // local list.
    PgConnection::setNoticeHandler([&notices](const QString &line) { notices << line; });
    // Declared after the list and before the connection. Destruction runs backwards, so the
    // connection goes first, then the handler is removed, and only then does the list die.
    const auto reset = qScopeGuard([] { PgConnection::setNoticeHandler(nullptr); });
    const auto connection = connect();
    connection->exec(u"DO $$BEGIN RAISE WARNING 'mind the gap' USING DETAIL = 'between the lines'; END$$"_s);
    QCOMPARE(notices.size(), 1);
    // Compares the beginning only, since the server may add a CONTEXT part after the detail.
    QVERIFY2(notices.first().startsWith(u"WARNING:  mind the gap DETAIL:  between the lines"_s), qPrintable(notices.first()));
    QVERIFY(!notices.first().contains(u'\n'));
}

// Further libpq keywords reach the connection.
void TestPgConnection::connectionOptions()
{
    PgConnectionSettings settings{Database, Role, Password, m_server.host(), m_server.port(), {}};
    // Of the three keywords, "options" is the one whose effect can be asked of the server, through
    // the work_mem value it sets.
    settings.keywords = {{"keepalives", "1"}, {"keepalives_idle", "10"}, {"options", "-c work_mem=7MB"}};
    PgConnection connection(settings);
    connection.open();
    QCOMPARE(connection.readSql(u"SHOW work_mem"_s)->at(0, 0)->toStr(-1), u"7MB"_s);
}

void TestPgConnection::isolation_data()
{
    QTest::addColumn<SqlEnums::transactionMode>("mode");
    QTest::addColumn<QString>("level");

    QTest::addRow("default") << SqlEnums::DefaultIsolation << u"read committed"_s;
    QTest::addRow("read committed") << SqlEnums::ReadCommitted << u"read committed"_s;
    QTest::addRow("repeatable read") << SqlEnums::RepeatableRead << u"repeatable read"_s;
    QTest::addRow("serializable") << SqlEnums::Serializable << u"serializable"_s;
}

void TestPgConnection::isolation()
{
    QFETCH(SqlEnums::transactionMode, mode);
    QFETCH(QString, level);

    const auto connection = connect();
    connection->startTransaction(mode);
    // Asked inside the transaction, as the level belongs to it and is gone after the commit.
    QCOMPARE(connection->readSql(u"SHOW transaction_isolation"_s)->at(0, 0)->toStr(-1), level);
    connection->commit();
    QVERIFY(!connection->inTransaction());
}

// Follows a transaction that breaks halfway. The failed query leaves it open, commit() then throws
// and ends it, the valid insert before the error is lost with it, and the same connection can go
// on working.
void TestPgConnection::failedTransactionDoesNotCommit()
{
    const auto connection = connect();
    connection->startTransaction(SqlEnums::ReadCommitted);
    connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (8, 'y')"_s);
    QVERIFY_THROWS_EXCEPTION(Exception, connection->readSql(u"SELECT * FROM t_nothing"_s));
    QVERIFY(connection->inTransaction());
    try {
        connection->commit();
        QFAIL("commit() of a failed transaction succeeded");
    } catch (Exception &e) {
        QVERIFY2(e.detail().startsWith(u"void PgConnection::commit() -> "_s), qPrintable(e.detail()));
    }
    QVERIFY(!connection->inTransaction());
    QCOMPARE(psqlValue(u"SELECT count(*) FROM t_part"_s), u"0"_s);
    // The connection carries on.
    QCOMPARE(connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (9, 'z')"_s), 1);
}

void TestPgConnection::nestedTransactionRefused()
{
    const auto connection = connect();
    connection->startTransaction(SqlEnums::ReadCommitted);
    // The refusal must not harm the outer transaction, which is still open and is ended by the
    // caller's own rollback().
    QVERIFY_THROWS_EXCEPTION(Exception, connection->startTransaction(SqlEnums::ReadCommitted));
    QVERIFY(connection->inTransaction());
    connection->rollback();
    // A commit() without a transaction is an error, even right after a rollback().
    QVERIFY_THROWS_EXCEPTION(Exception, connection->commit());
}

void TestPgConnection::closeRollsBack()
{
    {
        const auto connection = connect();
        connection->startTransaction(SqlEnums::ReadCommitted);
        connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (10, 'closed')"_s);
        connection->close();
        QVERIFY(!connection->isOpen());
        QVERIFY(!connection->inTransaction());
    }
    {
        // Destroyed with the transaction still open: nothing thrown, nothing kept.
        const auto connection = connect();
        // No commit, rollback or close follows: the destructor at the end of the block has to deal
        // with the open transaction.
        connection->startTransaction(SqlEnums::ReadCommitted);
        connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (11, 'destroyed')"_s);
    }
    // One count for both blocks: neither the row with content 10 nor the one with 11 was kept.
    QCOMPARE(psqlValue(u"SELECT count(*) FROM t_part"_s), u"0"_s);
}

void TestPgConnection::largeObject_data()
{
    QTest::addColumn<QByteArray>("content");
    // Zero means no limit; any other value is the highest number of bytes to return.
    QTest::addColumn<unsigned long>("maxSize");
    QTest::addColumn<bool>("inTransaction");

    // 123 bytes more than five whole MiB, so the last slice of a sliced read is a short one.
    QByteArray large(5 * 1024 * 1024 + 123, Qt::Uninitialized);
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / sizeof(quint32));
    // The length is given because the data starts with a NUL, where a constructor that looks for
    // the end of the string would stop at once.
    const QByteArray binary("\0\x01\xff'\\\n\r\0end", 11);

    // PostgreSQL works on large objects inside a transaction only, so readBlob() must cope both
    // with one begun by the caller and with none.
    for (const bool transaction : {false, true}) {
        const char *where = transaction ? "in a transaction" : "on its own";
        QTest::addRow("text, %s", where) << QByteArray("Hello, attachment.\n") << 0UL << transaction;
        QTest::addRow("binary with NULs, %s", where) << binary << 0UL << transaction;
        QTest::addRow("empty, %s", where) << QByteArray() << 0UL << transaction;
        QTest::addRow("5 MB, %s", where) << large << 0UL << transaction;
        QTest::addRow("5 MB limited, %s", where) << large << 1000UL << transaction;
    }
}

void TestPgConnection::largeObject()
{
    QFETCH(QByteArray, content);
    QFETCH(unsigned long, maxSize);
    QFETCH(bool, inTransaction);

    // Zero is never a valid object id, so it serves as the sign that the import failed.
    const quint32 oid = m_server.importLargeObject(Database, content);
    QVERIFY2(oid != 0, qPrintable(m_server.errorString()));

    const auto connection = connect();
    if (inTransaction) {
        connection->startTransaction(SqlEnums::ReadCommitted);
    }
    const std::shared_ptr<QByteArray> blob = connection->readBlob(long(oid), maxSize);
    QVERIFY(blob);
    // With a limit of 1000, the first 1000 bytes are expected; content shorter than its limit
    // would come back whole.
    const QByteArray expected = maxSize ? content.left(qsizetype(maxSize)) : content;
    QCOMPARE(blob->size(), expected.size());
    QVERIFY(*blob == expected);
    // The read leaves the transaction state as it found it: it neither ends the caller's
    // transaction nor leaves one of its own open.
    QCOMPARE(connection->inTransaction(), inTransaction);

    // Slice by slice: the same bytes, in order, never more than a MiB at once.
    QByteArray streamed;
    qsizetype largestSlice = 0;
    // This overload hands the data to the callback and returns the total number of bytes. The
    // large content without a limit is 5243003 bytes, so under the 1 MiB ceiling it takes at least
    // six calls.
    const qint64 read = connection->readBlob(long(oid), maxSize, [&](const char *data, qsizetype size) {
        largestSlice = std::max(largestSlice, size);
        streamed.append(data, size);
    });
    QCOMPARE(read, qint64(expected.size()));
    QVERIFY(streamed == expected);
    QVERIFY(largestSlice <= 1024 * 1024);
    QCOMPARE(connection->inTransaction(), inTransaction);
    if (inTransaction) {
        connection->commit();
    }
}

void TestPgConnection::writtenLargeObject_data()
{
    QTest::addColumn<QByteArray>("content");

    constexpr qsizetype slice = 1024 * 1024;
    // 2621447 bytes in all: two full slices of 1048576 and a rest of 524295.
    QByteArray large(slice * 5 / 2 + 7, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / sizeof(quint32));
    QTest::addRow("empty") << QByteArray();
    QTest::addRow("binary with NULs") << QByteArray("\0\x01\xff'\\\n\r\0end", 11);
    QTest::addRow("one slice") << large.left(slice);
    // The second slice holds a single byte, next to the row above where nothing may follow the
    // first slice.
    QTest::addRow("one byte past a slice") << large.left(slice + 1);
    QTest::addRow("two slices and a half") << large;
}

// Written slice by slice, read back whole; gone with the transaction that made it.
void TestPgConnection::writtenLargeObject()
{
    QFETCH(QByteArray, content);

    const auto connection = connect();
    // Started by the test, so that the rollback below can show that the new object belongs to the
    // caller's transaction.
    connection->startTransaction(SqlEnums::ReadCommitted);
    const long oid = connection->writeBlob(content.constData(), content.size());
    QVERIFY(oid > 0);
    const std::shared_ptr<QByteArray> blob = connection->readBlob(oid, 0);
    QVERIFY(blob);
    QCOMPARE(blob->size(), content.size());
    QVERIFY(*blob == content);
    connection->rollback();
    // Null means that there is no such object; an empty object would have given an empty array.
    QVERIFY(!connection->readBlob(oid, 0));
}

void TestPgConnection::missingLargeObject_data()
{
    QTest::addColumn<long>("oid");
    QTest::addColumn<bool>("inTransaction");

    for (const bool transaction : {false, true}) {
        const char *where = transaction ? "in a transaction" : "on its own";
        QTest::addRow("unknown object, %s", where) << 987654L << transaction;
        QTest::addRow("InvalidOid, %s", where) << 0L << transaction;
        QTest::addRow("negative, %s", where) << -5L << transaction;
        // An id is an unsigned 32-bit number. Cut down to that size, 4294967296 would become 0 and
        // the -5 above would become 4294967291, so the range has to be checked before the
        // conversion. The literals need a 64-bit long.
        QTest::addRow("above the oid range, %s", where) << 4294967296L << transaction;
        QTest::addRow("highest oid, %s", where) << 4294967295L << transaction;
    }
}

void TestPgConnection::missingLargeObject()
{
    QFETCH(long, oid);
    QFETCH(bool, inTransaction);

    const auto connection = connect();
    if (inTransaction) {
        connection->startTransaction(SqlEnums::ReadCommitted);
        // Gives the caller's transaction some work that would be lost if the failed lookup spoiled
        // it.
        connection->writeSQL(u"INSERT INTO t_part (c_content, c_filename) VALUES (12, 'kept')"_s);
    }
    QVERIFY(!connection->readBlob(oid, 0));
    bool called = false;
    // The sliced read reports a missing object as -1, which keeps it apart from the 0 of an empty
    // one, and the callback is not called.
    QCOMPARE(connection->readBlob(oid, 0, [&](const char *, qsizetype) { called = true; }), qint64(-1));
    QVERIFY(!called);
    QCOMPARE(connection->inTransaction(), inTransaction);
    if (inTransaction) {
        // The caller's transaction is still usable and commits its work.
        QCOMPARE(connection->writeSQL(u"UPDATE t_part SET c_text = 'done' WHERE c_content = 12"_s), 1);
        connection->commit();
        // An error inside a PostgreSQL transaction blocks all further statements until it is
        // rolled back. Reading "done" from another session shows that the missing object caused no
        // such state.
        QCOMPARE(psqlValue(u"SELECT c_text FROM t_part WHERE c_content = 12"_s), u"done"_s);
    }
}

void TestPgConnection::largeObjectOwnTransaction()
{
    // An object that cannot be read must not leave a transaction behind.
    const QString oid = psqlValue(u"SELECT lo_from_bytea(0, 'secret')"_s);
    bool ok = false;
    const long id = oid.toLong(&ok);
    QVERIFY2(ok, qPrintable(oid));

    const auto connection = connect();
    try {
        // psql created the object in its own session and gave the role no right to it, so the
        // failure happens during the read, with no transaction begun by the caller.
        connection->readBlob(id, 0);
        QFAIL("the role read a large object it has no right to");
    } catch (Exception &e) {
        // The message names the object id in the signature, so the expected prefix is built from
        // the id just created.
        const QString prefix = u"std::shared_ptr<QByteArray> PgConnection::readBlob(long=%1, unsigned long) -> "_s.arg(id);
        QVERIFY2(e.detail().startsWith(prefix), qPrintable(e.detail()));
        QVERIFY2(e.detail().contains(u"permission denied"_s), qPrintable(e.detail()));
    }
    QVERIFY(!connection->inTransaction());
    QVERIFY(connection->readSql(u"SELECT 1"_s));
}

void TestPgConnection::serverGone()
{
    const auto connection = connect();
    connection->startTransaction(SqlEnums::ReadCommitted);
    // Stopped in the middle of a transaction, so the connection finds out only when it sends its
    // next statement.
    m_server.stop();

    const QString prefix = u"std::shared_ptr<StructuredArray> PgConnection::readSql(const QString&) -> "_s;
    try {
        connection->readSql(u"SELECT 1"_s);
        QFAIL("a query succeeded without a server");
    } catch (Exception &e) {
        QVERIFY2(e.detail().startsWith(prefix), qPrintable(e.detail()));
        QVERIFY2(e.detail().size() > prefix.size(), "no reason given");
    }
    // The failed query is what makes the object notice the loss: it now reports itself closed,
    // with no transaction.
    QVERIFY(!connection->isOpen());
    QVERIFY(!connection->inTransaction());
    // Cleaning up after a lost server must not throw, neither here nor in close().
    connection->rollback();
    connection->close();

    // The same connection settings work again once the server is back.
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    // Opens the same object a second time, so open() must work after close() with the settings
    // given to the constructor.
    connection->open();
    QVERIFY(connection->readSql(u"SELECT 1"_s));
}

QTEST_GUILESS_MAIN(TestPgConnection)
#include "tst_pgconnection.moc"
