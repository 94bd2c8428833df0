// SPDX-License-Identifier: GPL-3.0-or-later
#include "ExtractorRegistry.h"

#include "OwnExtractorPlugin.h"

#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/ExtractorPlugin>

#include <QDir>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QPluginLoader>

#include <algorithm>

namespace
{
// One plugin of ours that loaded, with what its metadata said of it; the order of these records is
// the order in which such plugins are chosen and listed.
struct OwnPlugin {
    KFileMetaData::ExtractorPlugin *plugin = nullptr;
    // What extractorsFor() matches against: the declared names, then any canonical names they
    // resolve to. Empty for a text recogniser while OCR is off, so it is never chosen.
    QStringList types;
    // Runs beside the KF6 plugins of its types instead of replacing them.
    bool additive = false;
};
} // namespace

struct ExtractorRegistry::Private {
    KFileMetaData::ExtractorCollection system;
    // Loaders stay loaded for the life of the process; the plugin objects belong to them.
    QList<OwnPlugin> own;
    // Runs parallel to own: the file name at index i belongs to the plugin at index i.
    QStringList ownNames;
    QMimeDatabase mimeDatabase;
};

// extractorsFor() sets exactly one of the two pointers; a default-made entry has neither and does
// nothing.
void ExtractorRegistry::Entry::extract(KFileMetaData::ExtractionResult *result) const
{
    if (m_own) {
        m_own->extract(result);
    } else if (m_system) {
        m_system->extract(result);
    }
}

ExtractorRegistry::ExtractorRegistry(const QString &ownFolder, bool ocrOn)
    : d(std::make_unique<Private>())
{
    // QDir takes an empty path for the current directory, which would load plugins from wherever
    // the process was started.
    if (ownFolder.isEmpty()) {
        return;
    }
    const QDir folder(ownFolder);
    const QStringList files = folder.entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        // The loader goes out of scope each round, but its destructor does not unload the library,
        // so the plugin pointer kept below stays valid.
        QPluginLoader loader(folder.absoluteFilePath(file));
        auto *plugin = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
        // A library that fails to load, or is no extractor plugin, gives null here and is skipped
        // without a message.
        if (plugin) {
            const QJsonObject metaData = loader.metaData();
            const QJsonObject declared = metaData.value(QLatin1String("MetaData")).toObject();
            const bool additive = declared.value(QLatin1String("X-Quorlex-Additive")).toBool();
            // A plugin that only recognises text is left out while OCR is off.
            const bool recognizes = declared.value(QLatin1String("X-Quorlex-Ocr")).toBool();
            QStringList types = recognizes && !ocrOn ? QStringList() : OwnExtractorPlugin::declaredTypes(metaData);
            // Files are typed by the type's own name: a declared alias
            // ("audio/x-wav" for "audio/vnd.wave") must match it too.
            for (qsizetype i = 0, declared = types.size(); i < declared; ++i) {
                const QMimeType type = d->mimeDatabase.mimeTypeForName(types.at(i));
                if (type.isValid() && !types.contains(type.name())) {
                    // Appended names are not visited themselves, as the loop's bound was taken
                    // before: "audio/x-wav" alone becomes "audio/x-wav", "audio/vnd.wave".
                    types.append(type.name());
                }
            }
            d->own.append({plugin, types, additive});
            d->ownNames.append(file);
        }
    }
}

ExtractorRegistry::~ExtractorRegistry() = default;

QList<ExtractorRegistry::Entry> ExtractorRegistry::extractorsFor(const QString &mimeType) const
{
    // The name as given is tried first, so a type the database does not know can still match, only
    // without ancestors.
    QStringList candidates{mimeType};
    const QMimeType type = d->mimeDatabase.mimeTypeForName(mimeType);
    if (type.isValid()) {
        candidates.append(type.allAncestors());
    }

    QList<Entry> chosen;
    for (const QString &candidate : std::as_const(candidates)) {
        bool replacing = false;
        for (const OwnPlugin &own : std::as_const(d->own)) {
            if (own.types.contains(candidate)) {
                Entry entry;
                entry.m_own = own.plugin;
                chosen.append(entry);
                // One replacing plugin is enough to shut out KF6's. With additive A and KF6's K on
                // a type, A and K run; add a replacing B and only A and B do.
                replacing = replacing || !own.additive;
            }
        }
        if (replacing) {
            return chosen;
        }
        // The collection falls back to ancestors by itself: keep only exact matches here.
        const QList<KFileMetaData::Extractor *> system = d->system.fetchExtractors(candidate);
        for (KFileMetaData::Extractor *extractor : system) {
            // Without this test a KF6 plugin for text/plain could be taken while the candidate is
            // still an XML type, ahead of one of ours that serves text/plain.
            if (extractor->mimetypes().contains(candidate)) {
                Entry entry;
                entry.m_system = extractor;
                chosen.append(entry);
            }
        }
        // An additive plugin alone also ends the climb: ancestors are tried only while nothing has
        // been chosen.
        if (!chosen.isEmpty()) {
            return chosen;
        }
    }
    return chosen;
}

QList<ExtractorRegistry::Listed> ExtractorRegistry::listing() const
{
    QList<Listed> listed;
    for (qsizetype i = 0; i < d->own.size(); ++i) {
        listed.append({d->ownNames.at(i), d->own.at(i).types, true});
    }
    // The collection lists its plugins only by type: ask it for every type there is.
    QList<KFileMetaData::Extractor *> system;
    const QList<QMimeType> types = d->mimeDatabase.allMimeTypes();
    for (const QMimeType &type : types) {
        for (KFileMetaData::Extractor *extractor : d->system.fetchExtractors(type.name())) {
            // A plugin serving several types comes back once for each; the pointer tells it is the
            // same one.
            if (!system.contains(extractor)) {
                system.append(extractor);
            }
        }
    }
    QList<Listed> kf6;
    for (KFileMetaData::Extractor *extractor : std::as_const(system)) {
        const QVariantMap properties = extractor->extractorProperties();
        QString name = properties.value(QStringLiteral("Name")).toString();
        if (name.isEmpty()) {
            name = properties.value(QStringLiteral("Id")).toString();
        }
        kf6.append({name, extractor->mimetypes(), false});
    }
    // The plugins were gathered in the order of the types, so they are sorted by name,
    // case-sensitively: "Zip" comes before "audio".
    std::sort(kf6.begin(), kf6.end(), [](const Listed &a, const Listed &b) { return a.name < b.name; });
    return listed + kf6;
}
