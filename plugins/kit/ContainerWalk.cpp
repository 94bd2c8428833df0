// SPDX-License-Identifier: GPL-3.0-or-later
#include "ContainerWalk.h"

#include "AnswerStream.h"
#include "ConvertedText.h"
#include "ExtractionHost.h"
#include "StoredNotices.h"
#include "WalkResult.h"

#include <KFileMetaData/PropertyInfo>
#include <KFileMetaData/SimpleExtractionResult>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <limits>

namespace
{
// Below this, a container's members may expand beyond the ratio: small
// texts compress far better than 100:1 without being a threat.
constexpr qint64 ratioAllowance = qint64(1024) * 1024;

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
    // UTF-8 bytes of the text the walk counted already.
    qint64 counted = 0;
};

// The host's plugins on a member file, each with a result in the walk.
MemberResult extractFile(const QString &filePath, KFileMetaData::ExtractionResult::Flags flags,
                         const std::shared_ptr<ContainerWalk::State> &state, const QStringList &memberPath)
{
    MemberResult member;
    const ExtractionHost *host = state->settings.host;
    if (!host) {
        return member;
    }
    host->extract(
        filePath,
        [&](const QString &mimeType) { return std::make_unique<WalkResult>(filePath, mimeType, flags, state, memberPath); },
        [&](WalkResult &extraction) {
            if (member.text.isEmpty()) {
                member.text = trimmedEnd(extraction.text());
                member.counted = extraction.countedBytes();
            } else {
                // A text left aside is no part of the walk's text.
                state->textBytes -= extraction.countedBytes();
            }
            const KFileMetaData::PropertyMultiMap properties = extraction.properties();
            for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
                member.properties.insert(it.key(), it.value());
            }
        },
        [&](const QString &) {
            if (state->settings.memberTypeDetected) {
                state->settings.memberTypeDetected(filePath);
            }
        });
    return member;
}
} // namespace

WalkResult::WalkResult(const QString &url, const QString &mimetype, Flags flags, const ContainerWalk::Settings &settings)
    : KFileMetaData::SimpleExtractionResult(url, mimetype, flags)
    , m_state(std::make_shared<ContainerWalk::State>())
{
    m_state->settings = settings;
}

WalkResult::WalkResult(const QString &url, const QString &mimetype, Flags flags, std::shared_ptr<ContainerWalk::State> state,
                       const QStringList &memberPath)
    : KFileMetaData::SimpleExtractionResult(url, mimetype, flags)
    , m_state(std::move(state))
    , m_memberPath(memberPath)
{
}

WalkResult::~WalkResult() = default;

ContainerWalk::State &WalkResult::state() const
{
    return *m_state;
}

std::shared_ptr<ContainerWalk::State> WalkResult::sharedState() const
{
    return m_state;
}

const QStringList &WalkResult::memberPath() const
{
    return m_memberPath;
}

qint64 WalkResult::countedBytes() const
{
    return m_countedBytes;
}

void WalkResult::addCountedBytes(qint64 bytes)
{
    m_countedBytes += bytes;
}

WalkResult *WalkResult::from(KFileMetaData::ExtractionResult *result)
{
    return dynamic_cast<WalkResult *>(result);
}

AnswerStream *WalkResult::stream() const
{
    // A member's text reaches the service inside its container's.
    return m_memberPath.isEmpty() ? m_state->settings.stream : nullptr;
}

void WalkResult::append(const QString &text)
{
    AnswerStream *const answer = stream();
    const qsizetype before = answer ? SimpleExtractionResult::text().size() : 0;
    SimpleExtractionResult::append(text);
    if (!answer) {
        return;
    }
    // What the plain result added (it may add a blank of its own), less what went ahead.
    const QString whole = SimpleExtractionResult::text();
    QStringView added = QStringView(whole).sliced(std::min(before, whole.size()));
    const qsizetype ahead = std::min(m_handedAhead, added.size());
    m_handedAhead -= ahead;
    added = added.sliced(ahead);
    if (!added.isEmpty()) {
        answer->text(added);
    }
}

void WalkResult::add(KFileMetaData::Property::Property property, const QVariant &value)
{
    SimpleExtractionResult::add(property, value);
    if (AnswerStream *const answer = stream(); answer && (inputFlags() & ExtractMetaData)) {
        answer->property(property, value);
    }
}

void WalkResult::handOverAhead(QStringView piece)
{
    if (AnswerStream *const answer = stream(); answer && !piece.isEmpty()) {
        answer->text(piece);
        m_handedAhead += piece.size();
    }
}

QString ContainerScope::memberLine(const QString &path) const
{
    // Each name a member line repeats is capped: the line of a member deep
    // in long-named containers stays a line, not a copy of every name.
    constexpr qsizetype maxNameLength = 256;
    const auto capped = [](const QString &name) {
        return name.size() > maxNameLength ? name.left(maxNameLength) + QStringLiteral("…") : name;
    };
    QStringList chain;
    for (const QString &name : std::as_const(m_memberPath)) {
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
    if (const WalkResult *walkResult = WalkResult::from(result)) {
        m_state = walkResult->sharedState();
        m_memberPath = walkResult->memberPath();
    } else {
        // A plain result: a walk of its own, with the default limits and no host.
        m_state = std::make_shared<ContainerWalk::State>();
    }
    ContainerWalk::State &walk = *m_state;
    // A message held as a storage is no file of its own: its writes count
    // against the file that holds it, never against a fresh ratio.
    if (walk.nestedParent && walk.nestedParent->m_result->inputUrl() == result->inputUrl()) {
        m_budget = walk.nestedParent->m_budget;
    }
    walk.nestedParent = nullptr;
    ++walk.depth;
    m_outermost = walk.depth == 1;
    if (m_outermost) {
        // A second container read into the same result starts afresh.
        walk.members = 0;
        walk.expanded = 0;
        walk.textBytes = 0;
        walk.stopLine.clear();
        walk.textFull = false;
    }
    m_ownSize = QFileInfo(result->inputUrl()).size();
    if (walk.depth > walk.settings.limits.maxDepth) {
        stop(StoredNotices::depthLimit(walk.settings.limits.maxDepth));
        return;
    }
    m_open = walk.stopLine.isEmpty();
}

ContainerScope::~ContainerScope()
{
    finish();
    --m_state->depth;
}

bool ContainerScope::isOpen() const
{
    return m_open;
}

bool ContainerScope::stopped() const
{
    return !m_state->stopLine.isEmpty();
}

KFileMetaData::ExtractionResult::Flags ContainerScope::flags() const
{
    return m_result->inputFlags();
}

void ContainerScope::appendText(const QString &text)
{
    appendPiece(text, 0);
}

void ContainerScope::appendPiece(QStringView text, qint64 counted)
{
    const qsizetype before = m_text.size();
    if (appendCounted(text, counted) && m_text.size() > before && !m_text.endsWith(QLatin1Char('\n'))) {
        appendCounted(u"\n", 0);
    }
}

bool ContainerScope::appendCounted(QStringView text, qint64 counted, bool whole)
{
    ContainerWalk::State &walk = *m_state;
    const qint64 cap = qint64(walk.settings.maxTextMB) * 1024 * 1024;
    const qint64 room = whole ? std::numeric_limits<qint64>::max() : counted + std::max<qint64>(cap - walk.textBytes, 0);
    qint64 bytes = 0;
    const qsizetype length = ConvertedText::utf8FittingLength(text, room, &bytes);
    m_text += text.first(length);
    // The attachment's own text goes to the service as it is read, not once the container is done.
    if (m_outermost) {
        if (WalkResult *walkResult = WalkResult::from(m_result)) {
            walkResult->handOverAhead(text.first(length));
        }
    }
    m_counted += bytes;
    walk.textBytes += bytes - counted;
    if (length == text.size()) {
        return true;
    }
    // Past the cap the text would be cut anyway: nothing more is read for it.
    if (walk.stopLine.isEmpty()) {
        walk.textFull = true;
    }
    stop(StoredNotices::truncated(walk.settings.maxTextMB));
    return false;
}

void ContainerScope::stop(const QString &line)
{
    if (m_state->stopLine.isEmpty()) {
        m_state->stopLine = line;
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
    ContainerWalk::State &walk = *m_state;
    if (walk.members >= walk.settings.limits.maxMembers) {
        stop(StoredNotices::membersLimit(walk.settings.limits.maxMembers));
        return false;
    }
    ++walk.members;
    return true;
}

ContainerScope::Member::Member(ContainerScope &scope, const QString &path)
    : m_scope(scope)
    , m_path(path)
{
    const ContainerWalk::Settings &settings = scope.m_state->settings;
    if (!settings.host) {
        return;
    }
    const QString jobFolder = settings.jobFolder.isEmpty() ? QDir::tempPath() : settings.jobFolder;
    m_folder = std::make_unique<QTemporaryDir>(jobFolder + QStringLiteral("/member-XXXXXX"));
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
    ContainerWalk::State &walk = *m_scope.m_state;
    const ContainerWalk::Limits &limits = walk.settings.limits;
    if (walk.expanded + size > limits.maxExpandedBytes) {
        m_scope.stop(StoredNotices::expandedLimit(limits.maxExpandedBytes / (1024 * 1024)));
        return false;
    }
    ContainerScope &budget = *m_scope.m_budget;
    const qint64 expanded = budget.m_expanded + size;
    if (expanded > ratioAllowance && expanded / limits.maxRatio > budget.m_ownSize) {
        m_scope.stop(StoredNotices::ratioLimit(limits.maxRatio));
        return false;
    }
    if (m_file && m_file->write(data, size) != size) {
        m_failed = true;
        return false;
    }
    walk.expanded += size;
    budget.m_expanded = expanded;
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
    if (member->m_failed || !member->m_file) {
        addSection(member->m_path, QString(), {});
        return;
    }
    member->m_file->close();
    const QString path = member->m_path;
    // Member properties belong to the container's text: asked for whether or not the container's are.
    const MemberResult extracted = extractFile(member->m_file->fileName(),
                                               KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData,
                                               m_state, m_memberPath + QStringList{path});
    // Removes the file and its folder before the next member is written.
    member.reset();
    addSection(path, extracted.text, extracted.properties, extracted.counted);
}

void ContainerScope::addMember(const QString &path, const QByteArray &data)
{
    std::unique_ptr<Member> member = beginMember(path);
    if (member && member->write(data.constData(), data.size())) {
        endMember(std::move(member));
    }
}

bool ContainerScope::countMembers(qint64 count)
{
    if (!m_open || stopped() || count <= 0) {
        return !stopped();
    }
    ContainerWalk::State &walk = *m_state;
    if (count > walk.settings.limits.maxMembers - walk.members) {
        walk.members = walk.settings.limits.maxMembers;
        stop(StoredNotices::membersLimit(walk.settings.limits.maxMembers));
        return false;
    }
    walk.members += count;
    return true;
}

void ContainerScope::addEncryptedMember(const QString &path)
{
    if (countMember()) {
        addSection(path, StoredNotices::encrypted(), {});
    }
}

void ContainerScope::addNestedMember(const QString &path, const std::function<void(KFileMetaData::ExtractionResult *)> &extract)
{
    if (!countMember()) {
        return;
    }
    WalkResult nested(m_result->inputUrl(), m_result->inputMimetype(),
                      KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData, m_state,
                      m_memberPath + QStringList{path});
    m_state->nestedParent = this;
    extract(&nested);
    m_state->nestedParent = nullptr;
    addSection(path, trimmedEnd(nested.text()), nested.properties(), nested.countedBytes());
}

void ContainerScope::addMemberText(const QString &path, const QString &text)
{
    if (!m_open || stopped()) {
        return;
    }
    addSection(path, text, {});
}

void ContainerScope::addSection(const QString &path, const QString &text, const KFileMetaData::PropertyMultiMap &properties,
                                qint64 counted)
{
    QString head;
    if (!m_text.isEmpty() && !m_text.endsWith(QStringLiteral("\n\n"))) {
        head += QLatin1Char('\n');
    }
    head += memberLine(path) + QLatin1Char('\n');
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const KFileMetaData::PropertyInfo info(it.key());
        // Absolute dates: the text is read long after it is stored.
        const QString value = it.value().metaType() == QMetaType::fromType<QDateTime>() ? ConvertedText::dateText(it.value().toDateTime())
                                                                                       : info.formatAsDisplayString(it.value());
        // A member's title is a line, not a copy of a document that claims megabytes for it.
        head += info.displayName() + QStringLiteral(": ") + ConvertedText::cappedField(value) + QLatin1Char('\n');
    }
    // The text of a member's own containers, counted already, keeps the line that names it, even past the cap.
    if (!appendCounted(head, 0, counted > 0)) {
        return;
    }
    appendPiece(text, counted);
}

void ContainerScope::finish()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    const QString &stopLine = m_state->stopLine;
    if (m_outermost && m_state->textFull) {
        // As the worker ends a text it cuts: the line right after the text, nothing after it.
        if (!m_text.isEmpty() && !m_text.endsWith(QLatin1Char('\n'))) {
            m_text += QLatin1Char('\n');
        }
        m_text += stopLine;
    } else if (m_outermost && !stopLine.isEmpty()) {
        if (!m_text.isEmpty()) {
            m_text += QLatin1Char('\n');
        }
        m_text += stopLine + QLatin1Char('\n');
    }
    if (!m_text.isEmpty()) {
        m_result->append(m_text);
        if (WalkResult *walkResult = WalkResult::from(m_result)) {
            walkResult->addCountedBytes(m_counted);
        }
    }
}
