// SPDX-License-Identifier: GPL-3.0-or-later
#include <cipher/InternalKeys.h>

#include <sysio/FdIo.h>

#include "Exception.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringDecoder>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Turns a clear password into authenticated, base64-encoded text and turns prefixed passwords back
// into clear text, with a key kept in a private file. Encryption reads the key, creates the file
// if it is missing, then reads it again, so the key it uses is the one on disk. Decryption goes
// from prefix to base64 to secretbox to UTF-8, and each prefix leaves that path where its form
// ends. Failures become an Exception through one helper, and scope guards wipe the key and
// password buffers on the way out, thrown or not.
constexpr size_t keySize = crypto_secretbox_KEYBYTES;
using Key = std::array<unsigned char, keySize>;

const QString encryptSignature = QStringLiteral("bool InternalKeys::encrypt(const QString&, QString&)");
const QString decryptSignature = QStringLiteral("QString InternalKeys::decryptPrefixedPassword(const QString&)");

// Callers put no return after it and rely on the throw to stop them, so it must not come back. The
// text reads as the signature, an arrow, then the reason.
[[noreturn]] void fail(const QString &signature, const QString &what)
{
    throw Exception(signature + QStringLiteral(" -> ") + what);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void initSodium(const QString &signature)
{
    // The static local runs sodium_init() once per process, even with several threads calling, and
    // keeps its status for later calls. sodium_init() gives 1 when the library was already
    // initialised, so only a negative value is a failure.
    static const int status = sodium_init();
    if (status < 0) {
        fail(signature, QStringLiteral("the cryptographic library could not be initialised"));
    }
}

enum class KeyRead { Ok, Missing };

// Reads the key file into key. A missing file is reported, not thrown, so
// that encrypt() can create it; anything else that is wrong throws, and an
// existing file is never replaced.
KeyRead readKey(const QString &signature, const QString &path, Key &key)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // Never through a symbolic link (it could lead anywhere), and never
    // waiting on a FIFO put in its place: the checks below refuse both.
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because building the message strings below may change errno.
        const int error = errno;
        if (error == ENOENT) {
            return KeyRead::Missing;
        }
        if (error == ELOOP) {
            fail(signature, QStringLiteral("the key file [%1] is a symbolic link; give the path of the file itself").arg(path));
        }
        fail(signature, QStringLiteral("cannot open the key file [%1]: %2").arg(path, systemError(error)));
    }
    auto closeFile = qScopeGuard([fd] { ::close(fd); });

    struct stat info;
    if (::fstat(fd, &info) != 0) {
        fail(signature, QStringLiteral("cannot examine the key file [%1]: %2").arg(path, systemError(errno)));
    }
    // Comes before the size test, since st_size means a content length only for a regular file.
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below.
    if (!S_ISREG(info.st_mode)) {
        fail(signature, QStringLiteral("the key file [%1] is not a regular file").arg(path));
    }
    if (info.st_size != static_cast<off_t>(keySize)) {
        fail(signature, QStringLiteral("the key file [%1] holds %2 bytes instead of %3; it was left as it is")
                            .arg(path)
                            .arg(static_cast<qint64>(info.st_size))
                            .arg(keySize));
    }
    // Whoever else can read the key can decrypt the password.
    if (info.st_uid != ::geteuid()) {
        fail(signature, QStringLiteral("the key file [%1] belongs to another user (uid %2); it must belong to uid %3")
                            .arg(path)
                            .arg(qint64(info.st_uid))
                            .arg(qint64(::geteuid())));
    }
    // Any group or other bit refuses the file: 0640 leaves 040 and fails, while 0600 and 0400
    // leave nothing and pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fail(signature, QStringLiteral("the key file [%1] is open to other users (mode %2); make it private: chmod 600")
                            .arg(path, QString::number(info.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0'))));
    }

    // Cleared so that an older error is not reported as the cause of a short read.
    errno = 0;
    if (!FdIo::readFully(fd, key.data(), keySize)) {
        // errno stays 0 when the file simply ended early.
        const int error = errno;
        // A failed read may have left part of the key in the buffer.
        sodium_memzero(key.data(), key.size());
        fail(signature, QStringLiteral("cannot read the key file [%1]: %2")
                            .arg(path, error ? systemError(error) : QStringLiteral("file shorter than expected")));
    }
    return KeyRead::Ok;
}

// Creates each missing folder of the path with mode 0700: the key's folder
// should not be listable by others.
void makeFolders(const QString &folder)
{
    // Made absolute and cleaned first, so that the loop meets no "." or ".." part and can rebuild
    // the path from the root.
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        // For /home/u/.config/quorlex this tries /home, /home/u and so on down. EEXIST is the
        // normal answer for the upper folders, whose modes stay as they are, and it also covers
        // another process making the same folder meanwhile.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            fail(encryptSignature,
                 QStringLiteral("cannot create the key folder [%1]: %2").arg(current, systemError(errno)));
        }
    }
}

// Writes a fresh key to a private temporary file beside the key file, then
// links it into place: link() never replaces an existing file, so a key is
// either complete or absent, and of two processes racing the first wins.
void createKey(const QString &path)
{
    const QFileInfo info(path);
    makeFolders(info.absolutePath());

    // In the key's own folder because a hard link cannot cross file systems. mkostemp() writes the
    // chosen name over the six X, so the array must be writable and holds the real name
    // afterwards.
    QByteArray tempName = QFile::encodeName(info.absolutePath() + QStringLiteral("/.quorlex-key-XXXXXX"));
    const int fd = ::mkostemp(tempName.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(encryptSignature,
             QStringLiteral("cannot create a key file in [%1]: %2").arg(info.absolutePath(), systemError(errno)));
    }
    auto cleanup = qScopeGuard([&] {
        ::close(fd);
        ::unlink(tempName.constData());
    });

    Key key;
    randombytes_buf(key.data(), key.size());
    // The order matters: the bytes are synced before the link below gives them their final name,
    // so that a crash cannot leave the key's name on an incomplete file. The first step that fails
    // skips the rest and leaves its errno.
    const bool written = ::fchmod(fd, 0600) == 0 && FdIo::writeFully(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    const int writeError = errno;
    sodium_memzero(key.data(), key.size());
    if (!written) {
        fail(encryptSignature, QStringLiteral("cannot write the key file [%1]: %2").arg(path, systemError(writeError)));
    }

    const QByteArray nativePath = QFile::encodeName(path);
    // EEXIST: another process was first, and its key is the one to use.
    if (::link(tempName.constData(), nativePath.constData()) != 0 && errno != EEXIST) {
        fail(encryptSignature, QStringLiteral("cannot create the key file [%1]: %2").arg(path, systemError(errno)));
    }
    // From here the temporary name is removed by hand, not at scope exit, so that the removal
    // comes before the folder sync and is covered by it.
    cleanup.dismiss();
    ::close(fd);
    ::unlink(tempName.constData());

    // The key's name reaches the disk too: a crash now must not lose the key
    // that a password has just been encrypted with.
    const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Also done when another process won the race, since its new name may not have reached the
    // disk yet.
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    const int syncError = errno;
    if (folder >= 0) {
        ::close(folder);
    }
    // A failure here throws but leaves the key file in place; the next encrypt() finds it and uses
    // it.
    if (!synced) {
        fail(encryptSignature,
             QStringLiteral("cannot sync the key folder [%1]: %2").arg(info.absolutePath(), systemError(syncError)));
    }
}
} // namespace

InternalKeys::InternalKeys(QObject *parent)
    : QObject(parent)
{
}

InternalKeys::~InternalKeys() = default;

// The output string is assigned only at the very end, so a throw leaves the caller's value
// untouched.
bool InternalKeys::encrypt(const QString &clear, QString &encrypted)
{
    initSodium(encryptSignature);

    const QString path = keyFilePath();
    Key key;
    auto wipeKey = qScopeGuard([&] { sodium_memzero(key.data(), key.size()); });
    if (readKey(encryptSignature, path, key) == KeyRead::Missing) {
        createKey(path);
        // Read back whichever key won, ours or a concurrent writer's.
        if (readKey(encryptSignature, path, key) == KeyRead::Missing) {
            fail(encryptSignature, QStringLiteral("the key file [%1] vanished right after its creation").arg(path));
        }
    }

    QByteArray message = clear.toUtf8();
    auto wipeMessage = qScopeGuard([&] { sodium_memzero(message.data(), message.size()); });

    // Laid out as nonce (24 bytes), authentication tag (16), then ciphertext as long as the
    // message. A 6-byte password gives 46 bytes, which become 64 base64 characters.
    QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(box.data());
    // Never reuse a nonce with the same key: secretbox loses its secrecy then. A fresh one also
    // makes the same password encrypt to a different text each time.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(message.constData()),
                          static_cast<unsigned long long>(message.size()), nonce, key.data());

    encrypted = QString::fromLatin1(box.toBase64());
    return true;
}

QString InternalKeys::decryptPrefixedPassword(const QString &prefixed)
{
    initSodium(decryptSignature);

    if (prefixed.isEmpty()) {
        fail(decryptSignature, QStringLiteral("empty password text: it must begin with C, B or E"));
    }
    const QChar prefix = prefixed.front();
    const QString body = prefixed.mid(1);
    // Returned as it stands, with no decoding; "C" alone is an empty password.
    if (prefix == QLatin1Char('C')) {
        return body;
    }
    if (prefix != QLatin1Char('B') && prefix != QLatin1Char('E')) {
        fail(decryptSignature, QStringLiteral("unknown password prefix: it must be C, B or E"));
    }

    // Strict base64: padding required, nothing but the alphabet accepted.
    QByteArray decoded;
    {
        // Checked on the UTF-16 text, before toLatin1() can replace a character it cannot
        // represent.
        bool ascii = true;
        for (const QChar c : body) {
            ascii = ascii && c.unicode() < 0x80;
        }
        const QByteArray text = ascii ? body.toLatin1() : QByteArray();
        // Three bytes for each four characters, plus a spare group: 64 characters get 51 bytes,
        // enough for the 46 they hold. An empty body still gets a buffer of 3.
        decoded.resize(text.size() / 4 * 3 + 3);
        size_t decodedSize = 0;
        // The first null means no character is skipped, not even a space or line end; the last
        // means that text left over after the base64 is an error.
        if (!ascii
            || sodium_base642bin(reinterpret_cast<unsigned char *>(decoded.data()), static_cast<size_t>(decoded.size()),
                                 text.constData(), static_cast<size_t>(text.size()), nullptr, &decodedSize, nullptr,
                                 sodium_base64_VARIANT_ORIGINAL)
                != 0) {
            fail(decryptSignature, QStringLiteral("the password after the prefix %1 is not valid base64").arg(prefix));
        }
        decoded.resize(static_cast<qsizetype>(decodedSize));
    }
    auto wipeDecoded = qScopeGuard([&] { sodium_memzero(decoded.data(), decoded.size()); });

    QByteArray opened;
    auto wipeOpened = qScopeGuard([&] { sodium_memzero(opened.data(), opened.size()); });
    // A view that owns nothing: the array it points to must stay alive and unchanged until the
    // decoding at the end, which is why both arrays are declared at this level.
    QByteArrayView clear = decoded;
    if (prefix == QLatin1Char('E')) {
        constexpr qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
        // Keeps the subtraction below from going negative. Exactly 40 bytes is allowed and stands
        // for an empty password.
        if (decoded.size() < overhead) {
            fail(decryptSignature, QStringLiteral("the encrypted password is too short to be genuine"));
        }
        const QString path = keyFilePath();
        Key key;
        auto wipeKey = qScopeGuard([&] { sodium_memzero(key.data(), key.size()); });
        if (readKey(decryptSignature, path, key) == KeyRead::Missing) {
            fail(decryptSignature, QStringLiteral("no key file [%1] to decrypt the password with").arg(path));
        }
        const auto *nonce = reinterpret_cast<const unsigned char *>(decoded.constData());
        opened.resize(decoded.size() - overhead);
        // The length passed covers tag and ciphertext but not the nonce: of 46 bytes, 22 go in and
        // 6 come out. The tag is verified first, so a wrong key or a changed byte gives an error,
        // not garbage.
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(opened.data()),
                                       nonce + crypto_secretbox_NONCEBYTES,
                                       static_cast<unsigned long long>(decoded.size() - crypto_secretbox_NONCEBYTES),
                                       nonce, key.data())
            != 0) {
            fail(decryptSignature,
                 QStringLiteral("the encrypted password does not match the key file [%1]: it was made with another key "
                                "or has been altered; encrypt the clear password again")
                     .arg(path));
        }
        clear = opened;
    }

    // Stateless makes a character cut off at the end an error, where the decoder would otherwise
    // keep it and wait for more bytes.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // The conversion happens on assignment to the QString, so hasError() means something only
    // after this line.
    const QString result = decoder.decode(clear);
    if (decoder.hasError()) {
        fail(decryptSignature, QStringLiteral("the decoded password is not valid UTF-8"));
    }
    return result;
}

QString InternalKeys::keyFilePath()
{
    // An empty variable counts as unset. A path given here is used as it is, so a relative one
    // depends on the working directory.
    const QString explicitPath = qEnvironmentVariable("QUORLEX_KEY_FILE");
    if (!explicitPath.isEmpty()) {
        return explicitPath;
    }
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome)) {
        configHome = QDir::homePath() + QStringLiteral("/.config");
    }
    return configHome + QStringLiteral("/quorlex/quorlex.key");
}
