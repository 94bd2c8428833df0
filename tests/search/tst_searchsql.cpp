// SPDX-License-Identifier: GPL-3.0-or-later
// The search indexes of sql/quorlex-search.sql on a real mail store.

#include <MailStore.h>
#include <PgServer.h>

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace
{
// Runs the search conditions an application would use against a real PostgreSQL server, checking
// both what they find and that an index serves them. initTestCase stores the sample parts and then
// applies the SQL file, so the indexes are built over rows already there. secondRun applies it
// again, search runs each condition as a prepared statement, and longText tries a text beyond the
// tsvector limit. All share one server and one table, and what one function changes the following
// ones see.
const QString Owner = u"mailserver"_s;
const QString Password = u"s3arch-owner"_s;
const QString Database = u"mailstore"_s;

// The conditions of docs/search.md, the query text in a parameter as an
// application passes it.
const QString French = u"to_tsvector('quorlex_fr', left(c_text, 100000)) @@ websearch_to_tsquery('quorlex_fr', $1)"_s;
// PostgreSQL uses an expression index only for a query that repeats its expression, so the left()
// call and its length must stay the same here and in the SQL file.
const QString English = u"to_tsvector('quorlex_en', left(c_text, 100000)) @@ websearch_to_tsquery('quorlex_en', $1)"_s;
// Both sides lose their accents and ILIKE ignores case. The wildcards are the caller's to put in
// the parameter.
const QString Substring = u"quorlex_unaccent(c_text) ILIKE quorlex_unaccent($1)"_s;

// File name and stored text of the parts every query runs over.
const QList<std::pair<QString, QString>> Parts = {
    {u"fr-accents.pdf"_s, u"Le répertoire des élèves est sauvegardé dans la base de données."_s},
    {u"fr-plain.txt"_s, u"Copiez les fichiers dans le repertoire partage, puis prevenez les ELEVES."_s},
    {u"fr-apart.odt"_s, u"La base est vide ; les données arrivent demain."_s},
    {u"en-invoices.docx"_s, u"The invoices of the quarter are attached. Signature: the accounts department."_s},
    {u"en-other.txt"_s, u"Nothing to see here, only a meeting on Tuesday."_s},
    {u"file-number.pdf"_s, u"Dossier 0421337, suivi par le service des achats."_s},
};
} // namespace

// Qt Test runs the slots in the order they are declared. longText must stay after search, because
// it overwrites the text of en-other.txt, which a search row expects to find.
class TestSearchSql : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_server.startWithMailStore(Owner, Password, Database), qPrintable(m_server.errorString()));
        QString sql;
        for (const auto &[name, text] : Parts) {
            // The two-argument arg() fills both places in one pass, so a percent sign and digit
            // inside a name could not be taken for the second place.
            sql += u"INSERT INTO t_part (c_filename, c_text) VALUES (%1, %2);\n"_s.arg(sqlText(name), sqlText(text));
        }
        QVERIFY2(m_server.psql(sql, Database), qPrintable(m_server.errorString()));
        // As the tables' owner, who is no superuser: both extensions are trusted.
        QVERIFY2(applySearchFile(), qPrintable(m_server.errorString()));
    }

    // Every object exists already: a second run must change nothing and fail nowhere.
    void secondRun()
    {
        QVERIFY2(applySearchFile(), qPrintable(m_server.errorString()));
        QString indexes;
        QVERIFY2(m_server.psql(u"SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                               "WHERE tablename = 't_part' AND indexname LIKE 't_part_text_%'"_s,
                               Database, &indexes),
                 qPrintable(m_server.errorString()));
        // The aggregate sorts the names, so the list compares as one string, and a missing index
        // or an extra one with this prefix shows.
        QCOMPARE(indexes, u"t_part_text_en_idx,t_part_text_fr_idx,t_part_text_trgm_idx"_s);
        QString invalid;
        // An index whose concurrent build failed is still listed by name, but marked invalid and
        // not used by queries.
        QVERIFY(m_server.psql(u"SELECT count(*) FROM pg_index WHERE NOT indisvalid"_s, Database, &invalid));
        QCOMPARE(invalid, u"0"_s);
    }

    // The found column holds the expected file names in alphabetical order, joined by commas, as
    // search() assembles them.
    void search_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("found");

        QTest::addRow("French word, accented") << French << u"répertoire"_s << u"t_part_text_fr_idx"_s
                                               << u"fr-accents.pdf,fr-plain.txt"_s;
        QTest::addRow("French word, unaccented") << French << u"repertoire"_s << u"t_part_text_fr_idx"_s
                                                 << u"fr-accents.pdf,fr-plain.txt"_s;
        QTest::addRow("French word, plural and capitals") << French << u"Élève"_s << u"t_part_text_fr_idx"_s
                                                          << u"fr-accents.pdf,fr-plain.txt"_s;
        // The quotes ask for adjacent words: fr-apart.odt has both "base" and "données", but
        // apart, and must not be found.
        QTest::addRow("French phrase") << French << u"\"base de données\""_s << u"t_part_text_fr_idx"_s
                                       << u"fr-accents.pdf"_s;
        QTest::addRow("English word, stemmed") << English << u"invoice"_s << u"t_part_text_en_idx"_s
                                               << u"en-invoices.docx"_s;
        QTest::addRow("English, excluded word") << English << u"meeting -invoices"_s << u"t_part_text_en_idx"_s
                                                << u"en-other.txt"_s;
        // The same parameter feeds both halves. An OR can be answered from indexes only if each
        // half has one; the row names the English one.
        QTest::addRow("either language") << French + u" OR "_s + English << u"signature"_s
                                         << u"t_part_text_en_idx"_s << u"en-invoices.docx"_s;
        QTest::addRow("substring, accented pattern") << Substring << u"%répert%"_s << u"t_part_text_trgm_idx"_s
                                                     << u"fr-accents.pdf,fr-plain.txt"_s;
        QTest::addRow("substring, unaccented pattern") << Substring << u"%eleve%"_s << u"t_part_text_trgm_idx"_s
                                                       << u"fr-accents.pdf,fr-plain.txt"_s;
        // The pattern starts inside the number 0421337, where a search by whole words would find
        // nothing.
        QTest::addRow("substring, file number") << Substring << u"%421337%"_s << u"t_part_text_trgm_idx"_s
                                                << u"file-number.pdf"_s;
        // Even with no match expected, the plan must still name the index.
        QTest::addRow("substring, none") << Substring << u"%ordinateur%"_s << u"t_part_text_trgm_idx"_s
                                         << QString();
    }

    // Each query finds its parts, and its plan, the generic one of a
    // prepared statement, uses its index (the planner would read a table
    // this small whole otherwise).
    void search()
    {
        QFETCH(QString, condition);
        QFETCH(QString, text);
        QFETCH(QString, index);
        QFETCH(QString, found);

        // A generic plan is made without knowing the parameter's value, so the index has to suit
        // any pattern. Settings and prepared statements last only as long as their session, which
        // is why this text is sent again with the EXPLAIN.
        const QString prepare = u"SET enable_seqscan = off;\nSET plan_cache_mode = force_generic_plan;\n"
                                "PREPARE search(text) AS SELECT c_filename FROM t_part WHERE %1 ORDER BY c_filename;\n"_s
                                    .arg(condition);
        const QString execute = u"EXECUTE search(%1)"_s.arg(sqlText(text));
        QString names;
        QVERIFY2(m_server.psql(prepare + execute, Database, &names),
                 qPrintable(m_server.errorString()));
        QCOMPARE(names.split(u'\n', Qt::SkipEmptyParts).join(u','), found);

        QString plan;
        QVERIFY2(m_server.psql(prepare + u"EXPLAIN (COSTS OFF) "_s + execute, Database, &plan),
                 qPrintable(m_server.errorString()));
        // EXPLAIN writes "Bitmap Index Scan on" before an index name, whereas a plain index scan
        // says "using" and would not match.
        QVERIFY2(plan.contains(u" on "_s + index), qPrintable(plan));
    }

    // A text of more distinct words than a tsvector holds (1 MB of them)
    // is still stored, by a role with no more privileges than quorlex's,
    // and found by its beginning and by any substring.
    void longText()
    {
        QString output;
        // 60000 hashes of 32 characters with 59999 spaces between them make 1979999 characters.
        // The update also has to maintain the indexes, so their expressions are evaluated with the
        // rights of writer.
        QVERIFY2(m_server.psql(u"CREATE ROLE writer;\n"
                               "GRANT SELECT, UPDATE (c_text) ON t_part TO writer;\n"
                               "SET ROLE writer;\n"
                               "UPDATE t_part SET c_text = (SELECT string_agg(md5(i::text), ' ') "
                               "FROM generate_series(1, 60000) AS i) WHERE c_filename = 'en-other.txt' "
                               "RETURNING length(c_text)"_s,
                               Database, &output),
                 qPrintable(m_server.errorString()));
        // toInt() gives 0 for output that is no number, which fails here too.
        QVERIFY2(output.toInt() > 1024 * 1024, qPrintable(output));
        const QString first = u"md5('1')"_s;
        const QString last = u"md5('60000')"_s;
        // The first hash lies within the 100000 characters the index covers, about 3000 of these
        // words. replace() changes its string in place, hence the copy of the constant.
        QVERIFY(m_server.psql(u"SELECT string_agg(c_filename, ',') FROM t_part WHERE "_s
                                  + QString(French).replace(u"$1"_s, first),
                              Database, &output));
        QCOMPARE(output, u"en-other.txt"_s);
        // The last hash starts some 1.98 million characters in, far past the full-text part, so
        // only the substring condition can reach it.
        QVERIFY(m_server.psql(u"SELECT string_agg(c_filename, ',') FROM t_part WHERE "_s
                                  + QString(Substring).replace(u"$1"_s, u"'%' || "_s + last + u" || '%'"_s),
                              Database, &output));
        QCOMPARE(output, u"en-other.txt"_s);
    }

private:
    // SET ROLE goes in the same call as the file's text, so that the objects it creates belong to
    // the tables' owner.
    bool applySearchFile()
    {
        QFile file(QStringLiteral(QUORLEX_SEARCH_SQL));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            return false;
        }
        return m_server.psql(u"SET ROLE "_s + Owner + u";\n"_s + QString::fromUtf8(file.readAll()), Database);
    }

    PgServer m_server;
};

QTEST_GUILESS_MAIN(TestSearchSql)
#include "tst_searchsql.moc"
