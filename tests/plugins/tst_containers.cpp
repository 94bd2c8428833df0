// SPDX-License-Identifier: GPL-3.0-or-later
// Container plugins (archives, messages, winmail.dat, Outlook messages) on
// real files: every nested document is read, the walk stops at its limits,
// encrypted content is named, each attachment's walk is its own, and the
// worker walks containers the same way.
#include "TextExtractor.h"

#include <ContainerLimits.h>
#include <Dispatch.h>
#include <LocalExtraction.h>
#include <ExtractorRegistry.h>
#include <MessageBody.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace
{
// The macro must expand to a quoted literal, since QStringLiteral joins it with "/" at compile
// time. Nothing here checks that the file exists, so a missing sample first shows in the
// extractor's result.
QString dataPath(const QString &name)
{
    return QStringLiteral(QUORLEX_CONTAINER_DATA "/") + name;
}

// The notice expected in place of protected content. It is matched as a part in nestedDocuments
// and as the whole remaining text in encryptedContent. The rows of realMail_data spell the same
// words out again, so a change of wording has to be made there too.
const QString encrypted = u"Contenu chiffré : protégé par un mot de passe"_s;

// Returns an empty array when the file cannot be opened. realMail refuses empty content, so a
// missing sample fails there instead of being handed to the worker as an empty document.
QByteArray mailData(const QString &name)
{
    QFile file(QStringLiteral(QUORLEX_MAIL_DATA "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// TNEF: the signature and key, then attributes (level, id, length, data, checksum).
QByteArray tnefAttribute(quint8 level, quint32 id, const QByteArray &data)
{
    // One byte of level opens the attribute. With the 4 bytes of id that follow, the length field
    // starts at offset 5, and hostileInput_data relies on this when it overwrites the length of a
    // finished attribute.
    QByteArray attribute(1, char(level));
    // Appends the low byte first, whatever the byte order of the machine: 0x00018004 becomes 04 80
    // 01 00. It writes straight into the attribute, so the order of the calls is the order of the
    // fields.
    const auto put32 = [&attribute](quint32 value) {
        for (int i = 0; i < 4; ++i) {
            attribute += char((value >> (8 * i)) & 0xff);
        }
    };
    put32(id);
    put32(quint32(data.size()));
    attribute += data;
    // The sum of the data bytes alone, modulo 65536; level, id and length are not counted. Sixteen
    // bytes 'x' (120 each) give 1920, or 0x0780, stored as 80 07.
    quint16 checksum = 0;
    for (const char byte : data) {
        // The cast to uchar matters for bytes of 0x80 and above: where char is signed they would
        // otherwise be subtracted from the sum instead of added.
        checksum = quint16(checksum + uchar(byte));
    }
    attribute += char(checksum & 0xff);
    attribute += char(checksum >> 8);
    return attribute;
}

// Serves the fields inside an attribute's data and inside compressed RTF headers, and replaces
// fields that are meant to lie. tnefAttribute writes its own fields with the same byte order.
QByteArray littleEndian32(quint32 value)
{
    QByteArray bytes;
    for (int i = 0; i < 4; ++i) {
        bytes += char((value >> (8 * i)) & 0xff);
    }
    return bytes;
}

QByteArray tnefStream(const QList<QByteArray> &attributes)
{
    // fromHex keeps the bytes in the order written, so the signature stands here as it lies in the
    // file, not as the number it makes. The key takes two bytes, and the first attribute follows
    // at offset 6.
    QByteArray stream = QByteArray::fromHex("789f3e22") + QByteArray::fromHex("0100");
    for (const QByteArray &attribute : attributes) {
        stream += attribute;
    }
    return stream;
}

// Both ids go into the single 32-bit id field of tnefAttribute and are used at level 1, the
// message's own attributes. The rows for attachment attributes write their ids out and pass level
// 2.
constexpr quint32 tnefSubject = 0x00018004;
// The data built for this attribute begins with the number of properties as 32 bits. Each property
// then has a 32-bit tag, whose low half is the value's type and whose high half is the property's
// id, followed by counts, lengths and values.
constexpr quint32 tnefMapiProperties = 0x00069003;

// Raw markup a stored text never shows: a header line, a line of base64, RTF.
const QRegularExpression rawMarkup(u"Content-Transfer-Encoding:|^[A-Za-z0-9+/]{60,}={0,2}$|\\{\\\\rtf"_s,
                                   QRegularExpression::MultilineOption);

// The worker's environment, as the service sets it.
using Settings = QList<std::pair<QByteArray, QByteArray>>;

// Sets all four limits at once, so a row can raise those it does not test and be sure which one
// stops the walk. Mind the order of the arguments: depth, members, expanded volume, ratio.
ContainerWalk::Limits limitsWith(int maxDepth, qint64 maxMembers, qint64 maxExpandedMB, qint64 maxRatio)
{
    ContainerWalk::Limits limits;
    limits.maxDepth = maxDepth;
    limits.maxMembers = maxMembers;
    // The volume is given in MiB and kept in bytes: 2 becomes 2,097,152. The multiplication runs
    // in qint64 because the parameter has that type.
    limits.maxExpandedBytes = maxExpandedMB * 1024 * 1024;
    limits.maxRatio = maxRatio;
    return limits;
}

// Limits as the type itself initialises them. Several rows expect the numbers these defaults
// carry, a depth of 5 and a ratio of 100:1, so a change of the defaults shows up as failures in
// limits, plainResult, throughTheWorker and hostileInput.
const ContainerWalk::Limits defaults;

// A message named @p name holding @p parts text attachments of about @p size
// bytes each, "partN.txt", whose lines say "nameN text" over and over.
QByteArray messageOfTexts(const QByteArray &name, int parts, int size)
{
    // The name serves as subject, as boundary and as the start of each text unit. It goes unquoted
    // into the boundary parameter, so it has to be a plain word without blanks or separators.
    QByteArray message = "Subject: " + name + "\nContent-Type: multipart/mixed; boundary=" + name + "\n\n";
    for (int i = 0; i < parts; ++i) {
        const QByteArray unit = name + QByteArray::number(i) + " text ";
        // Integer division keeps each line at 72 bytes or less and each text at or below the size
        // asked for. "inner0 text " has 12 bytes, so 6 units and a newline make 73 bytes; 307,200
        // / 73 gives 4208 lines, or 307,184 bytes. A unit longer than 72 bytes would be repeated
        // zero times and leave empty lines.
        const QByteArray line = unit.repeated(qsizetype(72 / unit.size())) + '\n';
        // The blank line ends the part's header. The extra newline after the text belongs to the
        // delimiter that follows, as MIME counts it, so the text keeps the newline of its own last
        // line.
        message += "--" + name + "\nContent-Type: text/plain; charset=us-ascii\nContent-Disposition: attachment; filename=part"
            + QByteArray::number(i) + ".txt\n\n" + line.repeated(qsizetype(size / line.size())) + '\n';
    }
    // The closing delimiter ends with a newline, which forwarding() needs: it appends its own
    // delimiter directly behind the inner message.
    return message + "--" + name + "--\n";
}

// A message holding @p inner forwarded as an attachment.
QByteArray forwarding(const QByteArray &inner)
{
    // The inner message must end with a newline, or "--outer--" would not start a line and the
    // multipart would stay open. Its boundary must differ from "outer" as well, since an equal
    // delimiter inside it would end the attachment early.
    return "Subject: outer\nContent-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: text/plain\n\nOuter body.\n"
           "--outer\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=inner.eml\n\n"
        + inner + "--outer--\n";
}
} // namespace

// Lets the limits travel through QVariant, which addColumn and QFETCH use for the column in
// limits_data. The macro has to stand at global scope, outside the namespace above.
Q_DECLARE_METATYPE(ContainerWalk::Limits)

class TestContainers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the other slots and runs no test function if it fails, so the
    // tests can count on the job folder and the dispatch being there.
    void initTestCase();
    // Qt Test calls this after each data row, not just after each function, so a file left behind
    // is reported against the row that left it.
    void cleanup();

    // A slot with the suffix _data fills the table for the slot of the same name, which then runs
    // once per row. Functions run in the order of their declaration.
    void nestedDocuments_data();
    void nestedDocuments();
    void messageProperties_data();
    void messageProperties();
    void limits_data();
    void limits();
    void textCap_data();
    void textCap();
    void walkOfEachAttachment_data();
    void walkOfEachAttachment();
    void plainResult_data();
    void plainResult();
    void encryptedContent_data();
    void encryptedContent();
    void zipDocumentsLeftToTheirPlugins();
    void zipDocumentsTypedByContent_data();
    void zipDocumentsTypedByContent();
    void throughTheWorker_data();
    void throughTheWorker();
    void pluginMetadata();
    void realMail_data();
    void realMail();
    void hostileInput_data();
    void hostileInput();
    void compressedRtf_data();
    void compressedRtf();

private:
    // Loads a plugin by its file name without ".so" and returns null if that fails. The pointer
    // belongs to the loader kept in m_loaders and must not be deleted by the caller.
    KFileMetaData::ExtractorPlugin *plugin(const QString &name);
    ContainerWalk::Settings walkSettings(const ContainerWalk::Limits &limits = defaults) const;
    // Runs the content through the separate worker process, where extract() runs a plugin inside
    // the test process. The seconds are the time limit given to that worker.
    ExtractingResult throughWorker(const QByteArray &content, const QString &fileName, const Settings &settings, int seconds = 30);
    // Returns the text, or a marker in angle brackets if the plugin cannot be used. A marker is
    // needed because QVERIFY leaves the function with a bare return, which a function returning a
    // value does not allow.
    QString extract(const QString &pluginName, const QString &file, const QString &mimeType,
                    KFileMetaData::PropertyMultiMap *properties = nullptr, const ContainerWalk::Limits &limits = defaults);

    // Declared before m_dispatch, which is built from it, so that members destroyed in reverse
    // order take the dispatch down first.
    std::unique_ptr<ExtractorRegistry> m_registry;
    std::unique_ptr<Dispatch> m_dispatch;
    // The job folder lies in a folder of its own, so that a file escaping it would show.
    QTemporaryDir m_root;
    // The "job" folder inside m_root, handed to each walk by walkSettings(). cleanup() expects it
    // to be empty after a row, and to be the sole entry of m_root.
    QString m_jobFolder;
    // Keyed by plugin name, so that a plugin used by several rows has a single loader. The loaders
    // also stay reachable for their metadata, which pluginMetadata reads.
    std::map<QString, std::unique_ptr<QPluginLoader>> m_loaders;
};

void TestContainers::initTestCase()
{
    QVERIFY(m_root.isValid());
    // One level below the temporary folder rather than the folder itself: a member written to
    // "../something" lands in m_root, where cleanup() finds it.
    m_jobFolder = m_root.filePath(u"job"_s);
    QVERIFY(QDir().mkpath(m_jobFolder));
    // Members are extracted with the plugins the registry chooses, as in the worker.
    m_registry = std::make_unique<ExtractorRegistry>(QStringLiteral(QUORLEX_BUILD_PLUGINS));
    // Has to come after the registry and before the first call of walkSettings(), which hands out
    // the bare pointer to this object.
    m_dispatch = std::make_unique<Dispatch>(*m_registry);
}

// Builds fresh settings for one walk in the test process. The host is a borrowed pointer to
// m_dispatch, so the settings must not outlive the fixture. The text cap keeps its default here;
// textCap lowers it on its own copy.
ContainerWalk::Settings TestContainers::walkSettings(const ContainerWalk::Limits &limits) const
{
    ContainerWalk::Settings settings;
    settings.host = m_dispatch.get();
    settings.limits = limits;
    settings.jobFolder = m_jobFolder;
    return settings;
}

void TestContainers::cleanup()
{
    // Every member file and its folder are gone once a container is read.
    const auto filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    // Both folders are listed and the leftovers removed before anything is asserted. A failing
    // QVERIFY2 returns at once, and a folder left in place would then make the following rows fail
    // for something they did not do. The filter takes in hidden and system entries, so a member
    // called ".hidden" cannot slip by.
    const QStringList left = QDir(m_jobFolder).entryList(filter);
    for (const QString &entry : left) {
        QDir(QDir(m_jobFolder).filePath(entry)).removeRecursively();
    }
    const QStringList beside = QDir(m_root.path()).entryList(filter);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(u' ')));
    // Exactly the job folder, so both an extra entry and a missing folder fail: a member that
    // escaped upwards shows as a second name, and a job folder deleted by an extractor leaves an
    // empty list.
    QCOMPARE(beside, QStringList{u"job"_s});
}

KFileMetaData::ExtractorPlugin *TestContainers::plugin(const QString &name)
{
    // The first request for a name inserts an empty pointer into the map, and the reference lets
    // the lines below fill that same slot. Later requests find the loader and skip its creation.
    std::unique_ptr<QPluginLoader> &loader = m_loaders[name];
    if (!loader) {
        loader = std::make_unique<QPluginLoader>(QStringLiteral(QUORLEX_BUILD_PLUGINS "/") + name + u".so"_s);
    }
    // instance() loads the library on first use and gives the same root object afterwards. The
    // cast is null both when loading failed and when the library holds something other than an
    // extractor plugin; the warning then prints the loader's reason.
    auto *extractor = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader->instance());
    if (!extractor) {
        qWarning("%s", qPrintable(loader->errorString()));
    }
    return extractor;
}

QString TestContainers::extract(const QString &pluginName, const QString &file, const QString &mimeType,
                                KFileMetaData::PropertyMultiMap *properties, const ContainerWalk::Limits &limits)
{
    KFileMetaData::ExtractorPlugin *extractor = plugin(pluginName);
    if (!extractor) {
        return QStringLiteral("<plugin %1 did not load>").arg(pluginName);
    }
    // The worker would choose a plugin by its declared types, while a test names it. Checking the
    // type first keeps a row from passing with a type that the plugin does not announce.
    if (!extractor->mimetypes().contains(mimeType)) {
        return QStringLiteral("<plugin %1 does not serve %2>").arg(pluginName, mimeType);
    }
    // One walk per attachment, as the worker starts it.
    WalkResult result(dataPath(file), mimeType,
                      KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData,
                      walkSettings(limits));
    // The plugin hands over its text and properties through the result, which is therefore read
    // only after this call returns.
    extractor->extract(&result);
    if (properties) {
        *properties = result.properties();
    }
    // The text includes the lines that name members, as well as any limit line, since the tests
    // look for them in one string.
    return result.text();
}

// In the expected lists, "--- name" is the line that introduces a member, and " > " joins the
// names from the outermost member inwards. A trailing newline in a part matters: it tells the line
// of a container from the lines of what lies inside it.
void TestContainers::nestedDocuments_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    // Found in this order: the container's own text first, then each member under its line.
    QTest::addColumn<QStringList>("expected");

    // Plugin names are the library file names without the suffix, as plugin() expects them.
    const QString archive = u"quorlex_archiveextractor"_s;
    QTest::addRow("zip of an ODT and a DOCX")
        << archive << u"documents.zip"_s << u"application/zip"_s
        << QStringList{u"--- docs/survey.odt\n"_s, u"Title: Glacier Survey Notes"_s, u"glacier retreating eleven metres"_s,
                       u"--- docs/survey.docx\n"_s, u"Author: Marie Curie"_s, u"glacier retreating"_s};
    QTest::addRow("tar.gz")
        << archive << u"documents.tar.gz"_s << u"application/x-compressed-tar"_s
        << QStringList{u"--- utf8.txt\n"_s, u"Les élèves étudient la forêt en été."_s, u"--- document.html\n"_s, u"seventeen herons"_s};
    QTest::addRow("7z")
        << archive << u"documents.7z"_s << u"application/x-7z-compressed"_s
        << QStringList{u"--- document.pdf\n"_s, u"ninety pear trees"_s, u"--- drawing.svg\n"_s, u"Windmill blades turning slowly"_s};
    const QString mail = u"quorlex_mailextractor"_s;
    // The date keeps the sender's offset in the text, +01:00, while the date property of the same
    // message is compared in UTC by messageProperties. The title and words after "---
    // recensement.pdf" show that the attachment went through its own extractor.
    QTest::addRow("message with a quoted-printable body and a PDF")
        << mail << u"report.eml"_s << u"message/rfc822"_s
        << QStringList{u"From: Élise Martin <elise.martin@example.org>\n"_s,
                       u"To: Claire Dubois <claire.dubois@example.org>\n"_s,
                       u"Cc: Paul Girard <paul.girard@example.org>\n"_s,
                       u"Subject: Relevé du verger\n"_s,
                       u"Date: 2024-03-01 10:15:00 +01:00\n"_s,
                       u"Le verger compte quatre-vingt-dix poiriers cette année"_s,
                       u"forêt voisine a souffert de la sécheresse en été"_s,
                       u"--- recensement.pdf\n"_s,
                       u"Title: Annual Orchard Census"_s,
                       u"ninety pear trees"_s};
    // Covers the order of a nested walk: the forwarded message is read with its PDF before the
    // walk goes on to glacier.odt, its sibling. The path line of the PDF repeats the name of the
    // message holding it.
    QTest::addRow("message forwarded in a message")
        << mail << u"forwarded.eml"_s << u"message/rfc822"_s
        << QStringList{u"Subject: Fwd: Relevé du verger\n"_s,
                       u"Je te transfère le relevé ci-dessous, avec les mesures du glacier."_s,
                       u"--- Relevé du verger.eml\n"_s,
                       u"Title: Relevé du verger"_s,
                       u"From: Élise Martin"_s,
                       u"quatre-vingt-dix poiriers"_s,
                       u"--- Relevé du verger.eml > recensement.pdf\n"_s,
                       u"ninety pear trees"_s,
                       u"--- glacier.odt\n"_s,
                       u"glacier retreating eleven metres"_s};
    // Here the body itself is protected, so the notice stands on a line of its own below the
    // header lines, with no member line in front of it. In the next row it stands directly under
    // the name of the encrypted attachment.
    QTest::addRow("PGP/MIME message")
        << mail << u"pgp.eml"_s << u"message/rfc822"_s
        << QStringList{u"Subject: Confidentiel\n"_s, u"\n"_s + encrypted};
    QTest::addRow("message with an S/MIME-encrypted attachment")
        << mail << u"encrypted-attachment.eml"_s << u"message/rfc822"_s
        << QStringList{u"Une pièce chiffrée, une lisible."_s, u"--- smime.p7m\n"_s + encrypted,
                       u"--- notes.txt\n"_s, u"Les élèves étudient la forêt en été."_s};
    QTest::addRow("winmail.dat with an RTF body")
        << u"quorlex_tnefextractor"_s << u"winmail.dat"_s << u"application/vnd.ms-tnef"_s
        << QStringList{u"Subject: Récolte de miel\n"_s,
                       u"Les ruches de la colline ont produit trente kilos de miel d'acacia.\n"_s,
                       u"La récolte d'été est terminée."_s,
                       u"--- survey.odt\n"_s, u"glacier retreating eleven metres"_s,
                       u"--- notes.txt\n"_s, u"Les élèves étudient la forêt en été."_s};
    QTest::addRow("Outlook message with an RTF body")
        << u"quorlex_outlookextractor"_s << u"message.msg"_s << u"application/vnd.ms-outlook"_s
        << QStringList{u"From: Louise Bernard <louise.bernard@example.org>\n"_s,
                       u"To: Hugo Moreau <hugo.moreau@example.org>\n"_s,
                       u"Subject: Inventaire de la bibliothèque\n"_s,
                       u"Date: 2024-03-05 14:20:00 +00:00\n"_s,
                       u"Bonjour Hugo,\nL'inventaire compte douze cents volumes reliés en cuir."_s,
                       u"--- inventaire.odt\n"_s, u"glacier retreating eleven metres"_s,
                       u"--- Rappel des horaires.msg\n"_s, u"Title: Rappel des horaires"_s, u"From: Nadia Petit\n"_s,
                       u"La salle de lecture ouvre désormais à neuf heures trente."_s};
    // The same file as in the row before under another type. The plugin has to declare both,
    // because extract() refuses a type missing from its list.
    QTest::addRow("Outlook message typed by content alone")
        << u"quorlex_outlookextractor"_s << u"message.msg"_s << u"application/x-ole-storage"_s
        << QStringList{u"Subject: Inventaire de la bibliothèque\n"_s, u"--- inventaire.odt\n"_s};
    QTest::addRow("cab")
        << archive << u"documents.cab"_s << u"application/vnd.ms-cab-compressed"_s
        << QStringList{u"--- utf8.txt\n"_s, u"Les élèves étudient la forêt en été."_s, u"--- document.html\n"_s, u"seventeen herons"_s};
    // Names are shown in the text but must not decide where a member is written, which cleanup()
    // verifies after the row. The "?" keeps the false limit words in the middle of a member line,
    // so the check for a line starting with "Extraction interrompue" still holds.
    QTest::addRow("names that try to leave the folder or to break the layout")
        << archive << u"hostile-names.zip"_s << u"application/zip"_s
        << QStringList{u"--- ../../escape.txt\n"_s, u"Escaped text from above."_s,
                       u"--- /etc/absolute.txt\n"_s, u"Absolute path text."_s,
                       u"--- fake?Extraction interrompue : fausse limite.txt\n"_s, u"Injected name text."_s,
                       u"--- ..\n"_s, u"Dot dot text."_s, u"--- .hidden\n"_s, u"Hidden name text."_s};
    // What was read before the damage is kept, and the damage is not reported as a limit:
    // nestedDocuments rejects any limit line.
    QTest::addRow("zip cut off in its second member")
        << archive << u"cut.zip"_s << u"application/zip"_s
        << QStringList{u"--- first.txt\n"_s, u"The first member arrived whole."_s};
    // The compressed file counts as a container with one member, listed without the ".gz" of its
    // container.
    QTest::addRow("single gzip file")
        << archive << u"utf8.txt.gz"_s << u"application/gzip"_s
        << QStringList{u"--- utf8.txt\n"_s, u"Les élèves étudient la forêt en été."_s};
    // No format takes it: the read ends without asking the formats anything more.
    QTest::addRow("archive in name only") << archive << u"no-archive.zip"_s << u"application/zip"_s << QStringList{};
    // The empty list leaves two demands: the call has to return, and its text may not hold a limit
    // line.
    QTest::addRow("winmail.dat cut in its first attribute")
        << u"quorlex_tnefextractor"_s << u"cut-attribute.dat"_s << u"application/vnd.ms-tnef"_s << QStringList{};
}

void TestContainers::nestedDocuments()
{
    QFETCH(QString, plugin);
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, expected);

    const QString text = extract(plugin, file, mimeType);
    // Each search starts where the last match ended, so the parts must appear in the listed order
    // and a part listed twice must occur twice. If two parts are swapped in the text, the second
    // search finds nothing and gives -1.
    qsizetype from = 0;
    for (const QString &part : std::as_const(expected)) {
        const qsizetype at = text.indexOf(part, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in:\n%2"_s.arg(part, text)));
        from = at + part.size();
    }
    // Anchored to the start of a line, because the row with hostile names has these very words
    // inside a member's name.
    const QRegularExpression limitLine(u"^Extraction interrompue"_s, QRegularExpression::MultilineOption);
    QVERIFY2(!text.contains(limitLine), qPrintable(text));
}

// The property goes into the table as int, and messageProperties casts it back to the enumeration.
// The value is a QVariant, since strings and dates share the column.
void TestContainers::messageProperties_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<int>("property");
    QTest::addColumn<QVariant>("value");

    const QString mail = u"quorlex_mailextractor"_s;
    const QString rfc822 = u"message/rfc822"_s;
    QTest::addRow("message subject") << mail << u"report.eml"_s << rfc822 << int(KFileMetaData::Property::Title)
                                     << QVariant(u"Relevé du verger"_s);
    QTest::addRow("message sender") << mail << u"report.eml"_s << rfc822 << int(KFileMetaData::Property::Author)
                                    << QVariant(u"Élise Martin <elise.martin@example.org>"_s);
    // The message says 10:15 +01:00, which is 09:15 UTC. QDateTime compares points in time, so the
    // extractor may store the date in either zone.
    QTest::addRow("message date") << mail << u"report.eml"_s << rfc822 << int(KFileMetaData::Property::CreationDate)
                                  << QVariant(QDateTime(QDate(2024, 3, 1), QTime(9, 15), QTimeZone::UTC));

    const QString outlook = u"quorlex_outlookextractor"_s;
    const QString msg = u"application/vnd.ms-outlook"_s;
    QTest::addRow("Outlook subject") << outlook << u"message.msg"_s << msg << int(KFileMetaData::Property::Title)
                                     << QVariant(u"Inventaire de la bibliothèque"_s);
    QTest::addRow("Outlook sender") << outlook << u"message.msg"_s << msg << int(KFileMetaData::Property::Author)
                                    << QVariant(u"Louise Bernard <louise.bernard@example.org>"_s);
    QTest::addRow("Outlook date") << outlook << u"message.msg"_s << msg << int(KFileMetaData::Property::CreationDate)
                                  << QVariant(QDateTime(QDate(2024, 3, 5), QTime(14, 20), QTimeZone::UTC));
    QTest::addRow("winmail.dat subject") << u"quorlex_tnefextractor"_s << u"winmail.dat"_s << u"application/vnd.ms-tnef"_s
                                         << int(KFileMetaData::Property::Title) << QVariant(u"Récolte de miel"_s);
}

void TestContainers::messageProperties()
{
    QFETCH(QString, plugin);
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(int, property);
    QFETCH(QVariant, value);

    KFileMetaData::PropertyMultiMap properties;
    extract(plugin, file, mimeType, &properties);
    // A property may carry several values, and the expected one may stand anywhere among them.
    const QVariantList values = properties.values(KFileMetaData::Property::Property(property));
    QVERIFY2(values.contains(value), qPrintable(u"%1 not among %2 values"_s.arg(value.toString()).arg(values.size())));
    // For a date, the first value must itself be a QDateTime, so a text form placed ahead of it
    // fails even if the right date follows. The list cannot be empty here, as the check above
    // found a value in it.
    if (value.metaType() == QMetaType::fromType<QDateTime>()) {
        QCOMPARE(values.first().metaType(), QMetaType::fromType<QDateTime>());
    }
}

void TestContainers::limits_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<ContainerWalk::Limits>("limits");
    QTest::addColumn<QStringList>("kept");
    // Empty: the walk ends without a limit.
    QTest::addColumn<QString>("limitLine");

    // Five names, one for each level that the default depth allows. The line of level2.zip is
    // still written, but the archive is not opened, so a sixth name does not appear.
    const QString nestedPath = u"--- level6.zip > level5.zip > level4.zip > level3.zip > level2.zip\n"_s;
    QTest::addRow("nested zips, depth")
        << u"nested-bomb.zip"_s << defaults << QStringList{nestedPath}
        << u"Extraction interrompue : profondeur d'imbrication maximale atteinte (5)"_s;
    // Seven names lead to bottom.txt, so a depth of 8 lets the walk reach it. The copy branch must
    // be walked too, which shows that the depth falls again when an archive is closed. "Line
    // Count: 1" is a property written ahead of the member's text.
    QTest::addRow("nested zips, deeper limit")
        << u"nested-bomb.zip"_s << limitsWith(8, 10000, 1024, 100)
        << QStringList{u"--- level6.zip > level5.zip > level4.zip > level3.zip > level2.zip > level1.zip > bottom.txt\n"_s
                           u"Line Count: 1\nBottom of the nested archives.\n"_s,
                       u"--- copy6.zip > copy5.zip > copy4.zip > level3.zip > level2.zip > level1.zip > bottom.txt\n"_s}
        << QString();
    // level6.zip, level5.zip and level4.zip use up the three members allowed; the next one meets
    // the limit although the depth of 5 is not reached.
    QTest::addRow("nested zips, members")
        << u"nested-bomb.zip"_s << limitsWith(5, 3, 1024, 100)
        << QStringList{u"--- level6.zip > level5.zip > level4.zip\n"_s}
        << u"Extraction interrompue : nombre maximal de fichiers contenus atteint (3)"_s;
    QTest::addRow("zeros, ratio")
        << u"ratio-bomb.zip"_s << defaults << QStringList{} << u"Extraction interrompue : taux de compression maximal dépassé (100:1)"_s;
    // The ratio is raised to 100,000 so that it cannot stop the walk first. The 2 MiB of expanded
    // data are then the limit that the same file runs into.
    QTest::addRow("zeros, expanded bytes")
        << u"ratio-bomb.zip"_s << limitsWith(5, 10000, 2, 100000)
        << QStringList{} << u"Extraction interrompue : volume décompressé maximal atteint (2 Mio)"_s;
    // With both limits out of the way the member is read to its end. This shows that the two rows
    // above stop because of the limits and not because the file is unreadable.
    QTest::addRow("zeros, limits raised")
        << u"ratio-bomb.zip"_s << limitsWith(5, 10000, 1024, 100000) << QStringList{u"--- zeros.txt\n"_s}
        << QString();
}

void TestContainers::limits()
{
    QFETCH(QString, file);
    QFETCH(ContainerWalk::Limits, limits);
    QFETCH(QStringList, kept);
    QFETCH(QString, limitLine);

    // Properties are not asked for, hence the null pointer, which extract() tests before use.
    const QString text = extract(u"quorlex_archiveextractor"_s, file, u"application/zip"_s, nullptr, limits);

    for (const QString &part : std::as_const(kept)) {
        QVERIFY2(text.contains(part), qPrintable(u"\"%1\" missing in:\n%2"_s.arg(part, text)));
    }
    // An empty column asks for the absence of the words anywhere in the text, which is stricter
    // than the line-anchored check in nestedDocuments.
    if (limitLine.isEmpty()) {
        QVERIFY2(!text.contains(u"Extraction interrompue"_s), qPrintable(text));
    } else {
        // Once, as the last line, after what was read before the limit.
        QVERIFY2(text.trimmed().endsWith(u'\n' + limitLine) || text.trimmed() == limitLine, qPrintable(text));
        // The walk unwinds through each open level after a stop, and none of them may write the
        // line a second time.
        QCOMPARE(text.count(u"Extraction interrompue"_s), 1);
    }
}

// The messages are built in memory, so their sizes can be set against the cap of 1 MiB, or
// 1,048,576 bytes, that textCap puts into the settings.
void TestContainers::textCap_data()
{
    QTest::addColumn<QByteArray>("message");
    // Found in this order.
    QTest::addColumn<QStringList>("kept");
    // Never found: members past the cap are not read.
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<bool>("cut");

    // 900 KiB under a cap of 1 MiB, one level down: counted once, not once per level.
    QTest::addRow("nested texts within the cap")
        << forwarding(messageOfTexts("inner", 3, 300 * 1024)) << QStringList{u"Outer body."_s, u"--- inner.eml > part2.txt\n"_s, u"inner2 text"_s}
        << QStringList{} << false;
    // Each part has 4585 lines of 67 bytes, or 307,195 bytes. Three make 921,585 and leave about
    // 127,000 bytes for part3.txt, so that one is begun and cut, and part4.txt must not even be
    // named.
    QTest::addRow("texts past the cap")
        << messageOfTexts("flat", 10, 300 * 1024) << QStringList{u"--- part0.txt\n"_s, u"--- part3.txt\n"_s, u"flat3 text"_s}
        << QStringList{u"--- part4.txt"_s, u"flat4 text"_s} << true;
    // The same arithmetic one level down: three inner parts take 921,552 bytes and the fourth is
    // cut. The cap has to end the walk of the inner message as well as that of the outer one.
    QTest::addRow("nested texts past the cap")
        << forwarding(messageOfTexts("inner", 10, 300 * 1024))
        << QStringList{u"Outer body."_s, u"--- inner.eml\n"_s, u"--- inner.eml > part3.txt\n"_s, u"inner3 text"_s}
        << QStringList{u"--- inner.eml > part4.txt"_s, u"inner4 text"_s} << true;
}

void TestContainers::textCap()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, left);
    QFETCH(bool, cut);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(u"message.eml"_s);
    QFile file(path);
    // The size is compared because a short write would make a smaller message and move the point
    // where the cap falls.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(message) == message.size());
    // Closing flushes the buffered data, so the plugin reads the whole message when it opens the
    // path.
    file.close();
    ContainerWalk::Settings settings = walkSettings();
    // Changes this row's copy of the settings; walkSettings() builds new ones for the next walk.
    settings.maxTextMB = 1;
    WalkResult result(path, u"message/rfc822"_s, KFileMetaData::ExtractionResult::ExtractPlainText, settings);
    KFileMetaData::ExtractorPlugin *extractor = plugin(u"quorlex_mailextractor"_s);
    QVERIFY(extractor);
    extractor->extract(&result);
    // Not const, since the trailing blanks and the notice are cut off below before the rest is
    // measured.
    QString text = result.text();

    qsizetype from = 0;
    for (const QString &part : std::as_const(kept)) {
        const qsizetype at = text.indexOf(part, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in:\n%2"_s.arg(part, text.left(2000))));
        from = at + part.size();
    }
    for (const QString &part : std::as_const(left)) {
        QVERIFY2(!text.contains(part), qPrintable(part));
    }
    // Laid out as the worker cuts a text: its line right after the text, nothing after it but the plugin's blank.
    const QString notice = u"[Texte tronqué : limite de 1 Mio atteinte]"_s;
    while (text.endsWith(u' ')) {
        text.chop(1);
    }
    // Works in both directions: the notice must end the text when a cut is expected and must be
    // missing there when it is not. The newline in front proves that it stands on its own line.
    QCOMPARE(text.endsWith(u'\n' + notice), cut);
    QCOMPARE(text.count(notice), cut ? 1 : 0);
    if (cut) {
        // The extra 1 is the newline in front of the notice, whose presence at the end has just
        // been checked. What remains is the text that the cap applies to, measured below in UTF-8
        // bytes and not in QString units.
        text.chop(notice.size() + 1);
        // Within the cap, but for the lines that name the members holding the cut one.
        QVERIFY2(text.toUtf8().size() <= 1024 * 1024 + 1024, qPrintable(QString::number(text.toUtf8().size())));
    }
}

void TestContainers::walkOfEachAttachment_data()
{
    QTest::addColumn<QString>("pluginName");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    // Members at every level, counted once in the attachment's walk.
    QTest::addColumn<int>("members");

    QTest::addRow("zip") << u"quorlex_archiveextractor"_s << u"documents.zip"_s << u"application/zip"_s << 2;
    // The three members are the forwarded message, the PDF inside it and glacier.odt beside it.
    // Counting the PDF again when its message is closed would give 4.
    QTest::addRow("message forwarded in a message, its PDF one level down")
        << u"quorlex_mailextractor"_s << u"forwarded.eml"_s << u"message/rfc822"_s << 3;
    QTest::addRow("winmail.dat") << u"quorlex_tnefextractor"_s << u"winmail.dat"_s << u"application/vnd.ms-tnef"_s << 2;
}

void TestContainers::walkOfEachAttachment()
{
    QFETCH(QString, pluginName);
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(int, members);

    KFileMetaData::ExtractorPlugin *extractor = plugin(pluginName);
    QVERIFY(extractor);
    // The same flags for all the results below, so they differ only in file, type and walk.
    const auto flags = KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData;

    // A walk stopped by its limit leaves the next attachment's walk untouched.
    WalkResult stopped(dataPath(u"nested-bomb.zip"_s), u"application/zip"_s, flags, walkSettings(limitsWith(5, 1, 1024, 100)));
    plugin(u"quorlex_archiveextractor"_s)->extract(&stopped);
    // The counter stays at the limit: the member that was refused is not counted. With a limit of
    // 1 it reads 1, not 2.
    QCOMPARE(stopped.state().members, qint64(1));
    QVERIFY2(stopped.text().contains(u"Extraction interrompue : nombre maximal de fichiers contenus atteint (1)"_s),
             qPrintable(stopped.text()));

    // The members of nested containers count in the walk of the outermost one, then every level is closed.
    WalkResult result(dataPath(file), mimeType, flags, walkSettings());
    extractor->extract(&result);
    QCOMPARE(result.state().members, qint64(members));
    // Each level opened must be closed again. A depth left above 0 would make later members look
    // more deeply nested than they are.
    QCOMPARE(result.state().depth, 0);
    QVERIFY2(result.state().expanded > 0, qPrintable(result.text()));
    QVERIFY2(!result.text().contains(u"Extraction interrompue"_s), qPrintable(result.text()));
    // Read again after a second, complete walk. A counter kept outside the result, for instance in
    // the plugin object that both walks may share, would have moved by now.
    QCOMPARE(stopped.state().members, qint64(1));

    // A member's result shares the walk: a budget the parent spent is spent for it too.
    ContainerWalk::Limits tight = defaults;
    // Makes the budget exactly the number of members in the row, so that setting the counter to
    // this number below leaves nothing to spend.
    tight.maxMembers = members;
    WalkResult parent(dataPath(file), mimeType, flags, walkSettings(tight));
    // Puts the parent in the state of a walk that is one level deep and has spent its budget,
    // without having to extract anything first.
    parent.state().depth = 1;
    parent.state().members = members;
    WalkResult member(dataPath(u"documents.zip"_s), u"application/zip"_s, flags, parent.sharedState(), {u"outer.zip"_s});
    plugin(u"quorlex_archiveextractor"_s)->extract(&member);
    // The nested result stays empty: it neither lists a member nor writes the limit line into its
    // own text. The reason for the stop is left in the shared state, where the parent finds it, as
    // the next check shows.
    QCOMPARE(member.text().trimmed(), QString());
    QCOMPARE(parent.state().stopLine, u"Extraction interrompue : nombre maximal de fichiers contenus atteint (%1)"_s.arg(members));
}

// KF6's own result type carries no walk settings, so the plugin has neither a host to read members
// with nor a job folder. The rows use a member's word and a member's line as signs that something
// was read.
void TestContainers::plainResult_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("absent");

    // Given KF6's plain result, a container names its members and reads none of them.
    QTest::addRow("zip") << u"documents.zip"_s << QStringList{u"--- docs/survey.odt\n"_s, u"--- docs/survey.docx\n"_s}
                         << u"glacier"_s;
    // The default limits still hold.
    QTest::addRow("zip bomb") << u"ratio-bomb.zip"_s
                              << QStringList{u"Extraction interrompue : taux de compression maximal dépassé (100:1)"_s}
                              << u"--- zeros.txt"_s;
}

void TestContainers::plainResult()
{
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    QFETCH(QString, absent);

    // Nothing is written anywhere either: no member is read.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Qt takes its temporary folder from TMPDIR on Unix. Pointing it to an empty folder makes any
    // file written there show up in the listing at the end.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    KFileMetaData::SimpleExtractionResult result(dataPath(file), u"application/zip"_s);
    plugin(u"quorlex_archiveextractor"_s)->extract(&result);
    // Comes before the assertions, because a failing one returns from the function and deletes the
    // temporary folder while the variable would still name it.
    qunsetenv("TMPDIR");

    for (const QString &part : std::as_const(expected)) {
        QVERIFY2(result.text().contains(part), qPrintable(u"\"%1\" missing in:\n%2"_s.arg(part, result.text())));
    }
    QVERIFY2(!result.text().contains(absent), qPrintable(result.text()));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
}

void TestContainers::encryptedContent_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("expected");

    // A password in a zip protects the content but not the names, so the member line is still
    // written and the notice follows it.
    QTest::addRow("zip with a password") << u"encrypted.zip"_s << u"application/zip"_s << u"--- utf8.txt\n"_s + encrypted;
    QTest::addRow("zip in AES") << u"encrypted-aes.zip"_s << u"application/zip"_s << u"--- utf8.txt\n"_s + encrypted;
    QTest::addRow("7z with readable names")
        << u"encrypted-members.7z"_s << u"application/x-7z-compressed"_s << u"--- latin1.txt\n"_s + encrypted;
    // With the names encrypted there is no member to list, and the notice stands alone for the
    // whole archive.
    QTest::addRow("7z with encrypted names") << u"encrypted.7z"_s << u"application/x-7z-compressed"_s << encrypted;
}

void TestContainers::encryptedContent()
{
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QString, expected);

    const QString text = extract(u"quorlex_archiveextractor"_s, file, mimeType);
    // Compares the whole text and not a part of it, so any stray bytes of the encrypted content
    // would fail the row. The trimming allows for blanks that the plugin adds at the ends.
    QCOMPARE(text.trimmed(), expected);
}

void TestContainers::zipDocumentsLeftToTheirPlugins()
{
    // Reached along the type's ancestors, an office document is not taken apart as an archive.
    const QString docx = u"application/vnd.openxmlformats-officedocument.wordprocessingml.document"_s;
    // Built by hand, since extract() looks in the folder of container samples and refuses types
    // that the plugin does not declare.
    WalkResult result(QStringLiteral(QUORLEX_EXTRACTOR_DATA "/document.docx"), docx,
                      KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData,
                      walkSettings());
    KFileMetaData::ExtractorPlugin *archive = plugin(u"quorlex_archiveextractor"_s);
    QVERIFY(archive);
    archive->extract(&result);
    // Empty means that neither a member line nor a notice is written, so the text from the
    // document's own plugin would not be mixed with the parts of its package.
    QCOMPARE(result.text(), QString());
}

void TestContainers::zipDocumentsTypedByContent_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("word");

    QTest::addRow("Word 2007") << u"zip-only.docx"_s << u"lagoon islands"_s;
    QTest::addRow("Excel 2007") << u"zip-only.xlsx"_s << u"Mandolin"_s;
    QTest::addRow("OpenDocument presentation") << u"presentation.odp"_s << u"Volcano slides"_s;
}

void TestContainers::zipDocumentsTypedByContent()
{
    QFETCH(QString, file);
    QFETCH(QString, word);

    // A document whose name does not tell its type is typed a zip by its
    // content; the dispatch reads it with its own plugin, not as an archive.
    const QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The bare name "attachment" has no suffix, which leaves the content as the sole hint for the
    // type.
    const QString copy = folder.filePath(u"attachment"_s);
    QVERIFY(QFile::copy(QStringLiteral(QUORLEX_EXTRACTOR_DATA "/") + file, copy));
    // The type must go beyond the zip signature that these documents share with plain archives. If
    // it stayed at application/zip, the archive plugin would be a fitting choice for them.
    QCOMPARE(m_dispatch->typeOf(copy) == u"application/zip"_s, false);
    // Runs the local extraction inside the test process, with the dispatch as host, so a wrong
    // choice of plugin can be followed in a debugger.
    const ExtractingResult result = extractLocally(walkSettings(), copy, true);
    QVERIFY2(result.success, qPrintable(result.error));
    // simplified() folds runs of blanks and line breaks into one space, so the two words match
    // even when the extractor sets them on separate lines.
    QVERIFY2(result.text.simplified().contains(word), qPrintable(result.text));
    QVERIFY2(!result.text.contains(u"--- "_s), qPrintable(result.text));
}

// The type column is the result expected from the worker, not an input: the test passes just the
// bytes and a file name, and the type has to be found from these. The settings are pairs of a
// variable's name and its value.
void TestContainers::throughTheWorker_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<Settings>("settings");

    QTest::addRow("zip") << u"documents.zip"_s << u"application/zip"_s
                         << QStringList{u"--- docs/survey.docx\n"_s, u"glacier retreating"_s} << Settings{};
    // bottom.txt is the seventh name of its path, so its text appears only if the 8 reaches the
    // worker. The next row, without settings, stops at the default of 5.
    QTest::addRow("nested zips, deeper limit")
        << u"nested-bomb.zip"_s << u"application/zip"_s << QStringList{u"Bottom of the nested archives."_s}
        << Settings{{"QUORLEX_CONTAINER_MAX_DEPTH", "8"}};
    QTest::addRow("nested zips, depth")
        << u"nested-bomb.zip"_s << u"application/zip"_s
        << QStringList{u"Extraction interrompue : profondeur d'imbrication maximale atteinte (5)"_s} << Settings{};
    QTest::addRow("forwarded message") << u"forwarded.eml"_s << u"message/rfc822"_s
                                       << QStringList{u"--- Relevé du verger.eml > recensement.pdf\n"_s, u"ninety pear trees"_s} << Settings{};
    QTest::addRow("winmail.dat") << u"winmail.dat"_s << u"application/vnd.ms-tnef"_s
                                 << QStringList{u"trente kilos de miel"_s, u"--- survey.odt\n"_s, u"glacier retreating"_s} << Settings{};
    // The type database knows .msg by content only, as an OLE2 file.
    QTest::addRow("Outlook message") << u"message.msg"_s << u"application/x-ole-storage"_s
                                     << QStringList{u"douze cents volumes"_s, u"--- Rappel des horaires.msg\n"_s, u"neuf heures trente"_s} << Settings{};
    QTest::addRow("zip bomb") << u"ratio-bomb.zip"_s << u"application/zip"_s
                              << QStringList{u"Extraction interrompue : taux de compression maximal dépassé (100:1)"_s} << Settings{};
}

void TestContainers::throughTheWorker()
{
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, words);
    QFETCH(Settings, settings);

    // Tells the extractor to start the worker from the build. It is set together with TMPDIR
    // before the extraction, as a child process takes over the environment it is started with.
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    TextExtractor extractor;
    // The service hands the limits over as the worker's settings.
    QMap<QString, QString> workerSettings;
    // QMap::insert replaces an existing value, so if a row named a setting twice the last one
    // would count.
    for (const auto &[name, value] : std::as_const(settings)) {
        workerSettings.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    extractor.setWorkerSettings(workerSettings);
    // A bomb stops on its limit, well within the worker's bounds on time and memory.
    extractor.setLimits(30, qint64(1024) * 1024 * 1024);

    // The content is read here and passed as a buffer together with its short name. The path in
    // the test data stays out of the call.
    QFile input(dataPath(file));
    QVERIFY(input.open(QIODevice::ReadOnly));
    const ExtractingResult result = extractor.extractFromBuffer(input.readAll(), file, false);
    // The variable is dropped before the checks, so that a failing row does not leave the
    // following ones with a temporary folder that has been deleted.
    qunsetenv("TMPDIR");

    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, mimeType);
    for (const QString &word : std::as_const(words)) {
        QVERIFY2(result.text.contains(word), qPrintable(u"\"%1\" missing in:\n%2"_s.arg(word, result.text)));
    }
    // The folder belongs to this call alone, so anything in it, hidden files included, was left by
    // the extraction.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
}

// Does the same preparation as throughTheWorker for tests that bring their own content. It returns
// the result unchecked, so each caller has to look at success before it trusts the text.
ExtractingResult TestContainers::throughWorker(const QByteArray &content, const QString &fileName, const Settings &settings, int seconds)
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    QTemporaryDir tmp;
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    TextExtractor extractor;
    QMap<QString, QString> workerSettings;
    for (const auto &[name, value] : std::as_const(settings)) {
        workerSettings.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    extractor.setWorkerSettings(workerSettings);
    extractor.setLimits(seconds, qint64(1024) * 1024 * 1024);
    const ExtractingResult result = extractor.extractFromBuffer(content, fileName, false);
    qunsetenv("TMPDIR");
    const QStringList left = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Only a warning, as QVERIFY cannot be used in a function that returns a value. Leftovers
    // therefore show in the log without failing the row.
    if (!left.isEmpty()) {
        qWarning("left behind: %s", qPrintable(left.join(u' ')));
    }
    return result;
}

// The samples are read with mailData() and go through the worker. The mimeType column is what the
// worker has to report, so rows with the same plugin may still expect different types.
void TestContainers::realMail_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    // Found in this order.
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");

    // The quoted ">From" of the mbox form must lose its mark, and the envelope line must not show
    // up as text. The word "ninety pear trees" is listed twice, in the body and in the PDF, and
    // the ordered search requires both.
    QTest::addRow("bounce saved in mbox form, a returned message with a PDF")
        << u"mbox-bounce.eml"_s << u"application/mbox"_s
        << QStringList{u"Subject: Undelivered Mail Returned to Sender\n"_s,
                       u"I am sorry to have to inform you"_s,
                       u"Status: 5.1.1"_s,
                       u"--- Census of the orchard.eml\n"_s,
                       u"From the orchard, ninety pear trees were counted."_s,
                       u"--- Census of the orchard.eml > census.pdf\n"_s,
                       u"ninety pear trees"_s}
        << QStringList{u">From the orchard"_s, u"From MAILER-DAEMON"_s};
    // With two messages the mbox becomes a container whose members are named after their subjects;
    // the bounce above, a single message, shows its own header lines directly.
    QTest::addRow("mbox of two messages")
        << u"two-messages.mbox"_s << u"application/mbox"_s
        << QStringList{u"--- Multipart Mixed.eml\n"_s, u"Section one"_s, u"Section two"_s,
                       u"--- MIME test 1.eml\n"_s, u"Test of text section"_s, u"--- MIME test 1.eml > favicon.png\n"_s}
        << QStringList{u"From james@makita.skynet"_s};
    QTest::addRow("every plain part of a mixed message")
        << u"two-text-parts.eml"_s << u"message/rfc822"_s << QStringList{u"Section one"_s, u"Section two"_s} << QStringList{};
    QTest::addRow("list message with its footer part")
        << u"list-footer.eml"_s << u"message/rfc822"_s
        << QStringList{u"Lorem ipsum dolor sit amet"_s, u"To unsubscribe from the orchard keepers list"_s} << QStringList{};
    QTest::addRow("text part after an attached message")
        << u"text-after-message.eml"_s << u"message/rfc822"_s
        << QStringList{u"Your test message is attached below."_s, u"Written after the attached message: the lighthouse keeper agrees."_s,
                       u"--- MIME test 1.eml\n"_s, u"Test of text section"_s}
        << QStringList{};
    QTest::addRow("forward shown in line, with its inline image")
        << u"inline-forward.eml"_s << u"message/rfc822"_s
        << QStringList{u"See the message below."_s, u"--- MIME test 1.eml\n"_s, u"Subject: MIME test 1\n"_s, u"Test of text section"_s,
                       u"--- MIME test 1.eml > favicon.png\n"_s}
        << QStringList{};
    // The French sentence is listed three times, so all three notes have to be read, one of them
    // inside the nested message. Their member lines show that the file names were found in spite
    // of the odd fields.
    QTest::addRow("field names with blanks, a fold or NULs before the colon, at every level")
        << u"odd-field-names.eml"_s << u"message/rfc822"_s
        << QStringList{u"To: Paul Girard <paul.girard@example.org>\n"_s, u"Subject: Odd field names\n"_s, u"Three notes are attached."_s,
                       u"--- blanks.txt\n"_s, u"Les élèves étudient la forêt en été."_s,
                       u"--- folded.txt\n"_s, u"Les élèves étudient la forêt en été."_s,
                       u"--- Nested notes.eml\n"_s, u"Subject: Nested notes\n"_s,
                       u"--- Nested notes.eml > nul.txt\n"_s, u"Les élèves étudient la forêt en été."_s}
        << QStringList{u"attachment-"_s};
    // Mail as it really comes.
    QTest::addRow("S/MIME opaque signed message, unwrapped")
        << u"smime-signed.eml"_s << u"message/rfc822"_s
        << QStringList{u"Subject: Signed sections\n"_s, u"Section one"_s}
        << QStringList{u"Contenu chiffré"_s, u"--- smime.p7m"_s, u"Enmime-Test-100"_s};
    QTest::addRow("S/MIME signed file without smime-type, beside a text part")
        << u"smime-file.eml"_s << u"message/rfc822"_s
        << QStringList{u"The signed notes are attached."_s, u"Les élèves étudient la forêt en été."_s}
        << QStringList{u"Contenu chiffré"_s};
    QTest::addRow("S/MIME signed file of its own")
        << u"signed-notes.p7m"_s << u"application/pkcs7-mime"_s << QStringList{u"Les élèves étudient la forêt en été."_s}
        << QStringList{u"Contenu chiffré"_s};
    QTest::addRow("S/MIME enveloped message")
        << u"smime-encrypted.eml"_s << u"message/rfc822"_s
        << QStringList{u"Subject: Encrypted notes\n"_s, u"\nContenu chiffré : protégé par un mot de passe"_s} << QStringList{u"élèves"_s};
    // Both the readable part and the notice must be there, while the encrypted block itself must
    // not be copied into the text.
    QTest::addRow("clear part inside an encrypted message")
        << u"clear-beside-encrypted.eml"_s << u"message/rfc822"_s
        << QStringList{u"Les élèves étudient la forêt en été."_s, u"Contenu chiffré : protégé par un mot de passe"_s}
        << QStringList{u"Le garçon"_s, u"BEGIN PGP"_s};
    QTest::addRow("forwarded message without a header block")
        << u"forward-without-header.eml"_s << u"message/rfc822"_s
        << QStringList{u"The list removed the headers of the message below."_s, u"This is a test mailing"_s} << QStringList{};
    // U+FFFD is the character a decoder puts in place of bytes it cannot read, so its absence
    // shows that a fitting charset was found for each part.
    QTest::addRow("unknown label, no charset, quoted-printable Latin-1 without charset")
        << u"undeclared-charsets.eml"_s << u"message/rfc822"_s
        << QStringList{u"Le garçon mangea une crêpe à Noël."_s, u"Le démon de journal"_s, u"Les élèves étudient la forêt en été."_s,
                       u"Opérations avancées de gestion des paquets"_s}
        << QStringList{u"\uFFFD"_s};
    QTest::addRow("base64 label over plain text")
        << u"false-base64.eml"_s << u"message/rfc822"_s << QStringList{u"ploozdect  nispplul swunkglap"_s} << QStringList{u"\uFFFD"_s};
    // The returned header is reduced to sender, recipient, subject and date in the same form as a
    // message's own, with the date in UTC; the other fields must be gone.
    QTest::addRow("delivery report: returned headers as a header block, status fields one a line")
        << u"delivery-report.eml"_s << u"application/mbox"_s
        << QStringList{u"Diagnostic-Code: smtp; 550 5.7.1 Message content rejected, id=01956-02-2"_s,
                       u"From: webmaster@python.org\nTo: xxxxx@dot.ca.gov\nSubject: Delivery_failure_notice\nDate: 2004-11-27 03:35:30 +00:00"_s}
        << QStringList{u"Received: from kgsav.org"_s, u"Content-Description:"_s};
    QTest::addRow("header block ended by a line of blanks")
        << u"blank-header-end.eml"_s << u"message/rfc822"_s << QStringList{u"Subject: test"_s, u"This is a test mailing"_s} << QStringList{};
    QTest::addRow("inner multipart with the outer boundary, a part after it")
        << u"same-boundary.eml"_s << u"message/rfc822"_s
        << QStringList{u"Two sections follow."_s, u"Section one"_s, u"Section two"_s, u"Written after the sections: the ferry leaves at noon."_s}
        << QStringList{u"Enmime-Test-100"_s};
    QTest::addRow("empty line inside a forwarded message's header block")
        << u"forward-header-gap.eml"_s << u"message/rfc822"_s
        << QStringList{u"Forwarded below."_s, u"--- MIME test 1.eml\n"_s, u"Test of text section"_s, u"--- MIME test 1.eml > favicon.png\n"_s}
        << QStringList{u"Apple-Mail="_s};
    // The end of the data has to close the last part, or the PDF would be lost.
    QTest::addRow("closing boundary that never comes, an attachment last")
        << u"never-closed.eml"_s << u"message/rfc822"_s
        << QStringList{u"The census is attached."_s, u"--- census.pdf\n"_s, u"ninety pear trees"_s} << QStringList{};
    QTest::addRow("winmail.dat of Exchange 2003, compressed RTF and HTML only, KTNEF reads nothing")
        << u"exchange.dat"_s << u"application/vnd.ms-tnef"_s
        << QStringList{u"Subject: This file includes an embedded ClamAV Test File\n"_s,
                       u"Date: 2008-06-03 19:13:36 +00:00\n"_s, u"This is a ClamAV test file with embedded clam.exe"_s, u"--- clam.exe\n"_s}
        << QStringList{};
    QTest::addRow("free-form Vorbis comments")
        << u"free-tags.ogg"_s << u"audio/x-vorbis+ogg"_s
        << QStringList{u"COMMENTS: Debian, the universal operating system\n"_s, u"DESCRIPTION: Recorded at the harbour at dusk\n"_s,
                       u"LYRICS: Row the ferry across the night\n"_s}
        << QStringList{u"TITLE:"_s, u"ARTIST:"_s};
    // The standard fields must not be repeated among the free-form ones, hence the names in the
    // last list.
    QTest::addRow("free-form ID3 frames")
        << u"free-tags.mp3"_s << u"audio/mpeg"_s
        << QStringList{u"COMMENT:LINER NOTES: Pressed on recycled vinyl\n"_s, u"LYRICS: Sing of the lighthouse and its keeper\n"_s,
                       u"MOOD: Melancholic seafaring\n"_s}
        << QStringList{u"TITLE:"_s, u"ARTIST:"_s, u"ENCODING:"_s, u"LENGTH:"_s};
}

void TestContainers::realMail()
{
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);

    const QByteArray content = mailData(file);
    QVERIFY(!content.isEmpty());
    // No settings, so the default limits apply, with the default of 30 seconds for the worker.
    const ExtractingResult result = throughWorker(content, file, {});
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, mimeType);
    qsizetype from = 0;
    for (const QString &word : std::as_const(words)) {
        const qsizetype at = result.text.indexOf(word, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in:\n%2"_s.arg(word, result.text)));
        from = at + word.size();
    }
    for (const QString &word : std::as_const(absent)) {
        QVERIFY2(!result.text.contains(word), qPrintable(u"\"%1\" in:\n%2"_s.arg(word, result.text)));
    }
    // Applied to each row in addition to its own words. A run of 60 or more base64 characters
    // filling a line means that an encoded part was passed on undecoded.
    const QRegularExpressionMatch raw = rawMarkup.match(result.text);
    QVERIFY2(!raw.hasMatch(), qPrintable(u"raw markup \"%1\" in:\n%2"_s.arg(raw.captured(), result.text)));
    QVERIFY2(!result.text.contains(u"Extraction interrompue"_s), qPrintable(result.text));
}

// Each row must still yield the listed words, so it is not enough for the worker to give up early.
// Most structures are built with true sizes except for the one field under test.
void TestContainers::hostileInput_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<QStringList>("words");
    // The longest line the text may have.
    QTest::addColumn<int>("maxLine");

    // A multi-valued property of a fixed-size type whose value count runs far past the data, a few hundred times.
    QList<QByteArray> spinning{tnefAttribute(1, tnefSubject, QByteArray("Spinning properties\0", 20))};
    for (int i = 0; i < 300; ++i) {
        // The count promises 4,294,967,295 values where a single one, the 7, follows. A loop
        // trusting it would run about 1.3 trillion times over the 300 attributes, far beyond the
        // 20 seconds hostileInput allows.
        spinning << tnefAttribute(1, tnefMapiProperties, littleEndian32(1) + littleEndian32(0x00201003) + littleEndian32(0xffffffff) + littleEndian32(7));
    }
    QTest::addRow("TNEF value count past the data")
        << tnefStream(spinning) << u"winmail.dat"_s << Settings{} << QStringList{u"Subject: Spinning properties\n"_s} << 200;

    // An attribute whose length runs past the data, as far as a signed length can go.
    QByteArray pastTheEnd = tnefAttribute(1, tnefMapiProperties, QByteArray(16, 'x'));
    // Offset 5 is the length field, after 1 byte of level and 4 of id. 0x80000000 is
    // 2,147,483,648, one more than a signed 32-bit number can hold, so it turns negative if it is
    // read as such. The 16 data bytes behind it stay as they were.
    pastTheEnd.replace(5, 4, littleEndian32(0x80000000));
    QTest::addRow("TNEF attribute length past the data")
        << tnefStream({tnefAttribute(1, tnefSubject, QByteArray("Cut stream\0", 11)), pastTheEnd}) << u"winmail.dat"_s << Settings{}
        << QStringList{u"Subject: Cut stream\n"_s} << 200;

    // A named property whose count of names runs far past the data, and a string property whose count of values does.
    for (const quint32 tag : {quint32(0x8001001e), quint32(0x0037001e)}) {
        QByteArray property = littleEndian32(1) + littleEndian32(tag);
        // The shift binds before the comparison, so the high half of the tag is tested. 0x8001
        // marks a named property, which has a 16-byte identifier after its tag; 0x0037 does not,
        // and its count follows at once.
        if (tag >> 16 >= 0x8000) {
            property += QByteArray(16, '\x11');
        }
        // The false count, then the length 4 and the one string that is really there. Both tags
        // share this tail, so the same excessive number is met as a count of names in one row and
        // as a count of values in the other.
        property += littleEndian32(0xffffffff) + littleEndian32(4) + QByteArray("name");
        QTest::addRow("TNEF count past the data, tag %08x", tag)
            << tnefStream({tnefAttribute(1, tnefSubject, QByteArray("Counted names\0", 14)), tnefAttribute(1, tnefMapiProperties, property)})
            << u"winmail.dat"_s << Settings{} << QStringList{u"Subject: Counted names\n"_s} << 200;
    }

    // Compressed RTF whose declared compressed size is below its own header, and one far above the data.
    for (const quint32 declared : {quint32(0), quint32(11), quint32(0xffffff00)}) {
        // The compressed size counts the 12 header bytes behind its own field, so a true value is
        // at least 12. Taking 12 from 0 or 11 goes below zero, or wraps to a huge number if
        // unsigned, while 0xffffff00 goes far beyond the 80 bytes given.
        QByteArray rtf = littleEndian32(declared) + littleEndian32(0x7fffffff) + QByteArray("LZFu") + littleEndian32(0) + QByteArray(64, 'A');
        // One property with one binary value, whose length is the true size of the RTF data. The
        // wrapping is thus correct, and the declared size inside is the only field that changes
        // from row to row.
        const QByteArray property = littleEndian32(1) + littleEndian32(0x10090102) + littleEndian32(1) + littleEndian32(quint32(rtf.size())) + rtf;
        QTest::addRow("compressed RTF declaring %u bytes", declared)
            << tnefStream({tnefAttribute(1, tnefSubject, QByteArray("Short RTF\0", 10)), tnefAttribute(1, tnefMapiProperties, property)})
            << u"winmail.dat"_s << Settings{} << QStringList{u"Subject: Short RTF\n"_s} << 200;
    }

    // Compressed RTF that ends on a control byte whose first bit asks for a literal: libytnef gives up there without freeing its buffers.
    {
        // The length is passed because the stream contains zero bytes, at which a plain string
        // would end. A zero control byte announces eight literals: the first gives "{\rtf1 L" and
        // the second continues with "eak}". "Leak" thus appears in the text only if the stream was
        // decompressed.
        const QByteArray stream = QByteArray("\0{\\rtf1 L\0eak}\0", 15);
        // 12 header bytes and 15 of stream make a declared size of 27. This row states it
        // truthfully, unlike the rows above.
        const QByteArray rtf = littleEndian32(quint32(12 + stream.size())) + littleEndian32(64) + QByteArray("LZFu") + littleEndian32(0) + stream;
        const QByteArray property = littleEndian32(1) + littleEndian32(0x10090102) + littleEndian32(1) + littleEndian32(quint32(rtf.size())) + rtf;
        QTest::addRow("compressed RTF ending on a control byte")
            << tnefStream({tnefAttribute(1, tnefSubject, QByteArray("Cut RTF\0", 8)), tnefAttribute(1, tnefMapiProperties, property)})
            << u"winmail.dat"_s << Settings{} << QStringList{u"Subject: Cut RTF\n"_s, u"Leak"_s} << 200;
    }

    // The same attribute twice, each of which libytnef keeps in one slot.
    {
        const QByteArray codePage = tnefAttribute(1, 0x00069007, littleEndian32(1252) + littleEndian32(0));
        // The first subject is the one that must be reported, so a repeated attribute may not
        // replace what was read.
        QTest::addRow("TNEF attributes met twice")
            << tnefStream({tnefAttribute(1, tnefSubject, QByteArray("First\0", 6)), codePage, codePage,
                           tnefAttribute(1, tnefSubject, QByteArray("Second\0", 7))})
            << u"winmail.dat"_s << Settings{} << QStringList{u"Subject: First\n"_s} << 200;
        // An attachment's title twice, around an attribute that looks like the start of another attachment by its low half only.
        const QByteArray start = tnefAttribute(2, 0x00069002, QByteArray(14, '\0'));
        // If the attribute in the middle were taken for a new attachment, the words would come
        // under b.txt. Expecting them under "--- a.txt" checks both that there is one attachment
        // and that its first title is kept.
        QTest::addRow("TNEF attachment attributes met twice")
            << tnefStream({tnefAttribute(1, tnefSubject, QByteArray("Titles\0", 7)), start, tnefAttribute(2, 0x00018010, QByteArray("a.txt\0", 6)),
                           tnefAttribute(2, 0x08069002, QByteArray(14, '\0')), tnefAttribute(2, 0x00018010, QByteArray("b.txt\0", 6)),
                           tnefAttribute(2, 0x0006800f, QByteArray("Attached words.\n"))})
            << u"winmail.dat"_s << Settings{} << QStringList{u"Subject: Titles\n"_s, u"--- a.txt\n"_s, u"Attached words."_s} << 200;
    }

    // 400,000 tiny parts, each an attachment.
    QByteArray parts = "Subject: Many parts\nContent-Type: multipart/mixed; boundary=b\n\n";
    // A part takes 39 bytes, so 400,000 make 15,600,000, within the 16,777,216 reserved; the array
    // need not grow while it is filled.
    parts.reserve(16 * 1024 * 1024);
    for (int i = 0; i < 400000; ++i) {
        parts += "--b\nContent-Disposition: attachment\n\nx\n";
    }
    parts += "--b--\n";
    // The limit of 50 comes from the settings, and the message has to end on its limit line
    // without the remaining parts being named.
    QTest::addRow("400,000 parts")
        << parts << u"parts.eml"_s << Settings{{"QUORLEX_CONTAINER_MAX_MEMBERS", "50"}}
        << QStringList{u"Subject: Many parts\n"_s, u"Extraction interrompue : nombre maximal de fichiers contenus atteint (50)"_s} << 200;

    // 20,000 messages, each the only part of the one around it.
    QByteArray chain;
    chain.reserve(1024 * 1024);
    // Each header is followed by the next message as its body, 45 bytes a level and 900,000 in
    // all. Code that calls itself once per level before testing the depth would need 20,000 nested
    // calls here.
    for (int i = 0; i < 20000; ++i) {
        chain += "Subject: level\nContent-Type: message/rfc822\n\n";
    }
    chain += "Subject: bottom\n\nThe bottom of the chain.\n";
    QTest::addRow("20,000 nested messages")
        << chain << u"chain.eml"_s << Settings{}
        << QStringList{u"Subject: level\n"_s, u"--- level.eml\n"_s,
                       u"Extraction interrompue : profondeur d'imbrication maximale atteinte (5)"_s}
        << 200;
    // The same chain, each message a part of a multipart.
    QByteArray multipartChain;
    multipartChain.reserve(4 * 1024 * 1024);
    for (int i = 0; i < 20000; ++i) {
        // The number in the boundary differs at each level, so a delimiter belongs to exactly one
        // multipart. None of them is closed, and the end of the data has to serve for all.
        multipartChain += "Subject: level\nContent-Type: multipart/mixed; boundary=\"b" + QByteArray::number(i)
            + "\"\n\n--b" + QByteArray::number(i) + "\nContent-Type: message/rfc822\n\n";
    }
    multipartChain += "Subject: bottom\n\nThe bottom of the chain.\n";
    QTest::addRow("20,000 nested messages in multiparts")
        << multipartChain << u"chain.eml"_s << Settings{}
        << QStringList{u"--- level.eml > level.eml\n"_s, u"Extraction interrompue : profondeur d'imbrication maximale atteinte (5)"_s}
        << 200;

    // An attached message named with 64 KiB, holding 200 attachments: every member line repeats the name.
    QByteArray inner = "Subject: inner\nContent-Type: multipart/mixed; boundary=i\n\n";
    for (int i = 0; i < 200; ++i) {
        // Short texts with short names: the size of the result depends on how the name of the
        // message around them is repeated.
        inner += "--i\nContent-Disposition: attachment; filename=part" + QByteArray::number(i) + ".txt\n\nsmall text\n";
    }
    inner += "--i--\n";
    const QByteArray longName = QByteArray(64 * 1024, 'n') + ".eml";
    const QByteArray named = "Subject: outer\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n"
                             "Content-Disposition: attachment; filename=\"" + longName + "\"\n\n" + inner + "--o--\n";
    // Written in full, the name of 65,540 characters would stand in front of each of the 200 parts
    // and give some 13 million characters. The ellipsis shows that it is shortened, both on its
    // own line and within a path, and 600 is the bound for such a line.
    QTest::addRow("member named with 64 KiB")
        << named << u"named.eml"_s << Settings{} << QStringList{u"…\n"_s, u"… > part199.txt\n"_s, u"small text"_s} << 600;
}

void TestContainers::hostileInput()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, fileName);
    QFETCH(Settings, settings);
    QFETCH(QStringList, words);
    QFETCH(int, maxLine);

    // Answered by the worker by its text or its limit line, well within its time limit.
    const ExtractingResult result = throughWorker(content, fileName, settings, 20);
    // Success is part of the demand: a worker that crashed or was stopped for its time would fail
    // here, before the words are searched.
    QVERIFY2(result.success, qPrintable(result.error));
    qsizetype from = 0;
    for (const QString &word : std::as_const(words)) {
        const qsizetype at = result.text.indexOf(word, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in:\n%2"_s.arg(word, result.text.left(4000))));
        from = at + word.size();
    }
    const QStringList lines = result.text.split(u'\n');
    // A longest line is checked because the words alone would also be found in a text swollen by
    // long names or stray data.
    for (const QString &line : lines) {
        QVERIFY2(line.size() <= maxLine, qPrintable(line.left(300)));
    }
}

// An empty expected value means that the data is refused. The rows call the decompressor directly,
// so a failure points to it and not to the message format around it.
void TestContainers::compressedRtf_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("rtf");

    const QByteArray body = QByteArray(32, 'A');
    // Gives the 16 header bytes. The first field has to count the 12 bytes behind it plus the
    // body, so 44 is the true value for a body of 32. The kind is copied as four characters,
    // without the string's final zero.
    const auto header = [](quint32 compressed, quint32 raw, const char *kind) {
        return littleEndian32(compressed) + littleEndian32(raw) + QByteArray(kind, 4) + littleEndian32(0);
    };
    QTest::addRow("compressed size 0") << header(0, 100, "LZFu") + body << QByteArray();
    QTest::addRow("compressed size 11") << header(11, 100, "LZFu") + body << QByteArray();
    QTest::addRow("header alone") << header(12, 100, "LZFu") << QByteArray();
    QTest::addRow("shorter than a header") << QByteArray("LZFu") << QByteArray();
    // The sizes are true here, 44 for 12 + 32 and a raw size of 32, so the unknown kind is the
    // sole reason for refusing the data.
    QTest::addRow("unknown kind") << header(44, 32, "ABCD") + body << QByteArray();
    // Stored: the declared size never reads past the data.
    QTest::addRow("stored, raw size past the data") << header(44, 0xffffffff, "MELA") + body << body;
    // Literals only (control bytes of zero), then a stream cut short while the raw size asks for more.
    QByteArray literals;
    for (int i = 0; i < 4; ++i) {
        // One control byte of zero and eight literals, 9 bytes for 8 of output. Four rounds give
        // 36 bytes of stream, a declared size of 48 and 32 bytes of result.
        literals += '\0' + QByteArray("ABCDEFGH");
    }
    // The raw size asks for 2,147,483,647 bytes, but the stream holds 32. What was decompressed by
    // its end is returned, neither padded nor thrown away.
    QTest::addRow("literals, raw size past the data")
        << header(quint32(12 + literals.size()), 0x7fffffff, "LZFu") + literals << QByteArray("ABCDEFGH").repeated(4);
}

void TestContainers::compressedRtf()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, rtf);

    QCOMPARE(MessageBody::decompressRtf(data, 1024 * 1024), rtf);
}

void TestContainers::pluginMetadata()
{
    // Every plugin of ours names itself, and serves exactly the types its JSON declares.
    const QDir folder(QStringLiteral(QUORLEX_BUILD_PLUGINS));
    const QStringList files = folder.entryList({u"*.so"_s}, QDir::Files);
    // Without a lower bound, an empty or wrong folder would let the test pass, since the loop
    // below would have nothing to check. Raise the number when plugins are added.
    QVERIFY(files.size() >= 11);
    for (const QString &file : files) {
        const QString name = file.chopped(3);
        // Has to run before m_loaders is used below: it creates the entry, while looking up a
        // missing name would insert an empty pointer and then follow it.
        KFileMetaData::ExtractorPlugin *extractor = plugin(name);
        QVERIFY2(extractor, qPrintable(file));
        // metaData() wraps the plugin's JSON in an object of its own, beside the interface id and
        // the class name. The declared content lies under "MetaData".
        const QJsonObject metaData = m_loaders[name]->metaData().value(u"MetaData"_s).toObject();
        QCOMPARE(metaData.value(u"Id"_s).toString(), name);
        QVERIFY2(!metaData.value(u"Name"_s).toString().isEmpty(), qPrintable(file));
        // MimeTypes is an object keyed by type, so its keys are the declared list.
        QStringList declared = metaData.value(u"MimeTypes"_s).toObject().keys();
        QVERIFY2(!declared.isEmpty(), qPrintable(file));
        // Every plugin serves what it declares, text recognition included: whether OCR is on is the registry's concern.
        QStringList served = extractor->mimetypes();
        // The order of the types has no meaning, so both lists are sorted before they are
        // compared. A type served twice still fails, as the lists then differ in length.
        declared.sort();
        served.sort();
        QCOMPARE(served, declared);
    }
}

// Makes a main function with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestContainers)
#include "tst_containers.moc"
