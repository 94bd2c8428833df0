// SPDX-License-Identifier: GPL-3.0-or-later
// The two shipped language bundles hold exactly the message catalogue: the
// same keys in the same order, and each text byte for byte.

#include <kwt/Translator.h>

#include <QFile>
#include <QTest>

#include <iterator>

namespace
{
// Keeps the expected messages in one table and compares what LangBundle::load reads with it. The
// table feeds both tests: testTexts looks up each key in each language, while testFiles rebuilds a
// bundle's full bytes and compares them with the file. Keys are plain ASCII, but the texts are
// UTF-8 bytes and go through textOf to become a QString. A change to a message has to be made here
// and in the bundle together, and moving an entry counts as a change too, because testFiles
// compares the order.
struct Message {
    const char *key;
    const char *english;
    const char *french;
};

// The catalogue, in its order: its 36 keys, nothing more.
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
    {"ForceAll", "Force text extraction from all attachments", "Force l'extraction de texte de toutes les pièces jointes"},
    {"Help", "Display help for command-line options", "Affichage de l'aide sur les options de la ligne de commande"},
    {"IllegalIntegerParameter", "Invalid value for parameter [%1=%2]; required condition: %3", "Valeur du paramètre [%1=%2] invalide, condition imposée : %3"},
    {"IllegalPasswordFormat", "Invalid password format", "Format du mot de passe invalide"},
    {"JsonParsingError", "Error parsing JSON file [%1]: %2 at offset %3", "Erreur lors de l'analyse du fichier JSON [%1] : %2 à l'offset %3"},
    {"No", "No", "Non"},
    {"NoAttachRecorded", "No data recorded in BLOB %1", "Il n'y a aucune donnée enregistrée dans le BLOB %1"},
    {"NoConfigFile", "No configuration file defined", "Il n'y a pas eu de fichier de configuration défini"},
    {"NoSqlRow", "No attachment to analyze", "Il n'y a pas de pièce jointe à analyser"},
    {"NumOfAttachs", "Number of attachments to process: %1", "Nombre de pièces jointes à traiter : %1"},
    {"OneShot", "Single-run mode (no loop)", "Lecture unique (pas de boucle)"},
    {"PgConnectionAllowed", "Database connection established", "Obtention d'une connexion base de données"},
    {"Shutdown", "Stopping the attachment text extractor", "Arrêt de l'extracteur de texte des pièces jointes"},
    {"TimeToWait", "Wait time at the end of a loop iteration", "Délai d'attente à la fin de l'exécution d'un boucle"},
    {"ToLongFailure", "Failed to convert shared_ptr<Value> [%1] to a long integer", "Echec de la conversion de la valeur shared_ptr<Value> [%1] en un entier long"},
    {"UndefinedSqlConnection", "Undefined SQL connection", "Connexion SQL indéfinie"},
    {"UndefinedJsonProperty", "Undefined JSON property [%1]", "Propriété JSON [%1] non définie"},
    {"UndefinedSqlConverter", "Undefined SQL type converter defined", "Convertisseur de types SQL non défini"},
    {"UndefinedTextExtractor", "Undefined text extractor", "Extracteur de texte non défini"},
    {"Version", "Display version information", "Affichage des informations de version"},
    {"Yes", "Yes", "Oui"},
};

// The macro comes from the build and must expand to a string literal, since QStringLiteral accepts
// nothing else.
const QString diskDir = QStringLiteral(QUORLEX_LANG_DIR);
// The leading colon makes Qt look in the resources compiled into the program, so QFile reads them
// just as it reads a disk folder.
const QString resourceDir = QStringLiteral(":resources/lang");
const QString module = QStringLiteral("quorlex");

// Gives the French text for exactly fr_FR and the English one for any other code, so a third
// language would need its own field and branch here. fromUtf8 matters for the accents: "é" is two
// bytes in the table but one character in the result.
QString textOf(const Message &message, const QString &code)
{
    return QString::fromUtf8(code == QLatin1String("fr_FR") ? message.french : message.english);
}
} // namespace

class TestCatalogue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Makes one row per language and key, 2 times 36 or 72 in all, so that a wrong text fails
    // under its own name, such as "fr_FR Help", and the other rows still run.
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

    // Reads the disk folder only; the compiled-in copy is covered by testFiles.
    void testTexts()
    {
        QFETCH(QString, code);
        QFETCH(QString, key);
        QFETCH(QString, text);
        const auto bundle = LangBundle::load(diskDir, module, code);
        // Checked first, so that a missing key is reported as missing and not as a text that
        // differs.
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
        // arg fills in this header only. The texts are appended below as bytes, so their own %1
        // and %2 stay as they are.
        QByteArray expectedFile = QStringLiteral("module=quorlex;lang=%1\n").arg(code).toUtf8();
        for (const Message &message : catalogue) {
            expectedKeys.append(QString::fromLatin1(message.key));
            // For Help in en_US this adds "Help=Display help for command-line options" and a line
            // feed. The QByteArray around the key is needed: a plain char pointer plus '=' would
            // move the pointer instead of joining text.
            expectedFile += QByteArray(message.key) + '=' + textOf(message, code).toUtf8() + '\n';
        }
        // Compared before the bytes, because a missing or moved key is easier to find in a list of
        // keys than in a whole file.
        QCOMPARE(bundle->keys(), expectedKeys);

        // arg applies to the literal alone, so a percent sign in the folder's path is left as it
        // is.
        QFile file(directory + QStringLiteral("/quorlex_%1.lang").arg(code));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        // The file is opened without the Text flag, so line ends are not translated and a CR LF
        // would show as a difference.
        QCOMPARE(file.readAll(), expectedFile);
    }
};

QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
