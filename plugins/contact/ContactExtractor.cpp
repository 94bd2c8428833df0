// SPDX-License-Identifier: GPL-3.0-or-later
#include "ContactExtractor.h"
#include "ContactScan.h"

#include <FileContent.h>
#include <StoredNotices.h>

#include <KContacts/Addressee>
#include <KContacts/VCardConverter>
#include <KFileMetaData/ExtractionResult>

namespace
{
void appendLine(QString &text, const QString &line)
{
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty()) {
        text += trimmed + QLatin1Char('\n');
    }
}

QString joined(const QStringList &parts, const QString &separator)
{
    // Blank parts are left out before joining, so that no separator stands alone: a title "Editor"
    // without a role gives "Editor", not "Editor, ".
    QStringList kept;
    for (const QString &part : parts) {
        if (!part.trimmed().isEmpty()) {
            kept.append(part.trimmed());
        }
    }
    return kept.join(separator);
}

// KContacts joins a quoted-printable value's soft line breaks by reading the
// next lines; past the last one it starts again from the first, for ever.
// Empty lines at the end give it a line to read at every step: each step
// takes one '=' off the value's end, so one line per '=' is always enough.
QByteArray withLinesToSpare(const QByteArray &content)
{
    // The '=' signs of the whole content are counted, not just those in quoted-printable values.
    // That may give more lines than needed but never fewer; three signs add five line breaks.
    const qsizetype equals = content.count('=');
    if (equals == 0) {
        return content;
    }
    return content + QByteArray(equals + 2, '\n');
}

QString contactText(const KContacts::Addressee &contact)
{
    QString text;
    const QString structured = joined({contact.prefix(), contact.givenName(), contact.additionalName(), contact.familyName(), contact.suffix()},
                                      QStringLiteral(" "));
    appendLine(text, contact.formattedName());
    // The name is written a second time only if its parts say something else than the formatted
    // name. The formatted name is trimmed for the comparison because joined() trims the parts.
    // Without any parts, structured is empty and appendLine() drops it.
    if (structured != contact.formattedName().trimmed()) {
        appendLine(text, structured);
    }
    appendLine(text, contact.nickName());
    appendLine(text, joined({contact.title(), contact.role()}, QStringLiteral(", ")));
    appendLine(text, joined({contact.organization(), contact.department()}, QStringLiteral(", ")));
    for (const KContacts::Email &email : contact.emailList()) {
        appendLine(text, email.mail());
    }
    for (const KContacts::PhoneNumber &phone : contact.phoneNumbers()) {
        // vCard 4 may give the number as a tel: URI.
        QString number = phone.number();
        // The scheme is matched in any case, and just its four characters are removed: "TEL:123"
        // becomes "123".
        if (number.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive)) {
            number.remove(0, 4);
        }
        appendLine(text, number);
    }
    for (const KContacts::Address &address : contact.addresses()) {
        appendLine(text, joined({address.postOfficeBox(), address.extended(), address.street(), address.postalCode(), address.locality(),
                                 address.region(), address.country()},
                                QStringLiteral(", ")));
    }
    for (const KContacts::ResourceLocatorUrl &url : contact.extraUrlList()) {
        appendLine(text, url.url().toString());
    }
    // Only the date is written, even if the birthday carries a time of day.
    if (contact.birthday().isValid()) {
        appendLine(text, contact.birthday().date().toString(Qt::ISODate));
    }
    appendLine(text, contact.note());
    return text;
}
} // namespace

ContactExtractor::ContactExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void ContactExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const std::optional<QByteArray> content = FileContent::read(result->inputUrl());
    if (!content) {
        return;
    }
    // Within bounds: the library believes the rest.
    const ContactScan::Scanned scanned = ContactScan::bounded(*content);
    // The bounds come first and the padding last: the spare lines must stand at the very end of
    // what the parser reads, and their number must fit the content it is given.
    const KContacts::Addressee::List contacts = KContacts::VCardConverter().parseVCards(withLinesToSpare(scanned.content));
    if (contacts.isEmpty()) {
        return;
    }
    result->addType(KFileMetaData::Type::Document);

    if (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText) {
        QStringList texts;
        for (const KContacts::Addressee &contact : contacts) {
            // Trimming takes off the last line break of each contact, so that the join below
            // leaves exactly one blank line between two. A contact without text adds no gap.
            const QString text = contactText(contact).trimmed();
            if (!text.isEmpty()) {
                texts.append(text);
            }
        }
        // The notice joins the list as its last piece, so it is set apart like a contact and is
        // written even when no contact gave text.
        if (scanned.propertyBoundReached) {
            texts.append(StoredNotices::propertiesLimit(ContactScan::maxPerCard) + QLatin1Char('\n'));
        }
        if (!texts.isEmpty()) {
            result->append(texts.join(QStringLiteral("\n\n")));
        }
    }
    if (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData) {
        // The list is known not to be empty here, since extract() has returned otherwise. Only the
        // first contact gives the title; the others are found through the text.
        const QString name = contacts.first().realName().simplified();
        if (!name.isEmpty()) {
            result->add(KFileMetaData::Property::Title, name);
        }
    }
}
