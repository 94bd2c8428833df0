// SPDX-License-Identifier: GPL-3.0-or-later
// Prefixed passwords, encryption round trips, refusal of anything altered or
// made under another key, and the life of the key file.

#include "Exception.h"
#include <cipher/InternalKeys.h>

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{
// Checks InternalKeys from the outside, using real key files in a temporary folder. Most tests
// encrypt with encrypt(), whose output has no prefix, put an "E" in front and pass it to
// decryptPrefixedPassword(), or hand it altered text through expectRefused(). The key in use is
// chosen by the environment variable QUORLEX_KEY_FILE, state shared by the whole process. init()
// points it back at the main key file before each test, so a test may move it freely but must make
// its sample text before doing so.
const QString secret = QStringLiteral("hunter2-Sécret");

// Uses a new InternalKeys on each call, so two calls can share a key through the key file but not
// through this object. The result carries no prefix letter.
QString encrypted(const QString &clear)
{
    InternalKeys keys;
    QString out;
    keys.encrypt(clear, out);
    return out;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a caller that needs real content has to
    // check the size.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as a failure too. The whole run ends here, because a test on a
    // half-written fixture would prove nothing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        qFatal("cannot write a fixture file");
    }
}

mode_t modeOf(const QString &path)
{
    struct stat info;
    // The mask drops the file type and keeps the permission and special bits: 0100600 for a
    // regular file becomes 0600. The failure value -1 has bits outside the mask, so it can't equal
    // a real mode.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : mode_t(-1);
}

// Flips one byte of the ciphertext (after base64 decoding) and encodes again.
QString flipped(const QString &text, qsizetype index)
{
    QByteArray raw = QByteArray::fromBase64(text.toLatin1());
    // Flipping the lowest bit always changes the byte, and the result is encoded as valid base64
    // again. A refusal therefore comes from the authentication check, not from decoding. The index
    // must lie inside the decoded bytes.
    raw[index] = char(raw.at(index) ^ 0x01);
    return QString::fromLatin1(raw.toBase64());
}
} // namespace

class TestInternalKeys : public QObject
{
    Q_OBJECT

private:
    // Holds every key file the tests create and is deleted with the test object.
    QTemporaryDir m_dir;
    QString m_keyFile;

    void useKeyFile(const QString &path)
    {
        // Changes the environment of the whole process, so it must not run while other threads may
        // be reading it.
        qputenv("QUORLEX_KEY_FILE", QFile::encodeName(path));
    }

    // Every failure must be an Exception whose message names the function and
    // never shows the password.
    void expectRefused(const QString &prefixed, const QString &reason = QString())
    {
        // A failed check returns from this helper only, and the calling test goes on. Exceptions
        // of types other than Exception are not caught here.
        try {
            const QString clear = InternalKeys::decryptPrefixedPassword(prefixed);
            // Reports only the length, which keeps a wrongly accepted password out of the test
            // log.
            QFAIL(qPrintable(QStringLiteral("accepted, giving a password of %1 characters").arg(clear.size())));
        } catch (Exception &e) {
            const QString detail = e.detail();
            // The text is the full signature, so changing the return type or parameter of
            // decryptPrefixedPassword() means changing it here.
            QVERIFY2(detail.startsWith(QStringLiteral("QString InternalKeys::decryptPrefixedPassword(const QString&) -> ")),
                     qPrintable(detail));
            QVERIFY2(!detail.contains(secret), "the message shows the password");
            if (!reason.isEmpty()) {
                QVERIFY2(detail.contains(reason), qPrintable(detail));
            }
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Only the path is set. The "main" folder and the key appear when a test first encrypts.
        m_keyFile = m_dir.filePath(QStringLiteral("main/quorlex.key"));
    }

    // Qt Test calls this before each test function and each data row. It is needed because several
    // tests leave QUORLEX_KEY_FILE pointing elsewhere, and testConfigHomeKeyFile() leaves it
    // unset.
    void init()
    {
        useKeyFile(m_keyFile);
    }

    void testRoundTrip_data()
    {
        QTest::addColumn<QString>("clear");
        QTest::addRow("ASCII") << QStringLiteral("s3cret!pw");
        QTest::addRow("UTF-8") << QString::fromUtf8("mötdepässe-日本語-🔑");
        QTest::addRow("empty") << QString();
        // 10003 characters; the different ending would reveal a cut or repeated tail.
        QTest::addRow("long") << QString(10000, QLatin1Char('x')) + QStringLiteral("end");
        QTest::addRow("blanks, quotes and separators") << QStringLiteral(" a'b\"c;d=e\\f\n ");
    }

    void testRoundTrip()
    {
        QFETCH(QString, clear);
        InternalKeys keys;
        QString out;
        QVERIFY(keys.encrypt(clear, out));
        QVERIFY(!out.isEmpty());
        // Every string contains the empty string, so this check would fail on the "empty" row.
        if (!clear.isEmpty()) {
            QVERIFY(!out.contains(clear));
        }
        QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + out), clear);
    }

    void testFreshNonce()
    {
        const QString first = encrypted(secret);
        const QString second = encrypted(secret);
        // The same password under the same key must give different texts, otherwise equal
        // passwords could be recognised. Both must still decrypt.
        QVERIFY(first != second);
        QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + first), secret);
        QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + second), secret);
    }

    void testPlainPrefixes_data()
    {
        QTest::addColumn<QString>("prefixed");
        QTest::addColumn<QString>("clear");
        QTest::addRow("C") << QStringLiteral("Cpass word") << QStringLiteral("pass word");
        QTest::addRow("C empty") << QStringLiteral("C") << QString();
        // Only the first letter is a prefix, so the E, B and C after it are part of the password.
        QTest::addRow("C keeps later letters") << QStringLiteral("CEBC") << QStringLiteral("EBC");
        QTest::addRow("B ASCII") << QStringLiteral("Bc2VjcmV0") << QStringLiteral("secret");
        QTest::addRow("B with padding") << QStringLiteral("Bc2VjcmV0MQ==") << QStringLiteral("secret1");
        // The base64 text decodes to the bytes C3 A9 74 C3 A9, which are "été" in UTF-8.
        QTest::addRow("B UTF-8") << QStringLiteral("Bw6l0w6k=") << QString::fromUtf8("été");
        QTest::addRow("B empty") << QStringLiteral("B") << QString();
    }

    void testPlainPrefixes()
    {
        QFETCH(QString, prefixed);
        QFETCH(QString, clear);
        QCOMPARE(InternalKeys::decryptPrefixedPassword(prefixed), clear);
    }

    void testRefused_data()
    {
        QTest::addColumn<QString>("prefixed");
        QTest::addColumn<QString>("reason");

        // Qt Test runs a data function before init(), so the key file has to be selected here.
        // Otherwise the sample could be encrypted under a key that testRefused() does not use.
        useKeyFile(m_keyFile);
        const QString good = encrypted(secret);
        const qsizetype rawSize = QByteArray::fromBase64(good.toLatin1()).size();

        // No text at all is refused, whereas a lone "C" or "B" is a valid empty password.
        QTest::addRow("empty text") << QString() << QStringLiteral("empty");
        QTest::addRow("unknown prefix") << QStringLiteral("Xsecret") << QStringLiteral("prefix");
        QTest::addRow("lowercase c") << QStringLiteral("csecret") << QStringLiteral("prefix");
        QTest::addRow("lowercase b") << QStringLiteral("bc2VjcmV0") << QStringLiteral("prefix");
        QTest::addRow("lowercase e") << QLatin1Char('e') + good << QStringLiteral("prefix");
        // Ten base64 characters where twelve with padding are needed. Qt's default decoding would
        // accept this and skip the stray characters of the next rows, so these rows demand strict
        // decoding.
        QTest::addRow("B missing padding") << QStringLiteral("Bc2VjcmV0MQ") << QStringLiteral("base64");
        QTest::addRow("B stray character") << QStringLiteral("Bc2Vj*mV0") << QStringLiteral("base64");
        QTest::addRow("B embedded blank") << QStringLiteral("Bc2Vj cmV0") << QStringLiteral("base64");
        QTest::addRow("B non-ASCII") << QString::fromUtf8("Bc2Vjé") << QStringLiteral("base64");
        // "/w==" is correct base64 for the single byte FF, which never occurs in UTF-8. The
        // refusal thus comes from the step after decoding.
        QTest::addRow("B not UTF-8") << QStringLiteral("B/w==") << QStringLiteral("UTF-8");
        QTest::addRow("E bad base64") << QStringLiteral("E!!!!") << QStringLiteral("base64");
        QTest::addRow("E empty") << QStringLiteral("E") << QStringLiteral("too short");
        // Valid base64 of zero bytes, so it passes the decoder and reaches the length check.
        QTest::addRow("E shorter than nonce and tag") << QStringLiteral("EAAAAAAAAAAAAAAAA") << QStringLiteral("too short");
        // The byte is cut from the decoded data, which is then encoded again. The base64 is sound
        // and the text long enough, so only authentication can notice the loss.
        QTest::addRow("E truncated by one byte")
            << QLatin1Char('E') + QString::fromLatin1(QByteArray::fromBase64(good.toLatin1()).chopped(1).toBase64())
            << QStringLiteral("does not match");
        QTest::addRow("E flipped nonce byte") << QLatin1Char('E') + flipped(good, 0) << QStringLiteral("does not match");
        // The three flip rows expect the nonce at the start, the tag around byte 30 and the
        // ciphertext at the end, so they depend on that layout.
        QTest::addRow("E flipped ciphertext byte")
            << QLatin1Char('E') + flipped(good, rawSize - 1) << QStringLiteral("does not match");
        QTest::addRow("E flipped tag byte") << QLatin1Char('E') + flipped(good, 30) << QStringLiteral("does not match");
        // The password contains "-" and "é", which are outside the standard base64 alphabet.
        QTest::addRow("E with C text") << QStringLiteral("E") + secret << QStringLiteral("base64");
    }

    void testRefused()
    {
        QFETCH(QString, prefixed);
        QFETCH(QString, reason);
        expectRefused(prefixed, reason);
    }

    void testWrongKeyFile()
    {
        // Made under the main key, before the switch to the second one.
        const QString text = encrypted(secret);
        useKeyFile(m_dir.filePath(QStringLiteral("other/quorlex.key")));
        const QString other = encrypted(secret); // creates the second key
        QVERIFY(readFile(m_keyFile) != readFile(InternalKeys::keyFilePath()));
        expectRefused(QLatin1Char('E') + text, QStringLiteral("does not match"));
        // Shows that the second key file works, so the refusal above was about the key and not the
        // file.
        QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + other), secret);
    }

    // Decrypting never invents a key: a fresh one could not open the text anyway.
    void testMissingKeyFileOnDecrypt()
    {
        const QString text = encrypted(secret);
        const QString absent = m_dir.filePath(QStringLiteral("absent/quorlex.key"));
        useKeyFile(absent);
        // The expected reason is the path itself: the message must tell the user which file is
        // missing.
        expectRefused(QLatin1Char('E') + text, absent);
        QVERIFY(!QFileInfo::exists(absent));
        // Even the parent folder must not be created by a failed decryption.
        QVERIFY(!QFileInfo::exists(QFileInfo(absent).path()));
    }

    void testKeyFileCreated()
    {
        // Neither folder level exists yet, so encrypting has to create both.
        const QString folder = m_dir.filePath(QStringLiteral("created/deeper"));
        const QString path = folder + QStringLiteral("/quorlex.key");
        useKeyFile(path);
        QVERIFY(!QFileInfo::exists(path));

        const QString text = encrypted(secret);
        QCOMPARE(QFileInfo(path).size(), qint64(32));
        QCOMPARE(modeOf(path), mode_t(0600));
        // Group and others must have no access to the folder: 0700 leaves 0 under this mask, while
        // 0755 would leave 055.
        QCOMPARE(modeOf(folder) & 0077, mode_t(0));
        // No temporary file is left beside the key.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("quorlex.key")});

        // The key is kept: later calls use it rather than making a new one.
        const QByteArray key = readFile(path);
        // The result is dropped; the call matters only for what it might do to the key file.
        encrypted(secret);
        QCOMPARE(readFile(path), key);
        QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + text), secret);
    }

    void testBadKeyFileKept_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("31 bytes") << QByteArray(31, 'k');
        QTest::addRow("33 bytes") << QByteArray(33, 'k');
        // 32 bytes become 44 base64 characters, and the newline makes 45. The key file holds raw
        // bytes, so its text form must be refused as well.
        QTest::addRow("base64 text of a key") << QByteArray(32, 'k').toBase64() + '\n';
    }

    // A key file that is not right is reported and left alone: overwriting it
    // would lose every password encrypted under it.
    void testBadKeyFileKept()
    {
        QFETCH(QByteArray, content);
        // Encrypted while the main key is still selected, so the text itself is good and only the
        // key file can cause the refusal.
        const QString text = encrypted(secret);
        const QString path = m_dir.filePath(QStringLiteral("bad.key"));
        writeFile(path, content);
        useKeyFile(path);

        InternalKeys keys;
        QString out;
        QVERIFY_THROWS_EXCEPTION(Exception, keys.encrypt(secret, out));
        QVERIFY(out.isEmpty());
        expectRefused(QLatin1Char('E') + text, QStringLiteral("bytes"));
        // Compared after both an encryption and a decryption attempt, since either could have
        // replaced the file.
        QCOMPARE(readFile(path), content);
    }

    void testUnsafeKeyFileRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addRow("symbolic link to a good key") << QStringLiteral("link") << QStringLiteral("symbolic link");
        // Opened without blocking, then refused: nobody writes into this FIFO.
        QTest::addRow("FIFO") << QStringLiteral("fifo") << QStringLiteral("not a regular file");
        // For the mode rows the kind is also the octal mode given to chmod.
        QTest::addRow("readable by the group") << QStringLiteral("0640") << QStringLiteral("(mode 0640)");
        QTest::addRow("readable by everyone") << QStringLiteral("0604") << QStringLiteral("(mode 0604)");
        QTest::addRow("another user's") << QStringLiteral("owner") << QStringLiteral("belongs to another user");
    }

    // A key that others can read, or that could be swapped under us, is no key.
    void testUnsafeKeyFileRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString text = encrypted(secret);
        const QByteArray good = readFile(m_keyFile);
        // readFile() returns nothing on failure, so this makes sure a real key is copied below.
        // With good key bytes, only the link, type, mode or owner is left to object to.
        QCOMPARE(good.size(), 32);

        const QString path = m_dir.filePath(QStringLiteral("unsafe.key"));
        const QByteArray native = QFile::encodeName(path);
        // All rows share this path, so it must be free again for the next one, also after a failed
        // check or a skip. unlink removes the link itself and leaves the main key alone.
        const auto remove = qScopeGuard([&] { ::unlink(native.constData()); });
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(m_keyFile, path));
        } else if (kind == QLatin1String("fifo")) {
            // Mode 0600 rules out the permissions as the reason for the refusal.
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else {
            writeFile(path, good);
            // A new file's mode depends on the umask. Fixing it at 0600 leaves the owner as the
            // only fault in the "owner" row.
            QCOMPARE(::chmod(native.constData(), 0600), 0);
            if (kind == QLatin1String("owner")) {
                if (::geteuid() != 0) {
                    // Skips this row only; the other rows need no special rights.
                    QSKIP("giving a file away takes root");
                }
                QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
            } else {
                // Read in base 8, so "0640" becomes the mode 0640 and not the decimal number 640.
                QCOMPARE(::chmod(native.constData(), mode_t(kind.toUInt(nullptr, 8))), 0);
            }
        }
        useKeyFile(path);
        // The link leads to the very key that made this text, so following it would decrypt
        // successfully and fail the test.
        expectRefused(QLatin1Char('E') + text, reason);
        InternalKeys keys;
        QString out;
        QVERIFY_THROWS_EXCEPTION(Exception, keys.encrypt(secret, out));
        QVERIFY(out.isEmpty());
    }

    void testKeyPathIsFolder()
    {
        const QString path = m_dir.filePath(QStringLiteral("folder.key"));
        QVERIFY(QDir().mkpath(path));
        useKeyFile(path);
        InternalKeys keys;
        QString out;
        QVERIFY_THROWS_EXCEPTION(Exception, keys.encrypt(secret, out));
        // The folder must survive; encrypting may not replace it with a key file.
        QVERIFY(QFileInfo(path).isDir());
    }

    // Several writers meeting a missing key file end up sharing one key.
    void testConcurrentCreation()
    {
        const QString path = m_dir.filePath(QStringLiteral("race/quorlex.key"));
        // Set before the threads start, as they all read the environment.
        useKeyFile(path);
        constexpr int writers = 8;
        // Sized in advance so that each thread writes its own element and no lock is needed.
        std::vector<QString> texts(writers);
        std::vector<std::thread> threads;
        for (int i = 0; i < writers; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&texts, i] { texts[i] = encrypted(secret); });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (const QString &text : texts) {
            // Decrypts with the key that ended up in the file. A writer that had used a key of its
            // own would have left a text that does not match.
            QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + text), secret);
        }
    }

    void testKeyFilePath_data()
    {
        QTest::addColumn<QByteArray>("keyFile");
        QTest::addColumn<QByteArray>("configHome");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        QTest::addRow("explicit key file wins")
            << QByteArray("/srv/keys/q.key") << QByteArray("/cfg") << QByteArray("/home/q") << QStringLiteral("/srv/keys/q.key");
        // Here the variable is set but empty, which must count the same as not set.
        QTest::addRow("empty key file variable falls back")
            << QByteArray() << QByteArray("/cfg") << QByteArray("/home/q") << QStringLiteral("/cfg/quorlex/quorlex.key");
        QTest::addRow("config home unset")
            << QByteArray() << QByteArray() << QByteArray("/home/q") << QStringLiteral("/home/q/.config/quorlex/quorlex.key");
        // The XDG base directory rules allow only absolute paths, so "cfg" is passed over in
        // favour of the home folder.
        QTest::addRow("relative config home ignored")
            << QByteArray() << QByteArray("cfg") << QByteArray("/home/q") << QStringLiteral("/home/q/.config/quorlex/quorlex.key");
    }

    void testKeyFilePath()
    {
        QFETCH(QByteArray, keyFile);
        QFETCH(QByteArray, configHome);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);

        const QByteArray savedHome = qgetenv("HOME");
        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        // qgetenv gives an empty array for both an unset and an empty variable, so this flag is
        // needed to restore the right one.
        const bool hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        // A guard, because a failing QCOMPARE returns early and later tests would inherit the
        // changed variables.
        auto restore = qScopeGuard([&] {
            qputenv("HOME", savedHome);
            if (hadConfig) {
                qputenv("XDG_CONFIG_HOME", savedConfig);
            } else {
                qunsetenv("XDG_CONFIG_HOME");
            }
        });
        qputenv("QUORLEX_KEY_FILE", keyFile);
        // An empty column stands for an unset variable in the rows above.
        if (configHome.isEmpty()) {
            qunsetenv("XDG_CONFIG_HOME");
        } else {
            qputenv("XDG_CONFIG_HOME", configHome);
        }
        qputenv("HOME", home);
        QCOMPARE(InternalKeys::keyFilePath(), expected);
    }

    // The fallback path is really used when no explicit key file is set.
    void testConfigHomeKeyFile()
    {
        const QString configHome = m_dir.filePath(QStringLiteral("xdg"));
        const bool hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        auto restore = qScopeGuard([&] {
            if (hadConfig) {
                qputenv("XDG_CONFIG_HOME", savedConfig);
            } else {
                qunsetenv("XDG_CONFIG_HOME");
            }
        });
        // Removed altogether, where testKeyFilePath() only sets it to empty. init() sets it again
        // for the next test.
        qunsetenv("QUORLEX_KEY_FILE");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        const QString text = encrypted(secret);
        // The file's presence here shows that encrypting follows the path keyFilePath() reports,
        // creating the missing folders on the way.
        QCOMPARE(QFileInfo(configHome + QStringLiteral("/quorlex/quorlex.key")).size(), qint64(32));
        QCOMPARE(InternalKeys::decryptPrefixedPassword(QLatin1Char('E') + text), secret);
    }
};

QTEST_GUILESS_MAIN(TestInternalKeys)
#include "tst_internalkeys.moc"
