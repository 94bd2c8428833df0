// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

/**
 * Every text stored in c_text in place of, or at the end of, an
 * attachment's text: fixed French texts that searches and operators rely
 * on, defined here once for the plugins, the worker and the service.
 */
namespace StoredNotices
{
/**
 * The texts themselves, each with %1, %2 where a value goes: the one place
 * each is written. The functions below fill them in; kinds() reads them to
 * recognise a stored notice.
 */
namespace Forms
{
inline QString encrypted()
{
    return QStringLiteral("Contenu chiffré : protégé par un mot de passe");
}

inline QString pdfPassword()
{
    return QStringLiteral("Document PDF protégé par un mot de passe");
}

inline QString depthLimit()
{
    return QStringLiteral("Extraction interrompue : profondeur d'imbrication maximale atteinte (%1)");
}

inline QString membersLimit()
{
    return QStringLiteral("Extraction interrompue : nombre maximal de fichiers contenus atteint (%1)");
}

inline QString expandedLimit()
{
    return QStringLiteral("Extraction interrompue : volume décompressé maximal atteint (%1 Mio)");
}

inline QString ratioLimit()
{
    return QStringLiteral("Extraction interrompue : taux de compression maximal dépassé (%1:1)");
}

inline QString structureLoop()
{
    return QStringLiteral("Extraction interrompue : chaîne de secteurs du fichier en boucle");
}

inline QString operationsLimit()
{
    return QStringLiteral("Extraction interrompue : nombre maximal d'opérations de dessin atteint (%1)");
}

inline QString objectsLimit()
{
    return QStringLiteral("Extraction interrompue : nombre d'objets déclaré hors de proportion avec la taille du fichier (%1 pour %2 octets)");
}

inline QString overridesLimit()
{
    return QStringLiteral("Extraction interrompue : nombre maximal d'occurrences d'un même événement atteint (%1)");
}

inline QString propertiesLimit()
{
    return QStringLiteral("Extraction interrompue : nombre maximal de propriétés d'un contact atteint (%1)");
}

inline QString pixelsLimit()
{
    return QStringLiteral("Extraction interrompue : nombre maximal de pixels reconnus atteint (%1 millions)");
}

inline QString truncated()
{
    return QStringLiteral("[Texte tronqué : limite de %1 Mio atteinte]");
}

inline QString noExtractor()
{
    return QStringLiteral("Aucun extracteur pour le type %1");
}

inline QString tooLarge()
{
    return QStringLiteral("Pièce jointe trop volumineuse : %1 Mio, limite de %2 Mio");
}

inline QString refusedByDatabase()
{
    return QStringLiteral("Texte extrait impossible à enregistrer dans la base (SQLSTATE %1)");
}

inline QString timeLimit()
{
    return QStringLiteral("Temps d'extraction dépassé : %1 s");
}

inline QString memoryLimit()
{
    return QStringLiteral("Mémoire de l'extracteur épuisée : limite de %1 Mio");
}

inline QString crashBySignal()
{
    return QStringLiteral("Arrêt brutal de l'extracteur : signal %1 (%2)");
}

inline QString crashWithStatus()
{
    return QStringLiteral("Arrêt brutal de l'extracteur : code de sortie %1");
}

inline QString crashUnknown()
{
    return QStringLiteral("Arrêt brutal de l'extracteur : cause inconnue");
}

inline QString unreadableReply()
{
    return QStringLiteral("Arrêt brutal de l'extracteur : réponse illisible");
}

inline QString unreadableFile()
{
    return QStringLiteral("Fichier introuvable ou illisible : %1");
}

inline QString noTemporaryFolder()
{
    return QStringLiteral("Impossible de créer un dossier temporaire");
}

inline QString temporaryWriteFailed()
{
    return QStringLiteral("Écriture du fichier temporaire impossible : %1");
}

inline QString cannotStart()
{
    return QStringLiteral("Démarrage de l'extracteur impossible : %1");
}

inline QString unconfined()
{
    return QStringLiteral("Confinement de l'extracteur impossible : filtre d'appels système ou Landlock refusé par le système");
}
} // namespace Forms

/// An encrypted member, message or archive, or one that asks for a password.
inline QString encrypted()
{
    return Forms::encrypted();
}

/// A PDF that cannot be opened without its password.
inline QString pdfPassword()
{
    return Forms::pdfPassword();
}

/// Last line of a container's text: containers nested deeper than @p maxDepth.
inline QString depthLimit(int maxDepth)
{
    return Forms::depthLimit().arg(maxDepth);
}

/// Last line of a container's text: more than @p maxMembers members.
inline QString membersLimit(qint64 maxMembers)
{
    return Forms::membersLimit().arg(maxMembers);
}

/// Last line of a container's text: more than @p maxMiB written out.
inline QString expandedLimit(qint64 maxMiB)
{
    return Forms::expandedLimit().arg(maxMiB);
}

/// Last line of a container's text: a container expanding beyond @p maxRatio times its size.
inline QString ratioLimit(qint64 maxRatio)
{
    return Forms::ratioLimit().arg(maxRatio);
}

/// Last line of a text: a sector chain of the file comes back on itself, so its converter was not run.
inline QString structureLoop()
{
    return Forms::structureLoop();
}

/// Last line of a PDF's text: page @p page (counted from 1) drew past its bound and was left out.
inline QString pageOperationsLimit(int page)
{
    return Forms::operationsLimit().arg(QStringLiteral("page %1").arg(page));
}

/// Last line of a PDF's text: the document drew past its bound and was read no further.
inline QString documentOperationsLimit()
{
    return Forms::operationsLimit().arg(QStringLiteral("document"));
}

/// The whole text of a PDF of @p fileSize bytes that declares @p objects objects, never opened.
inline QString pdfObjectsLimit(qint64 objects, qint64 fileSize)
{
    return Forms::objectsLimit().arg(QString::number(objects), QString::number(fileSize));
}

/// Last line of a calendar's text: incidences past @p maxPerUid of one UID left out.
inline QString overridesLimit(int maxPerUid)
{
    return Forms::overridesLimit().arg(maxPerUid);
}

/// Last line of a contact file's text: properties past @p maxPerCard of one card left out.
inline QString propertiesLimit(int maxPerCard)
{
    return Forms::propertiesLimit().arg(maxPerCard);
}

/// Last line of a recognised text: images past @p millions of pixels in one attachment not recognised.
inline QString pixelsLimit(qint64 millions)
{
    return Forms::pixelsLimit().arg(millions);
}

/// Last line of a text cut at the cap of @p maxMiB of UTF-8.
inline QString truncated(int maxMiB)
{
    return Forms::truncated().arg(maxMiB);
}

/// No plugin reads the detected type @p mimeType.
inline QString noExtractor(const QString &mimeType)
{
    return Forms::noExtractor().arg(mimeType);
}

/// An attachment of @p sizeMiB (rounded up) above the cap of @p capMiB, never read.
inline QString tooLarge(qint64 sizeMiB, qint64 capMiB)
{
    return Forms::tooLarge().arg(QString::number(sizeMiB), QString::number(capMiB));
}

/// The database refused the text and its storable form with SQLSTATE @p state.
inline QString refusedByDatabase(const QString &state)
{
    return Forms::refusedByDatabase().arg(state);
}

/// The worker ran past its @p seconds.
inline QString timeLimit(int seconds)
{
    return Forms::timeLimit().arg(seconds);
}

/// The worker ran out of its @p capMiB of address space.
inline QString memoryLimit(qint64 capMiB)
{
    return Forms::memoryLimit().arg(capMiB);
}

/// The worker died of signal @p number, called @p name ("SIGSEGV").
inline QString crashBySignal(int number, const QString &name)
{
    return Forms::crashBySignal().arg(QString::number(number), name);
}

/// The worker exited with status @p status of its own accord.
inline QString crashWithStatus(int status)
{
    return Forms::crashWithStatus().arg(status);
}

/// The worker ended and nobody can tell how.
inline QString crashUnknown()
{
    return Forms::crashUnknown();
}

/// The worker's reply broke the channel's rules.
inline QString unreadableReply()
{
    return Forms::unreadableReply();
}

// Faults of the host, stored only once retries are exhausted.

/// The file to extract at @p path could not be opened.
inline QString unreadableFile(const QString &path)
{
    return Forms::unreadableFile().arg(path);
}

/// No private folder could be made for the attachment.
inline QString noTemporaryFolder()
{
    return Forms::noTemporaryFolder();
}

/// The attachment could not be written to its temporary file; @p problem says why.
inline QString temporaryWriteFailed(const QString &problem)
{
    return Forms::temporaryWriteFailed().arg(problem);
}

/// The worker could not be started; @p problem says why.
inline QString cannotStart(const QString &problem)
{
    return Forms::cannotStart().arg(problem);
}

/// The worker could not confine itself.
inline QString unconfined()
{
    return Forms::unconfined();
}
/// Where a notice stands in a stored text.
enum class Placement {
    Whole, ///< the whole text: the attachment gave none
    LastLine, ///< the last line (blanks and line feeds may follow), alone or after what was extracted
};

/// One kind of notice, as operators count and retry them.
struct Kind {
    /// Its name on the command line and in reports ("time-limit").
    const char *name;
    /// Its texts, as Forms writes them.
    QStringList forms;
    Placement placement;
};

/// Every kind of notice the service stores, in the order reports list them.
inline QList<Kind> kinds()
{
    return {
        // A job that ends keeps what it had handed over: these follow it, or stand alone.
        {"time-limit", {Forms::timeLimit()}, Placement::LastLine},
        {"memory-limit", {Forms::memoryLimit()}, Placement::LastLine},
        {"crash", {Forms::crashBySignal(), Forms::crashWithStatus(), Forms::crashUnknown(), Forms::unreadableReply()},
         Placement::LastLine},
        {"no-extractor", {Forms::noExtractor()}, Placement::Whole},
        {"too-large", {Forms::tooLarge()}, Placement::Whole},
        {"refused", {Forms::refusedByDatabase()}, Placement::Whole},
        {"host-fault", {Forms::unreadableFile(), Forms::noTemporaryFolder(), Forms::temporaryWriteFailed(), Forms::cannotStart()},
         Placement::Whole},
        {"encrypted", {Forms::encrypted()}, Placement::LastLine},
        {"pdf-password", {Forms::pdfPassword()}, Placement::LastLine},
        {"depth-limit", {Forms::depthLimit()}, Placement::LastLine},
        {"members-limit", {Forms::membersLimit()}, Placement::LastLine},
        {"expanded-limit", {Forms::expandedLimit()}, Placement::LastLine},
        {"ratio-limit", {Forms::ratioLimit()}, Placement::LastLine},
        {"format-limit",
         {Forms::overridesLimit(), Forms::propertiesLimit(), Forms::pixelsLimit(), Forms::structureLoop(), Forms::operationsLimit(),
          Forms::objectsLimit()},
         Placement::LastLine},
        {"truncated", {Forms::truncated()}, Placement::LastLine},
    };
}

/**
 * @p form as a regular expression of PostgreSQL (an ARE, for its ~
 * operator and substring()), unanchored: each %1, %2... matches any value
 * on one line, every other character only itself. With @p captureFirst the
 * first value is the expression's only capture; there is none otherwise.
 */
inline QString expression(const QString &form, bool captureFirst = false)
{
    QString result;
    bool captured = false;
    for (qsizetype i = 0; i < form.size(); ++i) {
        const QChar c = form.at(i);
        if (c == QLatin1Char('%') && i + 1 < form.size() && form.at(i + 1).isDigit()) {
            while (i + 1 < form.size() && form.at(i + 1).isDigit()) {
                ++i;
            }
            const bool capture = captureFirst && !captured;
            captured = captured || capture;
            result += capture ? QStringLiteral("([^\\n]*)") : QStringLiteral("[^\\n]*");
        } else if (c.unicode() < 128 && !c.isLetterOrNumber() && c != QLatin1Char(' ')) {
            // A backslash before a character that is no letter or digit makes it literal.
            result += QLatin1Char('\\') + c;
        } else {
            result += c;
        }
    }
    return result;
}
} // namespace StoredNotices
