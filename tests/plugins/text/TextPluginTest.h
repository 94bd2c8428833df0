// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TextExtractor.h"

#include <ExtractorRegistry.h>

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QFile>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTest>

/**
 * What the tests of the text plugins share: each plugin on real documents,
 * directly and through the worker, and which plugin the registry chooses
 * for a type. A test of one plugin fills the three tables with its rows
 * (fixtureColumns(), registryColumns(), workerColumns()) and checks each
 * row with the matching check function.
 */
namespace TextPluginTest
{
using Properties = QList<std::pair<KFileMetaData::Property::Property, QString>>;
using Pairs = QList<std::pair<QString, QString>>;

inline QString fixturePath(const QString &name)
{
    return QStringLiteral(QUORLEX_PLUGIN_DATA "/") + name;
}

inline KFileMetaData::ExtractorPlugin *plugin(const QString &name)
{
    QPluginLoader loader(QStringLiteral(QUORLEX_BUILD_PLUGINS "/") + name + QStringLiteral(".so"));
    auto *instance = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!instance) {
        qWarning("%s", qPrintable(loader.errorString()));
    }
    return instance;
}

/// What must never reach the stored text of any of these formats. A bare '<' may: "&lt;" in a page is one.
inline void verifyClean(const QString &text)
{
    static const QStringList markup = {QStringLiteral("&#"),      QStringLiteral("&amp;"),         QStringLiteral("&nbsp;"),
                                       QStringLiteral("{\\rtf"),  QStringLiteral("\\par"),         QStringLiteral("\\'"),
                                       QStringLiteral("\\u"),     QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("BEGIN:VCARD"),
                                       QStringLiteral("\uFFFD")};
    static const QRegularExpression tag(
        QStringLiteral("<[/!?]?(html|head|body|p|div|span|a|meta|link|script|style|title|li|ul|td|tr|table|h[1-6]|br|doctype|xml)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QString &word : markup) {
        QVERIFY2(!text.contains(word), qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(word, text)));
    }
    const QRegularExpressionMatch match = tag.match(text);
    QVERIFY2(!match.hasMatch(), qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(match.captured(), text)));
}

/// A plugin on a fixture: the words found, no markup and none of the absent ones, the properties as given.
inline void fixtureColumns()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<Properties>("properties");
}

inline void checkFixture()
{
    QFETCH(QString, plugin);
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);
    QFETCH(Properties, properties);

    KFileMetaData::ExtractorPlugin *extractor = TextPluginTest::plugin(plugin);
    QVERIFY(extractor);
    QVERIFY(extractor->mimetypes().contains(mimeType));

    const QString path = fixturePath(file);
    QVERIFY2(QFile::exists(path), qPrintable(path));
    KFileMetaData::SimpleExtractionResult result(path, mimeType);
    extractor->extract(&result);

    const QString text = result.text();
    for (const QString &word : std::as_const(words)) {
        QVERIFY2(text.contains(word), qPrintable(QStringLiteral("\"%1\" not in:\n%2").arg(word, text)));
    }
    verifyClean(text);
    for (const QString &word : std::as_const(absent)) {
        QVERIFY2(!text.contains(word), qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(word, text)));
    }
    const KFileMetaData::PropertyMultiMap found = result.properties();
    // An empty value: the property must not be there at all.
    for (const auto &[property, value] : std::as_const(properties)) {
        QCOMPARE(found.contains(property), !value.isEmpty());
        QCOMPARE(found.value(property).toString(), value);
    }

    // Each part only when asked for.
    KFileMetaData::SimpleExtractionResult textOnly(path, mimeType, KFileMetaData::ExtractionResult::ExtractPlainText);
    extractor->extract(&textOnly);
    QCOMPARE(textOnly.text(), text);
    QVERIFY(textOnly.properties().isEmpty());
    KFileMetaData::SimpleExtractionResult metadataOnly(path, mimeType, KFileMetaData::ExtractionResult::ExtractMetaData);
    extractor->extract(&metadataOnly);
    QCOMPARE(metadataOnly.text(), QString());
    QCOMPARE(metadataOnly.properties(), found);
}

/// The plugin the registry chooses for a type; an empty name: KF6's alone.
inline void registryColumns()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("plugin");
}

inline void checkRegistryChoice()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, plugin);

    const ExtractorRegistry registry(QStringLiteral(QUORLEX_BUILD_PLUGINS));
    const QList<ExtractorRegistry::Entry> chosen = registry.extractorsFor(mimeType);
    QVERIFY(!chosen.isEmpty());
    if (plugin.isEmpty()) {
        for (const ExtractorRegistry::Entry &entry : chosen) {
            QVERIFY(!entry.isOwn());
        }
        return;
    }
    // Ours alone, so no text is extracted twice.
    QCOMPARE(chosen.size(), 1);
    QVERIFY(chosen.first().isOwn());
    KFileMetaData::ExtractorPlugin *expected = TextPluginTest::plugin(plugin);
    QVERIFY(expected);
    QVERIFY(expected->mimetypes().contains(mimeType) || expected->mimetypes() == QStringList{QStringLiteral("text/plain")});
    // The very plugin the row names, not merely one of ours.
    QCOMPARE(chosen.first().ownPlugin(), expected);
}

/// A fixture given to the worker under a file name: the type, one sentence once, the pairs among the properties.
inline void workerColumns()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<Pairs>("pairs");
}

inline void checkThroughWorker(const TextExtractor &extractor)
{
    QFETCH(QString, file);
    QFETCH(QString, fileName);
    QFETCH(QString, mimeType);
    QFETCH(QString, sentence);
    QFETCH(Pairs, pairs);

    QFile input(fixturePath(file));
    QVERIFY(input.open(QIODevice::ReadOnly));
    const ExtractingResult result = extractor.extractFromBuffer(input.readAll(), fileName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, mimeType);
    const QString text = result.text.simplified();
    // Found once: one plugin's text, not ours and KF6's plain-text reading joined.
    QCOMPARE(text.count(sentence), 1);
    verifyClean(result.text);
    for (const auto &pair : std::as_const(pairs)) {
        QVERIFY2(result.properties.contains(pair), qPrintable(QStringLiteral("%1 = %2").arg(pair.first, pair.second)));
    }
}

/// The worker the tests start: the one of the build.
inline std::unique_ptr<TextExtractor> worker()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    return std::make_unique<TextExtractor>();
}

/**
 * The test of one text plugin: it gives the rows of the three tables, and
 * every row is checked here the same way for every plugin.
 */
class PluginCase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_extractor = worker();
    }
    virtual void fixtures_data() = 0;
    void fixtures()
    {
        checkFixture();
    }
    virtual void registryChoice_data() = 0;
    void registryChoice()
    {
        checkRegistryChoice();
    }
    virtual void throughWorker_data() = 0;
    void throughWorker()
    {
        checkThroughWorker(*m_extractor);
    }

private:
    std::unique_ptr<TextExtractor> m_extractor;
};
} // namespace TextPluginTest
