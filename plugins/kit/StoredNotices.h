// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

/**
 * Every text stored in c_text in place of, or at the end of, an
 * attachment's text: fixed French texts that searches and operators rely
 * on, defined here once for the plugins, the worker and the service.
 */
namespace StoredNotices
{
/// An encrypted member, message or archive, or one that asks for a password.
inline QString encrypted()
{
    return QStringLiteral("Contenu chiffré : protégé par un mot de passe");
}

/// A PDF that cannot be opened without its password.
inline QString pdfPassword()
{
    return QStringLiteral("Document PDF protégé par un mot de passe");
}

/// Last line of a container's text: containers nested deeper than @p maxDepth.
inline QString depthLimit(int maxDepth)
{
    return QStringLiteral("Extraction interrompue : profondeur d'imbrication maximale atteinte (%1)").arg(maxDepth);
}

/// Last line of a container's text: more than @p maxMembers members.
inline QString membersLimit(qint64 maxMembers)
{
    return QStringLiteral("Extraction interrompue : nombre maximal de fichiers contenus atteint (%1)").arg(maxMembers);
}

/// Last line of a container's text: more than @p maxMiB written out.
inline QString expandedLimit(qint64 maxMiB)
{
    return QStringLiteral("Extraction interrompue : volume décompressé maximal atteint (%1 Mio)").arg(maxMiB);
}

/// Last line of a container's text: a container expanding beyond @p maxRatio times its size.
inline QString ratioLimit(qint64 maxRatio)
{
    return QStringLiteral("Extraction interrompue : taux de compression maximal dépassé (%1:1)").arg(maxRatio);
}

/// Last line of a text cut at the cap of @p maxMiB of UTF-8.
inline QString truncated(int maxMiB)
{
    return QStringLiteral("[Texte tronqué : limite de %1 Mio atteinte]").arg(maxMiB);
}

/// No plugin reads the detected type @p mimeType.
inline QString noExtractor(const QString &mimeType)
{
    return QStringLiteral("Aucun extracteur pour le type %1").arg(mimeType);
}

/// An attachment of @p sizeMiB (rounded up) above the cap of @p capMiB, never read.
inline QString tooLarge(qint64 sizeMiB, qint64 capMiB)
{
    return QStringLiteral("Pièce jointe trop volumineuse : %1 Mio, limite de %2 Mio").arg(QString::number(sizeMiB), QString::number(capMiB));
}

/// The database refused the text and its storable form with SQLSTATE @p state.
inline QString refusedByDatabase(const QString &state)
{
    return QStringLiteral("Texte extrait impossible à enregistrer dans la base (SQLSTATE %1)").arg(state);
}

/// The worker ran past its @p seconds.
inline QString timeLimit(int seconds)
{
    return QStringLiteral("Temps d'extraction dépassé : %1 s").arg(seconds);
}

/// The worker ran out of its @p capMiB of address space.
inline QString memoryLimit(qint64 capMiB)
{
    return QStringLiteral("Mémoire de l'extracteur épuisée : limite de %1 Mio").arg(capMiB);
}

/// The worker died of signal @p number, called @p name ("SIGSEGV").
inline QString crashBySignal(int number, const QString &name)
{
    return QStringLiteral("Arrêt brutal de l'extracteur : signal %1 (%2)").arg(QString::number(number), name);
}

/// The worker exited with status @p status of its own accord.
inline QString crashWithStatus(int status)
{
    return QStringLiteral("Arrêt brutal de l'extracteur : code de sortie %1").arg(status);
}

/// The worker ended and nobody can tell how.
inline QString crashUnknown()
{
    return QStringLiteral("Arrêt brutal de l'extracteur : cause inconnue");
}

/// The worker's reply broke the channel's rules.
inline QString unreadableReply()
{
    return QStringLiteral("Arrêt brutal de l'extracteur : réponse illisible");
}

// Faults of the host, stored only once retries are exhausted.

/// The file to extract at @p path could not be opened.
inline QString unreadableFile(const QString &path)
{
    return QStringLiteral("Fichier introuvable ou illisible : %1").arg(path);
}

/// No private folder could be made for the attachment.
inline QString noTemporaryFolder()
{
    return QStringLiteral("Impossible de créer un dossier temporaire");
}

/// The attachment could not be written to its temporary file; @p problem says why.
inline QString temporaryWriteFailed(const QString &problem)
{
    return QStringLiteral("Écriture du fichier temporaire impossible : %1").arg(problem);
}

/// The worker could not be started; @p problem says why.
inline QString cannotStart(const QString &problem)
{
    return QStringLiteral("Démarrage de l'extracteur impossible : %1").arg(problem);
}

/// The worker could not confine itself.
inline QString unconfined()
{
    return QStringLiteral("Confinement de l'extracteur impossible : filtre d'appels système ou Landlock refusé par le système");
}
} // namespace StoredNotices
