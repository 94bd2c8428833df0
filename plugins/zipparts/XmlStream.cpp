// SPDX-License-Identifier: GPL-3.0-or-later
// The reader is libxml2's; written here are only its safe set-up and the two
// linear passes before it (no DTD, no named entity), which libxml2 has no
// option for.
#include "XmlStream.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace
{
void ignoreError(void *, const char *, xmlParserSeverities, xmlTextReaderLocatorPtr)
{
}

QByteArrayView view(const xmlChar *value)
{
    return value ? QByteArrayView(reinterpret_cast<const char *>(value)) : QByteArrayView();
}
} // namespace

XmlStream::XmlStream(const QByteArray &data, bool htmlEntities)
    : m_data(withoutDoctype(withKnownReferences(data, htmlEntities)))
{
    if (m_data.size() > std::numeric_limits<int>::max()) {
        return;
    }
    // No XML_PARSE_NOENT, DTDLOAD, XINCLUDE nor HUGE: entities stay references and nothing outside the part is read.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_RECOVER | XML_PARSE_NOCDATA;
    m_reader = xmlReaderForMemory(m_data.constData(), int(m_data.size()), nullptr, nullptr, options);
    if (m_reader) {
        xmlTextReaderSetErrorHandler(m_reader, ignoreError, nullptr);
    }
}

XmlStream::~XmlStream()
{
    if (m_reader) {
        xmlFreeTextReader(m_reader);
    }
}

bool XmlStream::next()
{
    if (!m_reader) {
        return false;
    }
    // An empty element is seen twice: as its start, then as its end.
    if (m_pendingEmptyEnd) {
        m_pendingEmptyEnd = false;
        m_emptyEnd = true;
        m_type = XML_READER_TYPE_END_ELEMENT;
        return true;
    }
    m_emptyEnd = false;
    if (xmlTextReaderRead(m_reader) != 1) {
        m_type = XML_READER_TYPE_NONE;
        return false;
    }
    m_type = xmlTextReaderNodeType(m_reader);
    m_depth = xmlTextReaderDepth(m_reader);
    if (m_type == XML_READER_TYPE_ELEMENT && xmlTextReaderIsEmptyElement(m_reader) == 1) {
        m_pendingEmptyEnd = true;
    }
    return true;
}

QByteArrayView XmlStream::name() const
{
    return m_reader ? view(xmlTextReaderConstLocalName(m_reader)) : QByteArrayView();
}

QByteArrayView XmlStream::namespaceUri() const
{
    return m_reader ? view(xmlTextReaderConstNamespaceUri(m_reader)) : QByteArrayView();
}

bool XmlStream::is(const char *namespaceUri, const char *localName) const
{
    return name() == QByteArrayView(localName) && this->namespaceUri() == QByteArrayView(namespaceUri);
}

QString XmlStream::text() const
{
    if (!m_reader || !isText()) {
        return {};
    }
    const QByteArrayView value = view(xmlTextReaderConstValue(m_reader));
    return QString::fromUtf8(value);
}

QString XmlStream::attribute(const char *localName, const char *namespaceUri) const
{
    if (!m_reader || m_type != XML_READER_TYPE_ELEMENT || m_emptyEnd) {
        return {};
    }
    xmlChar *value = namespaceUri ? xmlTextReaderGetAttributeNs(m_reader, BAD_CAST localName, BAD_CAST namespaceUri)
                                  : xmlTextReaderGetAttribute(m_reader, BAD_CAST localName);
    if (!value) {
        return {};
    }
    const QString result = QString::fromUtf8(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return result;
}

void XmlStream::skipElement()
{
    if (!isStart() || m_pendingEmptyEnd) {
        // An empty element: its end is the next node.
        if (m_pendingEmptyEnd) {
            next();
        }
        return;
    }
    const int depth = m_depth;
    while (next()) {
        if (m_type == XML_READER_TYPE_END_ELEMENT && m_depth == depth) {
            return;
        }
    }
}

QByteArray XmlStream::withoutDoctype(QByteArray data)
{
    const qsizetype start = data.indexOf("<!DOCTYPE");
    if (start < 0) {
        return data;
    }
    // Up to the first '>' outside quotes and outside the internal subset's brackets.
    qsizetype end = start + 9;
    char quote = 0;
    int brackets = 0;
    for (; end < data.size(); ++end) {
        const char c = data.at(end);
        if (quote) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            brackets = std::max(brackets - 1, 0);
        } else if (c == '>' && brackets == 0) {
            break;
        }
    }
    const qsizetype last = std::min(end, data.size() - 1);
    for (qsizetype i = start; i <= last; ++i) {
        data[i] = ' ';
    }
    return data;
}

QByteArray XmlStream::withKnownReferences(const QByteArray &data, bool html)
{
    // Names of HTML's references are short: a longer run is no reference.
    constexpr qsizetype maxName = 32;
    QByteArray out;
    out.reserve(data.size());
    qsizetype from = 0;
    for (;;) {
        const qsizetype amp = data.indexOf('&', from);
        if (amp < 0) {
            out.append(data.constData() + from, data.size() - from);
            break;
        }
        out.append(data.constData() + from, amp - from);
        qsizetype end = amp + 1;
        while (end < data.size() && end - amp <= maxName && std::isalnum(static_cast<unsigned char>(data.at(end)))) {
            ++end;
        }
        if (end < data.size() && data.at(end) == ';' && end > amp + 1) {
            const QByteArray name = data.mid(amp + 1, end - amp - 1);
            const bool xmlOwn = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
            if (!xmlOwn) {
                // A name no DTD of ours defines stands for nothing: left out, not left to stop the parser.
                const htmlEntityDesc *entity = html ? htmlEntityLookup(reinterpret_cast<const xmlChar *>(name.constData())) : nullptr;
                if (entity) {
                    out.append("&#" + QByteArray::number(entity->value) + ';');
                }
                from = end + 1;
                continue;
            }
        }
        out.append('&');
        from = amp + 1;
    }
    return out;
}
