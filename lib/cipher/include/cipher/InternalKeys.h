// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

/**
 * The stored database password and its encrypted form.
 *
 * A prefixed password is one letter and the encoded password:
 *   "C" + the clear password,
 *   "B" + the password in base64 (UTF-8 bytes),
 *   "E" + the output of encrypt().
 *
 * encrypt() is authenticated encryption (libsodium secretbox, a fresh random
 * nonce each call) under a 32-byte key kept in a key file. The key file is
 * $QUORLEX_KEY_FILE, or $XDG_CONFIG_HOME/quorlex/quorlex.key (with
 * XDG_CONFIG_HOME defaulting to ~/.config). encrypt() creates a missing key
 * file with a fresh random key, mode 0600. Without the key that made it, an
 * "E" text cannot be decrypted: it must be made again from the clear password.
 *
 * The key file holds exactly the 32 raw key bytes, nothing else. It is
 * created complete or not at all (its missing folders with mode 0700), and an
 * existing key file is never replaced: one of another size is an error.
 * The "E" text is base64 (with padding) of the 24-byte nonce followed by the
 * secretbox output. Decryption reads the key file but never creates it.
 */
class InternalKeys : public QObject
{
    Q_OBJECT

public:
    explicit InternalKeys(QObject *parent = nullptr);
    ~InternalKeys() override;

    /**
     * Encrypts @p clear into @p encrypted (without the "E"). Returns true;
     * throws Exception when the key file can neither be read nor created.
     */
    bool encrypt(const QString &clear, QString &encrypted);

    /**
     * The clear password of a prefixed password. Throws Exception on an
     * unknown prefix, malformed base64, a missing key file, a wrong key or a
     * tampered text: it never returns a wrong password, and its messages
     * never hold the password or the key.
     */
    static QString decryptPrefixedPassword(const QString &prefixed);

    /// The key file in use, from the environment.
    static QString keyFilePath();
};
