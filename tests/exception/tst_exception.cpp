// SPDX-License-Identifier: GPL-3.0-or-later
//
// The one exception type: its message, its shared parent, and that one
// catch clause catches it whichever library threw it.

#include "Exception.h"

#include <pgsql/PgConnection.h>
#include <kwt/Translator.h>

#include <QTest>

using namespace Qt::StringLiterals;

class TestException : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void detailIsTheOwnMessageOnly()
    {
        auto cause = std::make_shared<Exception>(u"disk full"_s);
        Exception e(u"cannot store the text"_s, cause);
        QCOMPARE(e.detail(), u"cannot store the text"_s);
        QCOMPARE(e.parent(), cause);
        QVERIFY(!Exception(u"alone"_s, nullptr).parent());
    }

    void copiesShareTheParent()
    {
        auto cause = std::make_shared<Exception>(u"cause"_s);
        const Exception original(u"effect"_s, cause);
        Exception copy(original);
        QCOMPARE(copy.detail(), u"effect"_s);
        QCOMPARE(copy.parent().get(), cause.get());
        QCOMPARE(cause.use_count(), 3); // here, in the original, in the copy
    }

    void rethrownCopyKeepsTheMessage()
    {
        try {
            try {
                throw Exception(u"void f() -> failed"_s, nullptr);
            } catch (Exception &e) {
                throw Exception(e);
            }
        } catch (Exception &e) {
            QCOMPARE(e.detail(), u"void f() -> failed"_s);
            return;
        }
        QFAIL("nothing caught");
    }

    // Thrown inside a shared library, caught here by the same type: the
    // type's identity must hold across library boundaries.
    void caughtAcrossLibraries_data()
    {
        QTest::addColumn<int>("library");
        QTest::addRow("libkwt") << 0;
        QTest::addRow("libpgsql") << 1;
    }

    void caughtAcrossLibraries()
    {
        QFETCH(int, library);
        try {
            if (library == 0) {
                LangBundle::load(u"/nonexistent"_s, u"quorlex"_s, u"en_US"_s);
            } else {
                PgConnection connection(0, u"db"_s, u"user"_s, u"C"_s, u"/nonexistent-socket-folder"_s, 1);
                connection.open();
            }
        } catch (Exception &e) {
            QVERIFY(!e.detail().isEmpty());
            QVERIFY(e.detail().contains(u" -> "_s));
            return;
        } catch (...) {
            QFAIL("caught, but not as Exception");
        }
        QFAIL("nothing thrown");
    }
};

QTEST_GUILESS_MAIN(TestException)
#include "tst_exception.moc"
