// SPDX-License-Identifier: GPL-3.0-or-later

#include "Quorlex.h"

#include "Exception.h"
#include "Messages.h"
#include "QuorlexConfig.h"
#include "StoredText.h"
#include "extraction/TextExtractor.h"

#include <pgsql/PgConnection.h>
#include <pgsql/StructuredArray.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QStringEncoder>

#include <algorithm>

namespace
{
constexpr int firstPassDelayMs = 1000;
constexpr int millisecondsPerMinute = 60000;
constexpr int longestExtension = 10;
// A fault of the machine is retried this often before the part is given its error text.
constexpr int hostFaultsBeforeStoring = 3;
constexpr qint64 mebibyte = 1024 * 1024;

const QString tooLarge = QStringLiteral("Pièce jointe trop volumineuse : %1 Mio, limite de %2 Mio");
const QString notStorable = QStringLiteral("Texte extrait impossible à enregistrer dans la base (SQLSTATE %1)");

// What the database encoding named by PostgreSQL is called by Qt's converters.
QByteArray converterName(const QString &serverEncoding)
{
    const QString name = serverEncoding.toUpper();
    static const QHash<QString, QByteArray> names{
        {QStringLiteral("LATIN1"), "ISO-8859-1"},  {QStringLiteral("LATIN2"), "ISO-8859-2"},
        {QStringLiteral("LATIN3"), "ISO-8859-3"},  {QStringLiteral("LATIN4"), "ISO-8859-4"},
        {QStringLiteral("LATIN5"), "ISO-8859-9"},  {QStringLiteral("LATIN6"), "ISO-8859-10"},
        {QStringLiteral("LATIN7"), "ISO-8859-13"}, {QStringLiteral("LATIN8"), "ISO-8859-14"},
        {QStringLiteral("LATIN9"), "ISO-8859-15"}, {QStringLiteral("LATIN10"), "ISO-8859-16"},
        {QStringLiteral("KOI8R"), "KOI8-R"},       {QStringLiteral("KOI8U"), "KOI8-U"},
        {QStringLiteral("EUC_JP"), "EUC-JP"},      {QStringLiteral("EUC_KR"), "EUC-KR"},
        {QStringLiteral("EUC_CN"), "GB2312"},      {QStringLiteral("SJIS"), "Shift_JIS"},
        {QStringLiteral("BIG5"), "Big5"},          {QStringLiteral("GBK"), "GBK"},
        {QStringLiteral("GB18030"), "GB18030"},
    };
    if (name.startsWith(QLatin1String("WIN"))) {
        return "windows-" + name.mid(3).toLatin1();
    }
    if (name.startsWith(QLatin1String("ISO_8859_"))) {
        return "ISO-8859-" + name.mid(9).toLatin1();
    }
    return names.value(name);
}

// The text with every character that @p serverEncoding cannot hold as "?"
// (and no NUL, which no PostgreSQL text can hold). A character is held when
// it comes back unchanged from the encoding; an encoding Qt does not know
// keeps ASCII only.
QString storable(const QString &text, const QString &serverEncoding)
{
    const QByteArray name = converterName(serverEncoding);
    const auto roundTrip = [&name](QStringView piece) {
        QStringEncoder encoder(name.constData(), QStringConverter::Flag::Stateless);
        QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
        if (!encoder.isValid() || !decoder.isValid()) {
            return QString();
        }
        const QByteArray encoded = encoder.encode(piece);
        return QString(decoder.decode(encoded));
    };
    if (!text.contains(QChar(0)) && roundTrip(text) == text) {
        return text;
    }
    QString result;
    result.reserve(text.size());
    for (const char32_t c : QStringView(text).toUcs4()) {
        const QString one = QString::fromUcs4(&c, 1);
        const bool held = c != 0 && (c < 0x80 || roundTrip(one) == one);
        result += held ? one : QStringLiteral("?");
    }
    return result;
}

QString ruler()
{
    return QString(80, QLatin1Char('='));
}

// File names come from mail senders: a line feed, carriage return or escape
// sequence in one must not forge console lines, nor a bidirectional or other
// invisible format character (Unicode Cf) make it read otherwise than it is.
// Only the console copy is cleaned; the stored data keeps the name as it is.
QString forConsole(const QString &name)
{
    QString shown;
    shown.reserve(name.size());
    for (const char32_t c : QStringView(name).toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph) {
            shown += QLatin1Char(' ');
        } else {
            shown += QChar::fromUcs4(c);
        }
    }
    return shown;
}

// The temporary file keeps the attachment's extension, so that MIME
// detection can combine the name with the content: content alone takes most
// DOCX, XLSX and PPTX files for plain zip archives and legacy XLS and PPT
// files for bare OLE storage, types no plugin reads. Only a short extension
// of letters and digits is kept; anything else falls back to a neutral name.
QString temporaryName(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix();
    const bool usable = !suffix.isEmpty() && suffix.size() <= longestExtension
        && std::all_of(suffix.cbegin(), suffix.cend(), [](QChar c) {
               return c.unicode() < 128 && c.isLetterOrNumber();
           });
    return usable ? QStringLiteral("quorlex.") + suffix : QStringLiteral("quorlex.$$$");
}
} // namespace

Quorlex::Quorlex(QObject *parent)
    : QObject(parent)
    , m_textExtractor(std::make_unique<TextExtractor>())
{
}

// Out of line: TextExtractor is complete only here.
Quorlex::~Quorlex() = default;

void Quorlex::startExtraction()
{
    connect(&m_timer, &QTimer::timeout, this, &Quorlex::onTimeout);
    m_timer.setSingleShot(true);
    m_timer.start(firstPassDelayMs);
}

TextExtractor *Quorlex::textExtractor()
{
    return m_textExtractor.get();
}

void Quorlex::onTimeout()
{
    QuorlexConfig *config = QuorlexConfig::getInstance();
    m_textExtractor->setLimits(config->extractTimeout(), qint64(config->extractMemoryMB()) * 1024 * 1024);
    m_textExtractor->setDateLocale(config->locale());
    m_textExtractor->setMaxTextMB(config->maxTextMB());
    m_installationFault = false;
    std::unique_ptr<PgConnection> connection;
    try {
        QuorlexConfig::traceOut(ruler(), 0, {});
        connection = config->openConnection();

        std::shared_ptr<StructuredArray> attachments = attachmentsToScan(connection.get());
        if (!attachments) {
            QuorlexConfig::traceOut(message("NoSqlRow"), 0, {});
        } else {
            QuorlexConfig::traceOut(message("NumOfAttachs"), 1, {QString::number(attachments->rowSize())});
            QString fileName = QStringLiteral("?");
            for (int row = 0; row < attachments->rowSize(); ++row) {
                try {
                    const std::shared_ptr<Value> nameCell = attachments->at(1, row);
                    fileName = nameCell->toStr(-1);
                    QuorlexConfig::traceOut(message("AttachmentScanned"), 1, {forConsole(fileName)});

                    const std::shared_ptr<Value> contentCell = attachments->at(0, row);
                    bool converted = false;
                    const long identifier = contentCell->toLong(&converted, 10);
                    if (converted) {
                        extractText(connection.get(), identifier, fileName);
                    } else {
                        QuorlexConfig::traceErr(message("ToLongFailure"), 1,
                                                {contentCell->description().replace(QLatin1Char('\n'), QLatin1Char(' '))});
                    }
                } catch (Exception &e) {
                    QuorlexConfig::traceErr(message("AttachScanningFailure"), 2, {forConsole(fileName), e.detail()});
                }
                // The others would fail the same way: said once, left for a later pass.
                if (m_installationFault && row + 1 < attachments->rowSize()) {
                    QuorlexConfig::traceErr(message("ExtractorUnusable"), 1,
                                            {QString::number(attachments->rowSize() - row - 1)});
                    break;
                }
            }
        }
        connection->close();
        connection.reset();
    } catch (Exception &e) {
        // Closing rolls back quietly: the connection may be the very thing
        // that failed, and clean-up must not hide the original error.
        connection.reset();
        QuorlexConfig::traceErr(message("ErrorEncountered"), 1, {e.detail()});
    }

    if (config->isOneShot()) {
        QCoreApplication::quit();
    } else {
        m_timer.start(config->timeBeforeNewLoop() * millisecondsPerMinute);
    }
}

std::shared_ptr<StructuredArray> Quorlex::attachmentsToScan(PgConnection *connection)
{
    if (!connection) {
        throw Exception(QStringLiteral("StructuredArray Quorlex::attachmentsToScan(PgConnection*) -> ")
                        + message("UndefinedSqlConnection"));
    }
    // sql/quorlex-indexes.sql holds a partial index on this very condition:
    // it serves only while the two texts match, so change them together.
    QString query = QStringLiteral(
        "SELECT c_content,c_filename FROM t_part WHERE c_id IN (SELECT c_part FROM r_part_header WHERE c_header IN "
        "(SELECT c_id FROM t_header WHERE (c_value ~* 'filename' or c_value ~* 'attachment') AND NOT (c_value ~* "
        "'inline')))");
    if (!QuorlexConfig::getInstance()->forceAll()) {
        query += QStringLiteral(" AND c_text IS NULL");
    }
    return connection->readSql(query);
}

void Quorlex::extractText(PgConnection *connection, long identifier, const QString &fileName)
{
    const QString prefix = QStringLiteral("void Quorlex::extractText(PgConnection*, long) -> ");
    if (!connection) {
        throw Exception(prefix + message("UndefinedSqlConnection"));
    }
    TextExtractor *extractor = textExtractor();
    if (!extractor) {
        throw Exception(prefix + message("UndefinedTextExtractor"));
    }

    PgTransaction transaction(*connection, SqlEnums::ReadCommitted);
    ExtractingResult result;
    // Asked of the server first: an object above the cap is never read into memory.
    const qint64 size = attachmentSize(connection, identifier);
    const int cap = QuorlexConfig::getInstance()->maxAttachmentMB();
    if (size > qint64(cap) * mebibyte) {
        result.error = tooLarge.arg(QString::number((size + mebibyte - 1) / mebibyte), QString::number(cap));
    } else {
        // Only one attachment's bytes are held at a time, and only while extracting.
        const std::shared_ptr<QByteArray> content = connection->readBlob(identifier, 0);
        if (!content) {
            throw Exception(prefix + message("NoAttachRecorded").arg(identifier));
        }
        result = extractor->extractFromBuffer(*content, temporaryName(fileName), true);
    }

    if (!result.success && result.installationFault) {
        // No worker on this machine, or none that can confine itself: store
        // nothing, so the part is tried again once the installation is mended.
        m_installationFault = true;
        throw Exception(prefix + result.error);
    }
    if (!result.success && result.transient) {
        // Not the attachment's doing, as far as one can tell (a full disk, a
        // worker killed from outside): tried again at later passes, unless
        // it keeps happening to this one attachment.
        const int faults = ++m_hostFaults[identifier];
        if (faults < hostFaultsBeforeStoring) {
            throw Exception(prefix
                            + message("HostFaultLeftForLater")
                                  .arg(result.error, QString::number(faults), QString::number(hostFaultsBeforeStoring)));
        }
    }
    m_hostFaults.remove(identifier);
    // A failure's error text becomes the part's text, so the part is
    // reported once and not offered again at every pass.
    storeText(connection, identifier, storedText(result));
    transaction.commit();
    if (!result.success) {
        throw Exception(prefix + result.error);
    }
}

int Quorlex::updatePartText(PgConnection *connection, long identifier, const QString &text)
{
    const QString prefix =
        QStringLiteral("int Quorlex::updatePartText(PgConnection*, long=%1, const QString&)").arg(identifier)
        + QStringLiteral(" -> ");
    if (!connection) {
        throw Exception(prefix + message("UndefinedSqlConnection"));
    }
    return connection->writeSQL(QStringLiteral("UPDATE t_part SET c_text=$1 WHERE c_content=$2"),
                                {text, QString::number(identifier)});
}

qint64 Quorlex::attachmentSize(PgConnection *connection, long identifier)
{
    // The end of the object, as its descriptor sees it; no row for a missing
    // object, which must not abort the transaction as lo_open would.
    const std::shared_ptr<StructuredArray> rows = connection->readSql(
        QStringLiteral("SELECT pg_catalog.lo_lseek64(pg_catalog.lo_open(m.oid, 262144), 0, 2) "
                       "FROM pg_catalog.pg_largeobject_metadata m WHERE m.oid = $1"),
        {QString::number(identifier)});
    if (!rows || rows->rowSize() == 0) {
        return -1;
    }
    bool converted = false;
    const qint64 size = rows->at(0, 0)->toStr(-1).toLongLong(&converted);
    return converted ? size : -1;
}

void Quorlex::storeText(PgConnection *connection, long identifier, const QString &text)
{
    // Refusals that no later pass would change: a character the database
    // encoding cannot hold, an invalid one, a size beyond the server's limits.
    const auto refusedForGood = [](const QString &state) {
        return state == QLatin1String("22P05") || state == QLatin1String("22021") || state == QLatin1String("54000");
    };
    const auto attempt = [&](const QString &candidate) {
        connection->exec(QStringLiteral("SAVEPOINT quorlex_store"));
        try {
            updatePartText(connection, identifier, candidate);
            connection->exec(QStringLiteral("RELEASE SAVEPOINT quorlex_store"));
            return QString();
        } catch (Exception &) {
            const QString state = connection->lastErrorState();
            if (!refusedForGood(state)) {
                throw;
            }
            connection->exec(QStringLiteral("ROLLBACK TO SAVEPOINT quorlex_store"));
            return state;
        }
    };

    // A bound text ends at its first NUL: none may cut it short unseen.
    QString state = attempt(text.contains(QChar(0)) ? QString(text).replace(QChar(0), QChar(QChar::ReplacementCharacter)) : text);
    if (state.isEmpty()) {
        return;
    }
    if (state != QLatin1String("54000")) {
        const std::shared_ptr<StructuredArray> encoding = connection->readSql(QStringLiteral("SHOW server_encoding"));
        const QString name = encoding && encoding->rowSize() > 0 ? encoding->at(0, 0)->toStr(-1) : QString();
        QuorlexConfig::traceErr(message("TextNotStorable"), 2, {QString::number(identifier), state});
        state = attempt(storable(text, name));
        if (state.isEmpty()) {
            return;
        }
    }
    const QString replacement = notStorable.arg(state);
    QuorlexConfig::traceErr(message("TextNotStored"), 3, {QString::number(identifier), state, replacement});
    updatePartText(connection, identifier, replacement);
}
