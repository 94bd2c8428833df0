// SPDX-License-Identifier: GPL-3.0-or-later
#include "ContainerWalk.h"

#include "ExtractorRegistry.h"
#include "MessageBody.h"

#include <KFileMetaData/MimeUtils>
#include <KFileMetaData/PropertyInfo>
#include <KFileMetaData/SimpleExtractionResult>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStringList>
#include <QTemporaryDir>

namespace
{
// Below this, a container's members may expand beyond the ratio: small
// texts compress far better than 100:1 without being a threat.
constexpr qint64 ratioAllowance = qint64(1024) * 1024;

struct WalkState {
    QString jobFolder;
    ContainerWalk::Limits limits;
    bool limitsRead = false;
    int depth = 0;
    qint64 members = 0;
    qint64 expanded = 0;
    QString stopLine;
    // Paths of the members being extracted, outermost first.
    QStringList memberPath;
};

WalkState &state()
{
    static WalkState walk;
    if (!walk.limitsRead) {
        walk.limits = ContainerWalk::Limits::fromEnvironment();
        walk.limitsRead = true;
    }
    return walk;
}

qint64 positiveEnvironment(const char *name, qint64 fallback)
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

// Only the last component of a name from the file, with nothing that could
// mean something to a file system or a terminal: the folder is ours.
QString safeFileName(const QString &path)
{
    QString name = path;
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(slash + 1);
    name.removeIf([](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isNonCharacter() || c.isSurrogate();
    });
    name = name.trimmed();
    while (name.startsWith(QLatin1Char('.'))) {
        name.remove(0, 1);
    }
    // Long enough for a real name, short enough for any file system; the suffix decides the type.
    constexpr qsizetype maxLength = 100;
    if (name.size() > maxLength) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const QString suffix = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
        name = name.left(maxLength - suffix.size()) + suffix;
    }
    return name.isEmpty() ? QStringLiteral("member") : name;
}

// Plugins end each appended piece with a space; the layout keeps line ends only.
QString trimmedEnd(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) {
        --end;
    }
    text.truncate(end);
    return text;
}

struct MemberResult {
    QString text;
    KFileMetaData::PropertyMultiMap properties;
};

MemberResult extractFile(const QString &filePath, KFileMetaData::ExtractionResult::Flags flags)
{
    MemberResult member;
    const ExtractorRegistry *registry = ExtractorRegistry::instance();
    if (!registry) {
        return member;
    }
    static const QMimeDatabase mimeDatabase;
    // Content first, as for an attachment, so that a misleading name does not decide.
    QMimeType mimeType = KFileMetaData::MimeUtils::strictMimeType(filePath, mimeDatabase);
    if (!mimeType.isValid()) {
        mimeType = mimeDatabase.mimeTypeForFile(filePath);
    }
    const QList<ExtractorRegistry::Entry> extractors = registry->extractorsFor(mimeType.name());
    for (const ExtractorRegistry::Entry &extractor : extractors) {
        KFileMetaData::SimpleExtractionResult extraction(filePath, mimeType.name(), flags);
        extractor.extract(&extraction);
        if (member.text.isEmpty()) {
            member.text = trimmedEnd(extraction.text());
        }
        const KFileMetaData::PropertyMultiMap properties = extraction.properties();
        for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
            member.properties.insert(it.key(), it.value());
        }
    }
    return member;
}
} // namespace

ContainerWalk::Limits ContainerWalk::Limits::fromEnvironment()
{
    Limits limits;
    limits.maxDepth = int(std::min<qint64>(positiveEnvironment("QUORLEX_CONTAINER_MAX_DEPTH", limits.maxDepth), 1000));
    limits.maxMembers = positiveEnvironment("QUORLEX_CONTAINER_MAX_MEMBERS", limits.maxMembers);
    const qint64 megabytes = positiveEnvironment("QUORLEX_CONTAINER_MAX_EXPANDED_MB", limits.maxExpandedBytes / (1024 * 1024));
    limits.maxExpandedBytes = std::min<qint64>(megabytes, qint64(1) << 40) * 1024 * 1024;
    limits.maxRatio = positiveEnvironment("QUORLEX_CONTAINER_MAX_RATIO", limits.maxRatio);
    return limits;
}

void ContainerWalk::setJobFolder(const QString &folder)
{
    state().jobFolder = folder;
}

QString ContainerWalk::jobFolder()
{
    const QString &folder = state().jobFolder;
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

void ContainerWalk::reset()
{
    WalkState &walk = state();
    walk.limits = Limits::fromEnvironment();
    walk.depth = 0;
    walk.members = 0;
    walk.expanded = 0;
    walk.stopLine.clear();
    walk.memberPath.clear();
}

ContainerWalk::Limits ContainerWalk::limits()
{
    return state().limits;
}

QString ContainerWalk::encryptedText()
{
    return QStringLiteral("Contenu chiffré : protégé par un mot de passe");
}

QString ContainerWalk::memberLine(const QString &path)
{
    // Each name a member line repeats is capped: the line of a member deep
    // in long-named containers stays a line, not a copy of every name.
    constexpr qsizetype maxNameLength = 256;
    const auto capped = [](const QString &name) {
        return name.size() > maxNameLength ? name.left(maxNameLength) + QStringLiteral("…") : name;
    };
    QStringList chain;
    for (const QString &name : std::as_const(state().memberPath)) {
        chain << capped(name);
    }
    chain << capped(path);
    QString line = QStringLiteral("--- ") + chain.join(QStringLiteral(" > "));
    // A name from the file never breaks the layout into lines of its own.
    for (QChar &c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            c = QLatin1Char('?');
        }
    }
    return line;
}

ContainerScope::ContainerScope(KFileMetaData::ExtractionResult *result)
    : m_result(result)
{
    WalkState &walk = state();
    ++walk.depth;
    m_outermost = walk.depth == 1;
    if (m_outermost) {
        // A container handed over directly starts a walk of its own.
        walk.members = 0;
        walk.expanded = 0;
        walk.stopLine.clear();
        walk.memberPath.clear();
    }
    m_ownSize = QFileInfo(result->inputUrl()).size();
    if (walk.depth > walk.limits.maxDepth) {
        stop(QStringLiteral("Extraction interrompue : profondeur d'imbrication maximale atteinte (%1)").arg(walk.limits.maxDepth));
        return;
    }
    m_open = walk.stopLine.isEmpty();
}

ContainerScope::~ContainerScope()
{
    finish();
    --state().depth;
}

bool ContainerScope::isOpen() const
{
    return m_open;
}

bool ContainerScope::stopped() const
{
    return !state().stopLine.isEmpty();
}

KFileMetaData::ExtractionResult::Flags ContainerScope::flags() const
{
    return m_result->inputFlags();
}

void ContainerScope::appendText(const QString &text)
{
    if (text.isEmpty()) {
        return;
    }
    m_text += text;
    if (!m_text.endsWith(QLatin1Char('\n'))) {
        m_text += QLatin1Char('\n');
    }
}

void ContainerScope::stop(const QString &line)
{
    WalkState &walk = state();
    if (walk.stopLine.isEmpty()) {
        walk.stopLine = line;
    }
}

std::unique_ptr<ContainerScope::Member> ContainerScope::beginMember(const QString &path)
{
    if (!countMember()) {
        return {};
    }
    return std::unique_ptr<Member>(new Member(*this, path));
}

bool ContainerScope::countMember()
{
    if (!m_open || stopped()) {
        return false;
    }
    WalkState &walk = state();
    if (walk.members >= walk.limits.maxMembers) {
        stop(QStringLiteral("Extraction interrompue : nombre maximal de fichiers contenus atteint (%1)").arg(walk.limits.maxMembers));
        return false;
    }
    ++walk.members;
    return true;
}

ContainerScope::Member::Member(ContainerScope &scope, const QString &path)
    : m_scope(scope)
    , m_path(path)
    , m_folder(std::make_unique<QTemporaryDir>(ContainerWalk::jobFolder() + QStringLiteral("/member-XXXXXX")))
{
    if (!m_folder->isValid()) {
        m_failed = true;
        return;
    }
    m_file = std::make_unique<QFile>(m_folder->filePath(safeFileName(path)));
    m_failed = !m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

ContainerScope::Member::~Member() = default;

bool ContainerScope::Member::write(const char *data, qint64 size)
{
    if (m_failed || m_scope.stopped()) {
        return false;
    }
    WalkState &walk = state();
    if (walk.expanded + size > walk.limits.maxExpandedBytes) {
        m_scope.stop(QStringLiteral("Extraction interrompue : volume décompressé maximal atteint (%1 Mio)")
                          .arg(walk.limits.maxExpandedBytes / (1024 * 1024)));
        return false;
    }
    const qint64 expanded = m_scope.m_expanded + size;
    if (expanded > ratioAllowance && expanded / walk.limits.maxRatio > m_scope.m_ownSize) {
        m_scope.stop(QStringLiteral("Extraction interrompue : taux de compression maximal dépassé (%1:1)").arg(walk.limits.maxRatio));
        return false;
    }
    if (m_file->write(data, size) != size) {
        m_failed = true;
        return false;
    }
    walk.expanded += size;
    m_scope.m_expanded = expanded;
    m_size += size;
    return true;
}

void ContainerScope::endMember(std::unique_ptr<Member> member)
{
    if (!member) {
        return;
    }
    // A member cut short by a limit is not read: its end is missing. One
    // whose own members reached a limit keeps what was read of them.
    if (stopped()) {
        return;
    }
    if (member->m_failed) {
        addSection(member->m_path, QString(), {});
        return;
    }
    member->m_file->close();
    const QString path = member->m_path;
    WalkState &walk = state();
    walk.memberPath << path;
    // Member properties belong to the container's text: asked for whether or not the container's are.
    const MemberResult extracted = extractFile(member->m_file->fileName(),
                                               KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData);
    walk.memberPath.removeLast();
    // Removes the file and its folder before the next member is written.
    member.reset();
    addSection(path, extracted.text, extracted.properties);
}

void ContainerScope::addMember(const QString &path, const QByteArray &data)
{
    std::unique_ptr<Member> member = beginMember(path);
    if (member && member->write(data.constData(), data.size())) {
        endMember(std::move(member));
    }
}

void ContainerScope::addEncryptedMember(const QString &path)
{
    if (countMember()) {
        addSection(path, ContainerWalk::encryptedText(), {});
    }
}

void ContainerScope::addNestedMember(const QString &path, const std::function<void(KFileMetaData::ExtractionResult *)> &extract)
{
    if (!countMember()) {
        return;
    }
    WalkState &walk = state();
    walk.memberPath << path;
    KFileMetaData::SimpleExtractionResult nested(m_result->inputUrl(), m_result->inputMimetype(),
                                                 KFileMetaData::ExtractionResult::ExtractPlainText
                                                     | KFileMetaData::ExtractionResult::ExtractMetaData);
    extract(&nested);
    walk.memberPath.removeLast();
    addSection(path, trimmedEnd(nested.text()), nested.properties());
}

void ContainerScope::addMemberText(const QString &path, const QString &text)
{
    if (!m_open || stopped()) {
        return;
    }
    addSection(path, text, {});
}

void ContainerScope::addSection(const QString &path, const QString &text, const KFileMetaData::PropertyMultiMap &properties)
{
    if (!m_text.isEmpty() && !m_text.endsWith(QStringLiteral("\n\n"))) {
        m_text += QLatin1Char('\n');
    }
    m_text += ContainerWalk::memberLine(path) + QLatin1Char('\n');
    {
        for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
            const KFileMetaData::PropertyInfo info(it.key());
            // Absolute dates: the text is read long after it is stored.
            const QString value = it.value().metaType() == QMetaType::fromType<QDateTime>() ? MessageBody::dateText(it.value().toDateTime())
                                                                                           : info.formatAsDisplayString(it.value());
            m_text += info.displayName() + QStringLiteral(": ") + value + QLatin1Char('\n');
        }
    }
    appendText(text);
}

void ContainerScope::finish()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    const QString &stopLine = state().stopLine;
    if (m_outermost && !stopLine.isEmpty()) {
        if (!m_text.isEmpty()) {
            m_text += QLatin1Char('\n');
        }
        m_text += stopLine + QLatin1Char('\n');
    }
    if (!m_text.isEmpty()) {
        m_result->append(m_text);
    }
}
