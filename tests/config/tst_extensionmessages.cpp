// SPDX-License-Identifier: GPL-3.0-or-later
// The console texts beyond the two bundles: each in English and French,
// reached through message() in the language of the loaded bundle, and none
// of them in a bundle, which hold their catalogue alone.

#include "ExtensionMessages.h"
#include "Messages.h"

#include <kwt/Translator.h>

#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace
{
struct Expected {
    const char *key;
    const char *english;
    const char *french;
};

// Texts the console shows, byte for byte.
const Expected expected[] = {
    {"ClientCertNeedsKey", "The key [%1] needs the key [%2] as well", "La clé [%1] demande aussi la clé [%2]"},
    {"DbAllowClearPassword", "Password in clear to a server not verified", "Mot de passe en clair vers un serveur non vérifié"},
    {"DbSslCert", "Database client certificate", "Certificat client pour la base"},
    {"DbSslKey", "Database client certificate key", "Clé du certificat client pour la base"},
    {"DbSslMode", "Database TLS mode (sslmode)", "Mode TLS de la connexion à la base (sslmode)"},
    {"DbSslRootCert", "Database server root certificates", "Certificats racines du serveur de base"},
    {"ExtractorUnusable", "The extraction worker cannot be used: the %1 remaining attachments are left for a later pass", "L'extracteur est inutilisable : les %1 pièces jointes restantes attendront un prochain passage"},
    {"HostFaultLeftForLater", "%1 (a fault of this machine, %2 in a row: left for a later pass; stored at %3)", "%1 (défaillance de cette machine, %2 d'affilée : laissée pour un prochain passage ; enregistrée à %3)"},
    {"LandlockMissing", "The extraction worker confines itself without Landlock (not offered by this kernel or its container): its plugins may read and change every file this account can, the configuration and key file included; only the system-call filter holds them", "L'extracteur se confine sans Landlock (absent de ce noyau ou de son conteneur) : ses greffons peuvent lire et modifier tout fichier accessible à ce compte, configuration et fichier de clé compris ; seul le filtre d'appels système les retient"},
    {"LandlockNoIoctl", "no rule on device ioctl", "aucune règle sur les ioctl de périphériques"},
    {"LandlockNoNetwork", "no TCP rules (the system-call filter refuses every socket all the same)", "aucune règle TCP (le filtre d'appels système refuse de toute façon toute socket)"},
    {"LandlockNoRefer", "no rule on moving files between folders", "aucune règle sur le déplacement de fichiers entre dossiers"},
    {"LandlockNoScope", "no scoping of signals and abstract sockets (the system-call filter lets a job signal only itself)", "aucun cloisonnement des signaux et des sockets abstraites (le filtre d'appels système ne laisse une tâche signaler qu'elle-même)"},
    {"LandlockNoTruncate", "no rule on truncating files", "aucune règle sur la troncature de fichiers"},
    {"LandlockPartial", "The extraction worker confines itself with Landlock version %1, older than the %2 it can use: %3", "L'extracteur se confine avec Landlock version %1, plus ancienne que la %2 qu'il sait utiliser : %3"},
    {"PassStatus", "pass %1: %2 of %3 attachments", "passage %1 : %2 sur %3 pièces jointes"},
    {"RootCertNeedsVerify", "The key [dbSslRootCert] is used only with [dbSslMode] verify-ca or verify-full, not [%1]", "La clé [dbSslRootCert] ne sert qu'avec [dbSslMode] verify-ca ou verify-full, pas [%1]"},
    {"TextNotStorable", "The database refused the text of BLOB %1 (SQLSTATE %2): the characters it cannot hold are stored as \"?\"", "La base a refusé le texte du BLOB %1 (SQLSTATE %2) : les caractères qu'elle ne peut pas contenir sont enregistrés comme « ? »"},
    {"TextNotStored", "The database refused the text of BLOB %1 (SQLSTATE %2); stored instead: %3", "La base a refusé le texte du BLOB %1 (SQLSTATE %2) ; enregistré à la place : %3"},
    {"TlsKeyNotRead", "The configuration key [%1] is not read: the connection does without it (nearest key read: [%2])", "La clé de configuration [%1] n'est pas lue : la connexion s'en passe (clé lue la plus proche : [%2])"},
};

QSet<QString> placeholders(const QString &text)
{
    QSet<QString> found;
    const QRegularExpression placeholder(QStringLiteral("%[0-9]"));
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        found.insert(it.next().captured());
    }
    return found;
}
} // namespace

class TestExtensionMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        for (const QString &code : {QStringLiteral("en_US"), QStringLiteral("fr_FR")}) {
            for (const Expected &row : expected) {
                QTest::addRow("%s %s", qPrintable(code), row.key)
                    << code << QString::fromLatin1(row.key)
                    << QString::fromUtf8(code == QLatin1String("fr_FR") ? row.french : row.english);
            }
        }
    }

    // Through message(), as the program looks them up, with the bundle of
    // that language loaded; the bundle itself knows none of them.
    void texts()
    {
        QFETCH(QString, code);
        QFETCH(QString, key);
        QFETCH(QString, text);
        const auto bundle = LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), QStringLiteral("quorlex"), code);
        QVERIFY(!bundle->contains(key));
        Translator::getInstance()->insertBundle(bundle);
        QCOMPARE(message(key), text);
    }

    // A bundle's key still comes from the bundle.
    void bundleKeysStayTheBundles()
    {
        for (const QString &code : {QStringLiteral("en_US"), QStringLiteral("fr_FR")}) {
            const auto bundle = LangBundle::load(QStringLiteral(QUORLEX_LANG_DIR), QStringLiteral("quorlex"), code);
            Translator::getInstance()->insertBundle(bundle);
            for (const QString &key : bundle->keys()) {
                QVERIFY2(ExtensionMessages::text(key, code).isNull(), qPrintable(key));
                QCOMPARE(message(key), bundle->text(key));
            }
        }
    }

    // One row per key, in key order, with the same placeholders in both
    // languages and no text that could break a console line.
    void table()
    {
        QString previous;
        for (const ExtensionMessages::Text &text : ExtensionMessages::all()) {
            const QString key = QString::fromLatin1(text.key);
            QVERIFY2(previous < key, qPrintable(key));
            previous = key;
            const QString english = QString::fromUtf8(text.english);
            const QString french = QString::fromUtf8(text.french);
            QVERIFY2(!english.isEmpty() && !french.isEmpty(), qPrintable(key));
            QCOMPARE(placeholders(french), placeholders(english));
            QVERIFY2(!english.contains(QLatin1Char('\n')) && !french.contains(QLatin1Char('\n')), qPrintable(key));
        }
    }
};

QTEST_GUILESS_MAIN(TestExtensionMessages)
#include "tst_extensionmessages.moc"
