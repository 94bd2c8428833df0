// SPDX-License-Identifier: GPL-3.0-or-later
#include "OwnExtractorPlugin.h"

#include <QFile>
#include <QJsonObject>
#include <QPluginLoader>

#include <dlfcn.h>

// Serves a plugin's MIME types from the JSON metadata embedded in its own binary, located through
// its meta-object's address.
OwnExtractorPlugin::OwnExtractorPlugin(QObject *parent)
    : KFileMetaData::ExtractorPlugin(parent)
{
}

QStringList OwnExtractorPlugin::mimetypes() const
{
    if (!m_typesRead) {
        // Set before the lookup, so a failed one is not retried and the list stays empty.
        m_typesRead = true;
        // The most derived class's meta-object lies in the plugin's own file, whose metadata Qt keeps.
        Dl_info info{};
        if (dladdr(metaObject(), &info) != 0 && info.dli_fname) {
            const QPluginLoader loader(QFile::decodeName(info.dli_fname));
            m_types = declaredTypes(loader.metaData());
        }
    }
    return m_types;
}

QStringList OwnExtractorPlugin::declaredTypes(const QJsonObject &metaData)
{
    // A missing or non-object level reads as an empty object, giving an empty list.
    QStringList types = metaData.value(QLatin1String("MetaData")).toObject().value(QLatin1String("MimeTypes")).toObject().keys();
    types.sort();
    return types;
}
