// SPDX-License-Identifier: GPL-3.0-or-later
// The two shipped language bundles hold exactly the message catalogue: the
// same keys in the same order, and each text byte for byte.

#include <kwt/Translator.h>

#include <QFile>
#include <QTest>

#include <iterator>

namespace
{
struct Message {
    const char *key;
    const char *english;
    const char *french;
};

// The catalogue, in its order.
const Message catalogue[] = {
    {"AttachmentScanned", "Extracting attachment: %1", "Pièce jointe en cours d'extraction : %1"},
    {"AttachScanningFailure", "Failed to extract from file [%1]: %2", "Echec d'extraction depusi le fichier [%1] : %2"},
    {"BadJsonFormat", "The configuration JSON stream does not follow the expected format", "Le flux JSON de configuration n'a pas le format attendu"},
    {"BannerTitle", "quorlex v%1: extracting text and metadata from attachments.", "quorlex v%1 : extraction du texte et des métadonnées des pièces jointes."},
    {"CannotReadFile", "Cannot read file [%1]", "Le fichier [%1] ne peut pas être lu"},
    {"CommandLineArgsError", "[%1] Argument expected: %2 provided", "[%1] Un argument est attendu : %2 fourni"},
    {"ConfigFileLoadingFailure", "[%1] Failed to load configuration: %2", "[%1] Echec du chargement de la configuration : %2"},
    {"ConfigFileName", "Configuration file name", "Nom du fichier de configuration"},
    {"ConfParameter", "configuration_file", "fichier_de_configuration"},
    {"ConnectionClosed", "[%1] Database connection closed", "[%1] Connexion à la base de données close"},
    {"DbPassword", "Database account password", "Mot de passe du compte de base de données"},
    {"DbServer", "Database server connection point", "Point de connexion au serveur de données"},
    {"DbSchema", "Database schema name", "Nom du schéma en base de données"},
    {"DbUser", "Database account", "Compte de base de données"},
    {"ErrorEncountered", "Error encountered: %1", "Erreur rencontrée : %1"},
    {"ExtractorUnusable", "The extraction worker cannot be used: the %1 remaining attachments are left for a later pass", "L'extracteur est inutilisable : les %1 pièces jointes restantes attendront un prochain passage"},
    {"ForceAll", "Force text extraction from all attachments", "Force l'extraction de texte de toutes les pièces jointes"},
    {"Help", "Display help for command-line options", "Affichage de l'aide sur les options de la ligne de commande"},
    {"HostFaultLeftForLater", "%1 (a fault of this machine, %2 in a row: left for a later pass; stored at %3)", "%1 (défaillance de cette machine, %2 d'affilée : laissée pour un prochain passage ; enregistrée à %3)"},
    {"IllegalIntegerParameter", "Invalid value for parameter [%1=%2]; required condition: %3", "Valeur du paramètre [%1=%2] invalide, condition imposée : %3"},
    {"IllegalPasswordFormat", "Invalid password format", "Format du mot de passe invalide"},
    {"JsonParsingError", "Error parsing JSON file [%1]: %2 at offset %3", "Erreur lors de l'analyse du fichier JSON [%1] : %2 à l'offset %3"},
    {"LandlockMissing", "The extraction worker confines itself without Landlock (not offered by this kernel or its container): its plugins may read and change every file this account can, the configuration and key file included; only the system-call filter holds them", "L'extracteur se confine sans Landlock (absent de ce noyau ou de son conteneur) : ses greffons peuvent lire et modifier tout fichier accessible à ce compte, configuration et fichier de clé compris ; seul le filtre d'appels système les retient"},
    {"LandlockNoIoctl", "no rule on device ioctl", "aucune règle sur les ioctl de périphériques"},
    {"LandlockNoNetwork", "no TCP rules (the system-call filter refuses every socket all the same)", "aucune règle TCP (le filtre d'appels système refuse de toute façon toute socket)"},
    {"LandlockNoRefer", "no rule on moving files between folders", "aucune règle sur le déplacement de fichiers entre dossiers"},
    {"LandlockNoScope", "no scoping of signals and abstract sockets (the system-call filter lets a job signal only itself)", "aucun cloisonnement des signaux et des sockets abstraites (le filtre d'appels système ne laisse une tâche signaler qu'elle-même)"},
    {"LandlockNoTruncate", "no rule on truncating files", "aucune règle sur la troncature de fichiers"},
    {"LandlockPartial", "The extraction worker confines itself with Landlock version %1, older than the %2 it can use: %3", "L'extracteur se confine avec Landlock version %1, plus ancienne que la %2 qu'il sait utiliser : %3"},
    {"No", "No", "Non"},
    {"NoAttachRecorded", "No data recorded in BLOB %1", "Il n'y a aucune donnée enregistrée dans le BLOB %1"},
    {"NoConfigFile", "No configuration file defined", "Il n'y a pas eu de fichier de configuration défini"},
    {"NoSqlRow", "No attachment to analyze", "Il n'y a pas de pièce jointe à analyser"},
    {"NumOfAttachs", "Number of attachments to process: %1", "Nombre de pièces jointes à traiter : %1"},
    {"OneShot", "Single-run mode (no loop)", "Lecture unique (pas de boucle)"},
    {"PgConnectionAllowed", "Database connection established", "Obtention d'une connexion base de données"},
    {"Shutdown", "Stopping the attachment text extractor", "Arrêt de l'extracteur de texte des pièces jointes"},
    {"TimeToWait", "Wait time at the end of a loop iteration", "Délai d'attente à la fin de l'exécution d'un boucle"},
    {"TextNotStorable", "The database refused the text of BLOB %1 (SQLSTATE %2): the characters it cannot hold are stored as \"?\"", "La base a refusé le texte du BLOB %1 (SQLSTATE %2) : les caractères qu'elle ne peut pas contenir sont enregistrés comme « ? »"},
    {"TextNotStored", "The database refused the text of BLOB %1 (SQLSTATE %2); stored instead: %3", "La base a refusé le texte du BLOB %1 (SQLSTATE %2) ; enregistré à la place : %3"},
    {"ToLongFailure", "Failed to convert shared_ptr<Value> [%1] to a long integer", "Echec de la conversion de la valeur shared_ptr<Value> [%1] en un entier long"},
    {"UndefinedSqlConnection", "Undefined SQL connection", "Connexion SQL indéfinie"},
    {"UndefinedJsonProperty", "Undefined JSON property [%1]", "Propriété JSON [%1] non définie"},
    {"UndefinedSqlConverter", "Undefined SQL type converter defined", "Convertisseur de types SQL non défini"},
    {"UndefinedTextExtractor", "Undefined text extractor", "Extracteur de texte non défini"},
    {"Version", "Display version information", "Affichage des informations de version"},
    {"Yes", "Yes", "Oui"},
};

const QString diskDir = QStringLiteral(QUORLEX_LANG_DIR);
const QString resourceDir = QStringLiteral(":resources/lang");
const QString module = QStringLiteral("quorlex");

QString textOf(const Message &message, const QString &code)
{
    return QString::fromUtf8(code == QLatin1String("fr_FR") ? message.french : message.english);
}
} // namespace

class TestCatalogue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testTexts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        for (const QString &code : {QStringLiteral("en_US"), QStringLiteral("fr_FR")}) {
            for (const Message &message : catalogue) {
                QTest::addRow("%s %s", qPrintable(code), message.key)
                    << code << QString::fromLatin1(message.key) << textOf(message, code);
            }
        }
    }

    void testTexts()
    {
        QFETCH(QString, code);
        QFETCH(QString, key);
        QFETCH(QString, text);
        const auto bundle = LangBundle::load(diskDir, module, code);
        QVERIFY(bundle->contains(key));
        QCOMPARE(bundle->text(key), text);
    }

    void testFiles_data()
    {
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("code");
        QTest::addRow("en_US on disk") << diskDir << QStringLiteral("en_US");
        QTest::addRow("fr_FR on disk") << diskDir << QStringLiteral("fr_FR");
        QTest::addRow("en_US compiled in") << resourceDir << QStringLiteral("en_US");
        QTest::addRow("fr_FR compiled in") << resourceDir << QStringLiteral("fr_FR");
    }

    // Same keys in the catalogue's order, nothing more, and the whole file is
    // exactly header plus catalogue lines: no stray bytes anywhere.
    void testFiles()
    {
        QFETCH(QString, directory);
        QFETCH(QString, code);

        const auto bundle = LangBundle::load(directory, module, code);
        QList<QString> expectedKeys;
        QByteArray expectedFile = QStringLiteral("module=quorlex;lang=%1\n").arg(code).toUtf8();
        for (const Message &message : catalogue) {
            expectedKeys.append(QString::fromLatin1(message.key));
            expectedFile += QByteArray(message.key) + '=' + textOf(message, code).toUtf8() + '\n';
        }
        QCOMPARE(bundle->keys(), expectedKeys);

        QFile file(directory + QStringLiteral("/quorlex_%1.lang").arg(code));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        QCOMPARE(file.readAll(), expectedFile);
    }
};

QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
