// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <KFileMetaData/ExtractorPlugin>

#include <QJsonObject>
#include <QStringList>

/**
 * The base of our extractor plugins: the types a plugin serves are the keys
 * of "MimeTypes" in its JSON metadata, declared there only, as
 * ExtractorRegistry and KF6's own collection read them.
 */
class OwnExtractorPlugin : public KFileMetaData::ExtractorPlugin
{
    Q_OBJECT

public:
    explicit OwnExtractorPlugin(QObject *parent = nullptr);

    /// The types of the plugin's JSON metadata, read from the plugin's file on first use.
    QStringList mimetypes() const override;

    /// The types "MimeTypes" declares in @p metaData, a plugin loader's metadata.
    static QStringList declaredTypes(const QJsonObject &metaData);

private:
    mutable QStringList m_types;
    mutable bool m_typesRead = false;
};
