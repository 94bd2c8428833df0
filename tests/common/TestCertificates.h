// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

/**
 * Throwaway certificate authorities for TLS tests, made with the openssl
 * program in @p folder: EC P-256 keys, valid for two days. Each
 * certificate is "<name>.crt" with its key "<name>.key" (mode 0600, as
 * libpq wants a client key).
 */
class TestCertificates
{
public:
    explicit TestCertificates(const QString &folder)
        : m_folder(folder)
    {
    }

    QString certificate(const QString &name) const
    {
        return QDir(m_folder).filePath(name + QStringLiteral(".crt"));
    }

    QString key(const QString &name) const
    {
        return QDir(m_folder).filePath(name + QStringLiteral(".key"));
    }

    /// A self-signed root @p name.
    bool makeAuthority(const QString &name)
    {
        return request(name, QStringLiteral("/CN=%1").arg(name),
                       {QStringLiteral("basicConstraints=critical,CA:TRUE"),
                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                       QString());
    }

    /**
     * A certificate @p name for common name @p commonName, signed by
     * @p authority, with @p altNames as its subjectAltName (e.g.
     * "IP:127.0.0.1"; none for a client certificate).
     */
    bool makeSigned(const QString &name, const QString &commonName, const QString &authority,
                    const QString &altNames = QString())
    {
        QStringList extensions{QStringLiteral("basicConstraints=critical,CA:FALSE")};
        if (!altNames.isEmpty()) {
            extensions << QStringLiteral("subjectAltName=") + altNames;
        }
        return request(name, QStringLiteral("/CN=%1").arg(commonName), extensions, authority);
    }

    QString errorString() const
    {
        return m_error;
    }

private:
    bool request(const QString &name, const QString &subject, const QStringList &extensions, const QString &authority)
    {
        // Only what is asked for goes into the certificate: no distribution's defaults.
        const QString config = QDir(m_folder).filePath(QStringLiteral("request.cnf"));
        QFile file(config);
        if (!file.exists() && (!file.open(QIODevice::WriteOnly) || file.write("[req]\ndistinguished_name=dn\n[dn]\n") < 0)) {
            m_error = QStringLiteral("cannot write %1").arg(config);
            return false;
        }
        file.close();
        QStringList arguments{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"),
                              QStringLiteral("-config"), config, QStringLiteral("-newkey"), QStringLiteral("ec"),
                              QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                              QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                              QStringLiteral("-subj"), subject, QStringLiteral("-keyout"), key(name),
                              QStringLiteral("-out"), certificate(name)};
        for (const QString &extension : extensions) {
            arguments << QStringLiteral("-addext") << extension;
        }
        if (!authority.isEmpty()) {
            arguments << QStringLiteral("-CA") << certificate(authority) << QStringLiteral("-CAkey") << key(authority);
        }
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
            m_error = QStringLiteral("openssl %1: %2 %3")
                          .arg(arguments.join(QLatin1Char(' ')), openssl.errorString(),
                               QString::fromUtf8(openssl.readAll()));
            return false;
        }
        return QFile::setPermissions(key(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    QString m_folder;
    QString m_error;
};
