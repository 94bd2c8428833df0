// SPDX-License-Identifier: GPL-3.0-or-later

#include <Exception.h>
#include <pgsql/PgConnection.h>
#include <PgServer.h>

#include <QTest>

#include <climits>

using namespace Qt::StringLiterals;

namespace
{
// Sends literals made by PgToSqlType to a real PostgreSQL server and reads them back, so the
// server's own parser judges the quoting. One server with the mail store schema serves the whole
// run. QtTest calls init() before each data row, which rebuilds the tables and leaves the new
// part's id in m_part for the text test. Each row then opens its own connection, splices literals
// into statements with QString::arg and compares what returns.
const QString Role = u"quorlex_writer"_s;
const QString Password = u"an0ther-secret"_s;
const QString Database = u"mailstore"_s;
} // namespace

class TestPgToSqlType : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void textRoundTrip_data();
    void textRoundTrip();
    void numberRoundTrip_data();
    void numberRoundTrip();

private:
    PgServer m_server;
    // Id of the single t_part row, set anew by init() before each data row; textRoundTrip()
    // updates and selects by it.
    qint64 m_part = 0;
};

// A failure here makes QtTest skip the test functions, so none of them runs without a server.
void TestPgToSqlType::initTestCase()
{
    QVERIFY2(m_server.startWithMailStore(Role, Password, Database), qPrintable(m_server.errorString()));
}

void TestPgToSqlType::init()
{
    // One part and one header row; an escaped literal must touch nothing else.
    QString output;
    QVERIFY2(m_server.psql(u"TRUNCATE r_part_header, t_header, t_part;\n"
                           "INSERT INTO t_header (c_value) VALUES ('keep me');\n"
                           "INSERT INTO t_part (c_content, c_filename) VALUES (4242, 'a.txt') RETURNING c_id;"_s,
                           Database, &output),
             qPrintable(m_server.errorString()));
    // toLongLong() tolerates surrounding whitespace but gives 0 for other text, so unexpected psql
    // output fails the next check instead of yielding a wrong id.
    m_part = output.toLongLong();
    QVERIFY(m_part > 0);
}

void TestPgToSqlType::textRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("standardStrings");

    QString megabyte;
    megabyte.reserve(1024 * 1024);
    // Whole lines are appended, so the text ends at or slightly above 1048576 UTF-16 units.
    while (megabyte.size() < 1024 * 1024) {
        megabyte += u"Line with 'quotes', \\backslashes\\ and %1 é\U0001F4CE\n"_s;
    }

    struct Case {
        const char *name;
        QString text;
        QString stored;
    };
    // The stored text equals the input except where NUL characters are dropped: a, NUL, b, NUL
    // comes back as "ab". A null QString as the expected value compares equal to an empty one.
    const QList<Case> cases{
        {"plain", u"Hello, world"_s, u"Hello, world"_s},
        {"single quote", u"it's"_s, u"it's"_s},
        {"closing quote and statement", u"x'; DELETE FROM t_header; --"_s, u"x'; DELETE FROM t_header; --"_s},
        {"doubled quotes", u"''''"_s, u"''''"_s},
        {"backslash", u"C:\\temp\\new"_s, u"C:\\temp\\new"_s},
        {"trailing backslash", u"abc\\"_s, u"abc\\"_s},
        {"backslash before quote", u"\\'; DELETE FROM t_header; --"_s, u"\\'; DELETE FROM t_header; --"_s},
        {"escape sequences stay text", u"\\n\\t\\x41\\u0041\\101"_s, u"\\n\\t\\x41\\u0041\\101"_s},
        {"E-string prefix", u"E'\\\\' || (SELECT 1) || '"_s, u"E'\\\\' || (SELECT 1) || '"_s},
        {"dollar quoting", u"$$ $tag$ drop $tag$"_s, u"$$ $tag$ drop $tag$"_s},
        {"placeholders", u"%1 %2 %3 %L1"_s, u"%1 %2 %3 %L1"_s},
        {"control characters", u"tab\there\r\nline\u0001end"_s, u"tab\there\r\nline\u0001end"_s},
        {"non-BMP", u"\U0001F600 \U00020000 日本語 Ünïcödé"_s, u"\U0001F600 \U00020000 日本語 Ünïcödé"_s},
        {"NUL dropped", u"a"_s + QChar(0) + u"b"_s + QChar(0), u"ab"_s},
        {"only NUL", QString(QChar(0)), QString()},
        {"empty", u""_s, QString()},
        {"null", QString(), QString()},
        {"one megabyte", megabyte, megabyte},
    };
    // With the setting off, the server reads a backslash in an ordinary '...' literal as an
    // escape, so the one ending "abc\" would swallow its closing quote. Each case must survive
    // both modes.
    for (const bool standard : {true, false}) {
        for (const Case &c : cases) {
            QTest::addRow("%s, standard_conforming_strings %s", c.name, standard ? "on" : "off")
                << c.text << c.stored << standard;
        }
    }
}

void TestPgToSqlType::textRoundTrip()
{
    QFETCH(QString, text);
    QFETCH(QString, stored);
    QFETCH(bool, standardStrings);

    PgConnection connection(0, Database, Role, u"C"_s + Password, m_server.host(), m_server.port());
    connection.open();
    // SET lasts for this session only, so the write and the reads below have to use this same
    // connection.
    connection.exec(u"SET standard_conforming_strings = %1"_s.arg(standardStrings ? u"on"_s : u"off"_s));

    // Chained arg() calls would break the "placeholders" row: the second call would replace the %1
    // inside the text just inserted and leave c_id=%2 unfilled.
    const PgToSqlType *sql = PgToSqlType::getInstance();
    // Both placeholders in one step, as the program fills its UPDATE.
    QCOMPARE(connection.writeSQL(u"UPDATE t_part SET c_text=%1 WHERE c_id=%2"_s.arg(sql->toSql(text),
                                                                                    sql->toSql(m_part))),
             1);

    // The two counts travel with the text: had "x'; DELETE FROM t_header; --" ended its literal
    // early, the header count would be 0 instead of 1.
    const auto result = connection.readSql(
        u"SELECT c_text, (SELECT count(*) FROM t_header), (SELECT count(*) FROM t_part) FROM t_part WHERE c_id=%1"_s
            .arg(sql->toSql(m_part)));
    QVERIFY(result);
    QCOMPARE(result->rowSize(), 1);
    // Needed apart from the comparison below, because toStr() gives an empty string for NULL as
    // well.
    QVERIFY2(!result->at(0, 0)->isNull(), "an empty text was stored as NULL");
    const QString back = result->at(0, 0)->toStr(-1);
    QCOMPARE(back.size(), stored.size());
    QVERIFY(back == stored);
    QCOMPARE(result->at(1, 0)->toStr(-1), u"1"_s);
    QCOMPARE(result->at(2, 0)->toStr(-1), u"1"_s);

    // The literal also compares equal where it stands in an expression.
    const auto same = connection.readSql(u"SELECT c_id FROM t_part WHERE c_text = %1"_s.arg(sql->toSql(text)));
    QVERIFY(same);
    QCOMPARE(same->at(0, 0)->toStr(-1), QString::number(m_part));
}

void TestPgToSqlType::numberRoundTrip_data()
{
    QTest::addColumn<long long>("value");

    QTest::addRow("zero") << 0LL;
    // 4294967295 is 2^32 - 1, the largest value of PostgreSQL's unsigned 32-bit oid type; a signed
    // 32-bit conversion would turn it into -1.
    QTest::addRow("oid") << 4294967295LL;
    QTest::addRow("negative") << -17LL;
    QTest::addRow("largest") << LLONG_MAX;
    QTest::addRow("smallest") << LLONG_MIN;
}

void TestPgToSqlType::numberRoundTrip()
{
    QFETCH(long long, value);

    PgConnection connection(0, Database, Role, u"C"_s + Password, m_server.host(), m_server.port());
    connection.open();
    const QString literal = PgToSqlType::getInstance()->toSql(value);
    QCOMPARE(literal, QString::number(value));
    // The cast binds tighter than a minus sign. Without the parentheses, LLONG_MIN would be read
    // as -(9223372036854775808::bigint), which is out of range before the sign applies.
    const auto result = connection.readSql(u"SELECT (%1)::bigint"_s.arg(literal));
    QVERIFY(result);
    QCOMPARE(result->at(0, 0)->toStr(-1), QString::number(value));
}

QTEST_GUILESS_MAIN(TestPgToSqlType)
#include "tst_pgtosqltype.moc"
