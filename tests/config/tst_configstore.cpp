// SPDX-License-Identifier: GPL-3.0-or-later
#include "Exception.h"
#include "QuorlexConfig.h"

#include <kwt/Translator.h>

#include <QTest>

#include <climits>

// Drives the process-wide QuorlexConfig object through its getters and setters alone, with no
// configuration file and no database. Qt Test runs the slots in the order they are declared and
// they share the one instance, so what one function sets is still there for the next. The range
// test feeds its rows to the setter and looks at the stored value after acceptance and after
// refusal.
class TestConfigStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Must run first: nothing has touched the singleton yet.
    void initialValues();
    void oneInstance();
    void timeBeforeNewLoop_data();
    void timeBeforeNewLoop();
};

void TestConfigStore::initTestCase()
{
    // timeBeforeNewLoop() compares a whole English message, so the en_US texts go in before the
    // first test function.
    Translator::getInstance()->insertBundle(
        LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), QStringLiteral("quorlex"), QStringLiteral("en_US")));
}

void TestConfigStore::initialValues()
{
    QuorlexConfig *config = QuorlexConfig::getInstance();
    QVERIFY(config->configFile().isEmpty());
    QVERIFY(config->dbHost().isEmpty());
    QVERIFY(config->dbSchema().isEmpty());
    QVERIFY(config->dbUser().isEmpty());
    QVERIFY(config->dbPassword().isEmpty());
    QCOMPARE(config->dbPort(), quint16(0));
    QCOMPARE(config->timeBeforeNewLoop(), 0);
    QCOMPARE(config->isOneShot(), false);
    QCOMPARE(config->forceAll(), false);
    QCOMPARE(config->locale(), QLocale());
}

void TestConfigStore::oneInstance()
{
    QuorlexConfig *first = QuorlexConfig::getInstance();
    QuorlexConfig *second = QuorlexConfig::getInstance();
    QCOMPARE(first, second);
    QVERIFY(first->parent() == nullptr);

    const QLocale french(QLocale::French, QLocale::France);
    first->setLocale(french);
    QCOMPARE(second->locale(), french);

    // Three rounds move each flag both ways, so a setter that could only raise or only clear it
    // would fail.
    for (const bool value : {true, false, true}) {
        first->setOneShot(value);
        QCOMPARE(second->isOneShot(), value);
        first->setForceAll(!value);
        QCOMPARE(second->forceAll(), !value);
    }
    first->setLocale(QLocale());
}

void TestConfigStore::timeBeforeNewLoop_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("accepted");

    QTest::addRow("lowest accepted") << 1 << true;
    QTest::addRow("middle") << 30 << true;
    QTest::addRow("highest accepted") << 60 << true;
    QTest::addRow("zero") << 0 << false;
    QTest::addRow("one above the range") << 61 << false;
    QTest::addRow("negative") << -5 << false;
    QTest::addRow("smallest int") << INT_MIN << false;
    QTest::addRow("largest int") << INT_MAX << false;
}

void TestConfigStore::timeBeforeNewLoop()
{
    QFETCH(int, minutes);
    QFETCH(bool, accepted);

    QuorlexConfig *config = QuorlexConfig::getInstance();
    // 7 is a valid wait that no data row uses, so finding it again at the end shows that a refused
    // call left the stored value alone.
    config->setTimeBeforeNewLoop(7);

    if (accepted) {
        config->setTimeBeforeNewLoop(minutes);
        QCOMPARE(config->timeBeforeNewLoop(), minutes);
        return;
    }

    QString message;
    try {
        config->setTimeBeforeNewLoop(minutes);
        QFAIL("an out-of-range wait was accepted");
    } catch (Exception &e) {
        message = e.detail();
        QVERIFY(!e.parent());
    }
    // The refused number appears twice in the message: 61 gives "(int=61)" in the signature and
    // "[timeMn=61]" in the condition.
    const QString value = QString::number(minutes);
    QCOMPARE(message,
             QStringLiteral("void QuorlexConfig::setTimeBeforeNewLoop(int=") + value
                 + QStringLiteral(") -> Invalid value for parameter [timeMn=") + value
                 + QStringLiteral("]; required condition: > 0 && < 61"));
    QCOMPARE(config->timeBeforeNewLoop(), 7);
}

QTEST_GUILESS_MAIN(TestConfigStore)
#include "tst_configstore.moc"
