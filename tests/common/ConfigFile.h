// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

/**
 * The keys every configuration must have, for the mail store @p database on
 * @p host and @p port as @p user with the prefixed @p password: a pass an
 * hour, nothing forced.
 */
inline QJsonObject mailStoreConfig(const QString &host, int port, const QString &user, const QString &password,
                                   const QString &database, bool oneShot)
{
    return QJsonObject{
        {QStringLiteral("dbHost"), host},         {QStringLiteral("dbPort"), port},
        {QStringLiteral("dbUser"), user},         {QStringLiteral("dbPassword"), password},
        {QStringLiteral("dbSchema"), database},   {QStringLiteral("period"), 60},
        {QStringLiteral("oneShot"), oneShot},     {QStringLiteral("forceAll"), false},
    };
}

/// Writes @p content as the file at @p path, replacing it; the path, or an empty string when it cannot be written.
inline QString writeConfigFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        return QString();
    }
    file.close();
    return file.error() == QFile::NoError ? path : QString();
}

/// The same for a configuration given as a JSON object.
inline QString writeConfigFile(const QString &path, const QJsonObject &config)
{
    return writeConfigFile(path, QJsonDocument(config).toJson());
}
