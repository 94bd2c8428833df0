// SPDX-License-Identifier: GPL-3.0-or-later
#include "ExtensionMessages.h"

#include <algorithm>
#include <iterator>

namespace
{
// Kept in the order of their keys: new rows go where their key sorts.
const ExtensionMessages::Text texts[] = {
    {"ClientCertNeedsKey",
     "The key [%1] needs the key [%2] as well",
     "La clé [%1] demande aussi la clé [%2]"},
    {"DbAllowClearPassword",
     "Password in clear to a server not verified",
     "Mot de passe en clair vers un serveur non vérifié"},
    {"DbSslCert",
     "Database client certificate",
     "Certificat client pour la base"},
    {"DbSslKey",
     "Database client certificate key",
     "Clé du certificat client pour la base"},
    {"DbSslMode",
     "Database TLS mode (sslmode)",
     "Mode TLS de la connexion à la base (sslmode)"},
    {"DbSslRootCert",
     "Database server root certificates",
     "Certificats racines du serveur de base"},
    {"ExtractorUnusable",
     "The extraction worker cannot be used: the %1 remaining attachments are left for a later pass",
     "L'extracteur est inutilisable : les %1 pièces jointes restantes attendront un prochain passage"},
    {"HostFaultLeftForLater",
     "%1 (a fault of this machine, %2 in a row: left for a later pass; stored at %3)",
     "%1 (défaillance de cette machine, %2 d'affilée : laissée pour un prochain passage ; enregistrée à %3)"},
    {"JobFolderLeft",
     "The temporary folder of an extraction could not be removed in full: %1 (later ones are not reported)",
     "Le dossier temporaire d'une extraction n'a pas pu être supprimé en entier : %1 (les suivants ne sont pas signalés)"},
    {"JobTotalsCgroup",
     "Each extraction worker and its jobs have a cgroup of their own under %1: their tasks and memory are bounded as a whole",
     "Chaque extracteur et ses tâches ont leur propre cgroup sous %1 : leurs processus et leur mémoire sont bornés en tout"},
    {"JobTotalsLimits",
     "No cgroup is delegated to quorlex: each extraction job is bounded by process limits only (tasks of its account, size of each file it writes), not as a whole",
     "Aucun cgroup n'est délégué à quorlex : chaque tâche d'extraction n'est bornée que par des limites de processus (processus de son compte, taille de chaque fichier écrit), pas en tout"},
    {"LandlockMissing",
     "The extraction worker confines itself without Landlock (not offered by this kernel or its container): its plugins may read and change every file this account can, the configuration and key file included; only the system-call filter holds them",
     "L'extracteur se confine sans Landlock (absent de ce noyau ou de son conteneur) : ses greffons peuvent lire et modifier tout fichier accessible à ce compte, configuration et fichier de clé compris ; seul le filtre d'appels système les retient"},
    {"LandlockNoIoctl",
     "no rule on device ioctl",
     "aucune règle sur les ioctl de périphériques"},
    {"LandlockNoNetwork",
     "no TCP rules (the system-call filter refuses every socket all the same)",
     "aucune règle TCP (le filtre d'appels système refuse de toute façon toute socket)"},
    {"LandlockNoRefer",
     "no rule on moving files between folders",
     "aucune règle sur le déplacement de fichiers entre dossiers"},
    {"LandlockNoScope",
     "no scoping of signals and abstract sockets (the system-call filter lets a job signal only itself)",
     "aucun cloisonnement des signaux et des sockets abstraites (le filtre d'appels système ne laisse une tâche signaler qu'elle-même)"},
    {"LandlockNoTruncate",
     "no rule on truncating files",
     "aucune règle sur la troncature de fichiers"},
    {"LandlockPartial",
     "The extraction worker confines itself with Landlock version %1, older than the %2 it can use: %3",
     "L'extracteur se confine avec Landlock version %1, plus ancienne que la %2 qu'il sait utiliser : %3"},
    {"PassStatus",
     "pass %1: %2 of %3 attachments",
     "passage %1 : %2 sur %3 pièces jointes"},
    {"ReadOnlyServer",
     "The database server accepts no writes (a standby, or read-only by default): the pass ends, its attachments wait for a server that does",
     "Le serveur de base de données n'accepte aucune écriture (serveur en attente, ou en lecture seule par défaut) : le passage s'arrête, ses pièces jointes attendent un serveur qui les accepte"},
    {"RootCertNeedsVerify",
     "The key [dbSslRootCert] is used only with [dbSslMode] verify-ca or verify-full, not [%1]",
     "La clé [dbSslRootCert] ne sert qu'avec [dbSslMode] verify-ca ou verify-full, pas [%1]"},
    {"ServerAwaited",
     "The database connection was lost (%1): waiting up to %2 s for the server",
     "Connexion à la base perdue (%1) : attente du serveur pendant %2 s au plus"},
    {"ServerNotice",
     "Database server: %1",
     "Serveur de base de données : %1"},
    {"SessionsShared",
     "The database connection shares its server session with other clients (a pooler in transaction or statement mode): claims cannot hold, nothing is extracted; connect quorlex directly or through a pool with pool_mode = session",
     "La connexion à la base partage sa session serveur avec d'autres clients (un pooler en mode transaction ou instruction) : les réservations ne peuvent pas tenir, rien n'est extrait ; connectez quorlex directement ou par un pool en pool_mode = session"},
    {"TextNotStorable",
     "The database refused the text of BLOB %1 (SQLSTATE %2): the characters it cannot hold are stored as \"?\"",
     "La base a refusé le texte du BLOB %1 (SQLSTATE %2) : les caractères qu'elle ne peut pas contenir sont enregistrés comme « ? »"},
    {"TextNotStored",
     "The database refused the text of BLOB %1 (SQLSTATE %2); stored instead: %3",
     "La base a refusé le texte du BLOB %1 (SQLSTATE %2) ; enregistré à la place : %3"},
    {"TlsKeyNotRead",
     "The configuration key [%1] is not read: the connection does without it (nearest key read: [%2])",
     "La clé de configuration [%1] n'est pas lue : la connexion s'en passe (clé lue la plus proche : [%2])"},
};
} // namespace

// A view of the compiled-in table, not a copy: it stays valid for the whole run, and its length
// comes from the array itself, so a new row needs no count changed here. The rows come out as they
// are written. Nothing sorts them at run time, so the order the header promises rests on where
// each row is put.
std::span<const ExtensionMessages::Text> ExtensionMessages::all()
{
    return texts;
}

// Takes the first row whose key matches and picks one of its two texts. The placeholders come back
// unfilled: PassStatus with "fr_FR" gives "passage %1 : %2 sur %3 pièces jointes", and the caller
// puts the values in. Both languages of a row therefore need the same placeholder numbers with the
// same meaning, though their order in the sentence may differ.
QString ExtensionMessages::text(QStringView key, QStringView languageCode)
{
    // A plain scan from the first row, which does not rely on the order of the keys: a misplaced
    // row is still found. Of two rows with the same key, the later one would never be reached.
    const auto found = std::find_if(std::begin(texts), std::end(texts), [key](const Text &text) {
        // The whole key must match, case included. The table's key is read as Latin-1, one
        // character per byte, so keys have to stay plain ASCII: an accented letter stored as two
        // UTF-8 bytes would be compared as two characters and never match.
        return key == QLatin1StringView(text.key);
    });
    // Tested before the row is used, as the end iterator points past the last row. The result is a
    // null QString, so isNull() tells an unknown key from a text that is merely empty.
    if (found == std::end(texts)) {
        return {};
    }
    // Only the exact code "fr_FR" selects French: "fr", "fr_CA" and an empty code all give
    // English. The texts are decoded as UTF-8, since the accents and quotation marks in them take
    // several bytes each and would come out garbled as Latin-1. There is no fallback from one
    // language to the other: a row left without its French text would hold a null pointer there,
    // and give the same null QString as an unknown key.
    return QString::fromUtf8(languageCode == u"fr_FR" ? found->french : found->english);
}
