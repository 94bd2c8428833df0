// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <libxml/xmlreader.h>

/**
 * libxml2's streaming reader over one part held in memory, set up for what
 * an attachment may hold: no network, no DTD loaded, no entity expanded
 * (a reference to one is skipped), errors not printed, and a part that is
 * not well formed read as far as it goes.
 *
 * A document type declaration is blanked out before parsing: what it
 * declares never reaches the text, and no entity it defines can grow. A
 * reference to a named entity other than XML's own five is left out; with
 * @p htmlEntities, the named character references of HTML (as in an XHTML
 * chapter that leaves them to a DTD) are read as the characters they name.
 *
 * Elements are told by local name and namespace URI, never by prefix.
 */
class XmlStream
{
public:
    explicit XmlStream(const QByteArray &data, bool htmlEntities = false);
    ~XmlStream();
    XmlStream(const XmlStream &) = delete;
    XmlStream &operator=(const XmlStream &) = delete;

    /// Moves to the next node; false at the end or on an error.
    bool next();

    bool isStart() const
    {
        return m_type == XML_READER_TYPE_ELEMENT;
    }
    /// The end of an element, also right after the start of an empty one.
    bool isEnd() const
    {
        return m_type == XML_READER_TYPE_END_ELEMENT || m_emptyEnd;
    }
    /// Character data: text, CDATA and significant white space.
    bool isText() const
    {
        return m_type == XML_READER_TYPE_TEXT || m_type == XML_READER_TYPE_CDATA || m_type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE
            || m_type == XML_READER_TYPE_WHITESPACE;
    }
    /// Depth of the current node, the root element at 0.
    int depth() const
    {
        return m_depth;
    }

    /// Local name of the current element.
    QByteArrayView name() const;
    QByteArrayView namespaceUri() const;
    bool is(const char *namespaceUri, const char *localName) const;
    /// The character data of the current node.
    QString text() const;
    /// Attribute @p localName of the current element, in @p namespaceUri (null: no namespace).
    QString attribute(const char *localName, const char *namespaceUri = nullptr) const;

    /// Skips the rest of the current element, its end included.
    void skipElement();

    /// @p data with its document type declaration, internal subset included, made blanks.
    static QByteArray withoutDoctype(QByteArray data);
    /**
     * @p data with its references to named entities other than XML's own
     * left out, or with @p html, those of HTML written as numeric ones.
     */
    static QByteArray withKnownReferences(const QByteArray &data, bool html);

private:
    QByteArray m_data;
    xmlTextReaderPtr m_reader = nullptr;
    int m_type = XML_READER_TYPE_NONE;
    int m_depth = 0;
    bool m_emptyEnd = false;
    bool m_pendingEmptyEnd = false;
};
