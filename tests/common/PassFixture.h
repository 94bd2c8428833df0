// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MailStore.h"
#include "PgServer.h"

#include <cipher/InternalKeys.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <memory>

/**
 * What a test of whole passes of the real program starts from: a throwaway
 * PostgreSQL server with the mail store, a temporary folder holding the key
 * file (QUORLEX_KEY_FILE points at it) and a "tmp" folder for the runs, and
 * the role's password in its encrypted "E" form. A test class derives from
 * it beside QObject and calls startPassFixture() from initTestCase().
 */
class PassFixture
{
protected:
    /// Starts it all for @p role and @p password on @p database; false, with the reason in @p error, when it cannot.
    bool startPassFixture(const QString &role, const QString &password, const QString &database, QString *error)
    {
        m_tmp = m_dir.filePath(QStringLiteral("tmp"));
        if (!m_dir.isValid() || !QDir().mkpath(m_tmp)) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        qputenv("QUORLEX_KEY_FILE", m_dir.filePath(QStringLiteral("quorlex.key")).toUtf8());
        if (!m_server.startWithMailStore(role, password, database)) {
            *error = m_server.errorString();
            return false;
        }
        m_store = std::make_unique<MailStore>(m_server, database);

        InternalKeys keys;
        QString encrypted;
        if (!keys.encrypt(password, encrypted)) {
            *error = QStringLiteral("the password could not be encrypted");
            return false;
        }
        m_encryptedPassword = QStringLiteral("E") + encrypted;
        return true;
    }

    PgServer m_server;
    QTemporaryDir m_dir;
    QString m_tmp;
    QString m_encryptedPassword;
    std::unique_ptr<MailStore> m_store;
};
