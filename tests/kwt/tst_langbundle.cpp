// SPDX-License-Identifier: GPL-3.0-or-later
// Reading language bundles: the good form and every way a file can break it.

#include "Exception.h"
#include <kwt/Translator.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Writes small bundle files into a temporary folder and loads them back through LangBundle::load.
// The good cases check the keys, their order and the texts. The bad ones expect an Exception, and
// most also check that its detail names the method, the file, the reason and the line. The tests
// share the folder, and several reuse the name demo_en_US.lang, so each one writes its own content
// just before loading and relies on nothing left by another.
class TestLangBundle : public QObject
{
    Q_OBJECT

private:
    // Deleted with its files when the test object is destroyed.
    QTemporaryDir m_dir;

    // Replaces any file of that name and returns its path, which testMalformed then looks for in
    // the error. The content is flushed to disk when the local QFile is destroyed on return, so a
    // load after the call sees all of it. A failure ends the program through qFatal, since QVERIFY
    // cannot be used in a function that returns a value.
    QString write(const QString &name, const QByteArray &content)
    {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
            qFatal("cannot write the fixture bundle");
        }
        return file.fileName();
    }

private Q_SLOTS:
    // Qt Test runs this before the other slots and skips them all if it fails, so no test works on
    // a folder that was not created.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
    }

    void testGoodBundle()
    {
        write(QStringLiteral("demo_fr_FR.lang"),
              QByteArrayLiteral("module=demo;lang=fr_FR\n"
                                "Greeting=Bonjour %1 : %2\n"
                                "Equation=[%1=%2]; a=b\n"
                                "Empty=\n"
                                "Accents=Arr\xC3\xAAt \xE2\x80\x94 \xC3\xA0 bient\xC3\xB4t\n"));
        const auto bundle = LangBundle::load(m_dir.path(), QStringLiteral("demo"), QStringLiteral("fr_FR"));
        QVERIFY(bundle);
        QCOMPARE(bundle->module(), QStringLiteral("demo"));
        QCOMPARE(bundle->language(), QStringLiteral("fr_FR"));
        // In file order, which is not alphabetical, so a bundle that sorted its keys would fail.
        const QList<QString> keys{QStringLiteral("Greeting"), QStringLiteral("Equation"), QStringLiteral("Empty"),
                                  QStringLiteral("Accents")};
        QCOMPARE(bundle->keys(), keys);
        QCOMPARE(bundle->text(QStringLiteral("Greeting")), QStringLiteral("Bonjour %1 : %2"));
        // Only the first '=' separates key and text.
        QCOMPARE(bundle->text(QStringLiteral("Equation")), QStringLiteral("[%1=%2]; a=b"));
        // An empty text is valid. text() alone would not show that the key is there, so contains()
        // is asked first.
        QVERIFY(bundle->contains(QStringLiteral("Empty")));
        QCOMPARE(bundle->text(QStringLiteral("Empty")), QString());
        QCOMPARE(bundle->text(QStringLiteral("Accents")), QString::fromUtf8("Arrêt — à bientôt"));
        // Keys are case-sensitive: "Greeting" is in the file, "greeting" is not.
        QVERIFY(!bundle->contains(QStringLiteral("greeting")));
    }

    // A bundle without any message is valid as long as its header is right; an empty file is not,
    // as testMalformed shows.
    void testHeaderOnly()
    {
        write(QStringLiteral("demo_en_US.lang"), QByteArrayLiteral("module=demo;lang=en_US\n"));
        const auto bundle = LangBundle::load(m_dir.path(), QStringLiteral("demo"), QStringLiteral("en_US"));
        QVERIFY(bundle->keys().isEmpty());
    }

    // Callers may pass the folder with or without its final slash.
    void testDirectoryWithTrailingSlash()
    {
        write(QStringLiteral("slash_en_US.lang"), QByteArrayLiteral("module=slash;lang=en_US\nA=b\n"));
        const auto bundle = LangBundle::load(m_dir.path() + QLatin1Char('/'), QStringLiteral("slash"), QStringLiteral("en_US"));
        QCOMPARE(bundle->text(QStringLiteral("A")), QStringLiteral("b"));
    }

    void testMissingFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("absent_en_US.lang"));
        try {
            LangBundle::load(m_dir.path(), QStringLiteral("absent"), QStringLiteral("en_US"));
            // Reached only if load did not throw. QFAIL records the failure and leaves the test,
            // so the handler below is not run for it.
            QFAIL("a missing bundle was accepted");
        } catch (Exception &e) {
            // The detail must open with the full signature of the method that threw, so a change
            // to load's return type or name has to be followed here.
            QVERIFY2(e.detail().startsWith(QStringLiteral("std::shared_ptr<LangBundle> LangBundle::load(")),
                     qPrintable(e.detail()));
            QVERIFY2(e.detail().contains(path), qPrintable(e.detail()));
        }
    }

    // The arguments become a file name: they must not lead anywhere else.
    void testUnsafeNames_data()
    {
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("code");
        QTest::addRow("code climbing up") << QStringLiteral("demo") << QStringLiteral("../../etc/x");
        QTest::addRow("module with a slash") << QStringLiteral("a/b") << QStringLiteral("en_US");
        QTest::addRow("empty code") << QStringLiteral("demo") << QString();
        QTest::addRow("empty module") << QString() << QStringLiteral("en_US");
    }

    void testUnsafeNames()
    {
        QFETCH(QString, module);
        QFETCH(QString, code);
        // Only the type of the exception is checked, not its detail.
        QVERIFY_THROWS_EXCEPTION(Exception, LangBundle::load(m_dir.path(), module, code));
    }

    void testMalformed_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("reason");

        const QByteArray header("module=demo;lang=en_US\n");
        QTest::addRow("empty file") << QByteArray() << 0 << QStringLiteral("no header");
        QTest::addRow("no header") << QByteArray("Key=text\n") << 1 << QStringLiteral("header");
        QTest::addRow("header of another module")
            << QByteArray("module=other;lang=en_US\nKey=text\n") << 1 << QStringLiteral("header");
        QTest::addRow("header of another code")
            << QByteArray("module=demo;lang=fr_FR\nKey=text\n") << 1 << QStringLiteral("header");
        QTest::addRow("header with a trailing blank")
            << QByteArray("module=demo;lang=en_US \nKey=text\n") << 1 << QStringLiteral("header");
        // The header line differs here as well, yet the carriage return is the reason expected, so
        // it has to be noticed before the header is compared. The same holds for the byte-order
        // mark below.
        QTest::addRow("CR LF line ends")
            << QByteArray("module=demo;lang=en_US\r\nKey=text\r\n") << 1 << QStringLiteral("carriage return");
        QTest::addRow("CR inside a text")
            << header + "Key=te\rxt\n" << 2 << QStringLiteral("carriage return");
        QTest::addRow("byte-order mark")
            << QByteArray("\xEF\xBB\xBF") + header + "Key=text\n" << 1 << QStringLiteral("byte-order mark");
        QTest::addRow("blank line") << header + "A=a\n\nB=b\n" << 3 << QStringLiteral("blank line");
        QTest::addRow("blank last line") << header + "A=a\n\n" << 3 << QStringLiteral("blank line");
        QTest::addRow("missing '='") << header + "A=a\nJustText\n" << 3 << QStringLiteral("'='");
        QTest::addRow("empty key") << header + "=text\n" << 2 << QStringLiteral("empty key");
        QTest::addRow("key with a blank") << header + "Bad Key=text\n" << 2 << QStringLiteral("ASCII letters");
        QTest::addRow("key with an accent") << header + "Cl\xC3\xA9=text\n" << 2 << QStringLiteral("ASCII letters");
        QTest::addRow("duplicate key") << header + "A=a\nB=b\nA=c\n" << 4 << QStringLiteral("duplicate key [A]");
        QTest::addRow("missing final line feed") << header + "A=a\nB=b" << 3 << QStringLiteral("line feed");
        // E9 is "é" in Latin-1. In UTF-8 it opens a three-byte sequence, which the line feed after
        // it breaks.
        QTest::addRow("invalid UTF-8 in a text") << header + "A=a\nB=caf\xE9\n" << 3 << QStringLiteral("UTF-8");
        QTest::addRow("truncated UTF-8 sequence") << header + "A=\xC3\n" << 2 << QStringLiteral("UTF-8");
        // C0 AF would spell "/" in two bytes where UTF-8 allows only the single byte 2F, so a
        // strict decoder must refuse it.
        QTest::addRow("overlong UTF-8 encoding") << header + "A=\xC0\xAF\n" << 2 << QStringLiteral("UTF-8");
    }

    void testMalformed()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, line);
        QFETCH(QString, reason);

        const QString path = write(QStringLiteral("demo_en_US.lang"), content);
        try {
            LangBundle::load(m_dir.path(), QStringLiteral("demo"), QStringLiteral("en_US"));
            QFAIL("a malformed bundle was accepted");
        } catch (Exception &e) {
            const QString detail = e.detail();
            // Stops after "LangBundle::" because the error may come from another method of the
            // class than load.
            QVERIFY2(detail.startsWith(QStringLiteral("std::shared_ptr<LangBundle> LangBundle::")), qPrintable(detail));
            QVERIFY2(detail.contains(QStringLiteral(" -> ")), qPrintable(detail));
            QVERIFY2(detail.contains(reason), qPrintable(detail));
            QVERIFY2(detail.contains(path), qPrintable(detail));
            if (line > 0) {
                QVERIFY2(detail.contains(QStringLiteral("line %1)").arg(line)), qPrintable(detail));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestLangBundle)
#include "tst_langbundle.moc"
