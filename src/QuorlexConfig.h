// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TextExtractor.h"

#include <ContainerLimits.h>
#include <OcrSettings.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QStringList>
#include <QLocale>
#include <QObject>
#include <QString>

#include <memory>
#include <utility>

class PgConnection;

/**
 * The process-wide configuration: the settings of the JSON configuration
 * file, the two switches the command line may override, the path of the
 * file for reloads and the locale of console timestamps. Also home of the
 * loader, the printable summary and the two console writers.
 */
class QuorlexConfig : public QObject
{
    Q_OBJECT

public:
    explicit QuorlexConfig(QObject *parent = nullptr);
    ~QuorlexConfig() override;

    static QuorlexConfig *getInstance();

    /**
     * Reads the configuration file into the singleton. The initial load
     * (@p reload false) reads every key and tests the database connection
     * once; a reload reads only "period" and "forceAll". Each setting is
     * stored as soon as it passes its check. Throws Exception.
     */
    static QuorlexConfig *loadConfig(const QString &path, bool reload);

    /**
     * One timestamped line on standard output; %1..%count replaced by @p params.
     * Safe from any thread: each line is written whole, never mixed with
     * another.
     */
    static void traceOut(const QString &text, int count, const QList<QString> &params);
    /// The same on standard error (under the same lock: the two often end in one journal).
    static void traceErr(const QString &text, int count, const QList<QString> &params);

    /// The aligned, translated settings; the password only encrypted.
    QString toString();

    QLocale locale();
    void setLocale(const QLocale &locale);

    /// Bounds of the wait between passes, in minutes.
    static constexpr int shortestWait = 1;
    static constexpr int longestWait = 60;

    int timeBeforeNewLoop();
    /// Throws Exception outside shortestWait..longestWait minutes, keeping the previous value.
    void setTimeBeforeNewLoop(int minutes);

    bool isOneShot();
    void setOneShot(bool oneShot);

    bool forceAll();
    void setForceAll(bool forceAll);

    QString configFile();
    QString dbHost();
    quint16 dbPort();
    QString dbSchema();
    QString dbUser();
    QString dbPassword();

    /**
     * A new connection to the mail store with the configured settings,
     * opened and with the session settings of every quorlex connection
     * applied (lockTimeout, statementTimeout). Throws Exception.
     */
    std::unique_ptr<PgConnection> openConnection();

    /**
     * The libpq keywords that make a vanished server noticed quickly on
     * this side: TCP keepalives, and a bound on unacknowledged data.
     */
    static QList<std::pair<QByteArray, QByteArray>> keepaliveOptions();

    /**
     * How the connection is protected, from the optional keys "dbSslMode"
     * (libpq's sslmode), "dbSslRootCert" (a file, or "system" for the
     * system's trusted roots), "dbSslCert" and "dbSslKey" (a client
     * certificate and its key) and "dbAllowClearPassword". Empty values are
     * not passed: libpq's own defaults and environment apply.
     */
    QString dbSslMode();
    QString dbSslRootCert();
    QString dbSslCert();
    QString dbSslKey();
    /// The password may be sent in clear to a server not verified by its certificate.
    bool dbAllowClearPassword();
    /**
     * The libpq keywords of the TLS settings. Unless "dbAllowClearPassword"
     * says otherwise, a server may ask for the password in clear only over
     * a connection verified by its certificate: anyone else can offer TLS
     * too, or decline it.
     */
    QList<std::pair<QByteArray, QByteArray>> tlsKeywords();

    /// Every key the loader reads: the connection and pass keys first, then TLS, limits and OCR.
    static QStringList knownKeys();
    /// The keys of the file of the last initial load that the loader does not read (ignored), in order.
    QStringList unknownKeys();
    /**
     * The key of @p known nearest to @p key: fewest edits, letter case
     * ignored ("sslmode" gives "dbSslMode"). Only the first 64 characters
     * of @p key count, so a key of any length costs the same.
     */
    static QString nearestKey(const QString &key, const QStringList &known = knownKeys());

    /// Longest wait for a row lock, e.g. one the mail server holds on a part (lock_timeout).
    static constexpr const char *lockTimeout = "5s";
    /// Longest run of one statement (statement_timeout): bounds a pass stalled in the server.
    static constexpr const char *statementTimeout = "5min";

    static constexpr int defaultExtractTimeout = 120;
    static constexpr int defaultExtractMemoryMB = 2048;
    static constexpr int defaultExtractWorkers = 1;
    static constexpr int mostExtractWorkers = 64;
    /// Seconds one attachment's extraction may take ("extractTimeout", optional).
    int extractTimeout();
    /// Address-space cap of the extraction worker in MiB ("extractMemoryMB", optional).
    int extractMemoryMB();
    /**
     * How many attachments one pass extracts at once, each with its own
     * extraction worker and database connection ("extractWorkers", optional).
     */
    int extractWorkers();
    /// Throws Exception outside 1..mostExtractWorkers, keeping the previous value.
    void setExtractWorkers(int workers);

    static constexpr int defaultOcrMaxPages = OcrSettings::defaultMaxPages;
    /**
     * What the extraction worker is told at start, as environment
     * variables: the limits of the walk through containers
     * ("containerMaxDepth", "containerMaxMembers", "containerMaxExpandedMB",
     * "containerMaxRatio", see ContainerLimits.h) and, when "ocrLanguages" lists any, the OCR
     * languages and page cap ("ocrMaxPages", see OcrSettings.h). All optional keys.
     */
    QMap<QString, QString> extractionSettings();

    static constexpr int defaultMaxAttachmentMB = 256;
    static constexpr int defaultMaxTextMB = TextExtractor::defaultMaxTextMB;
    /// Largest attachment read into memory, in MiB ("maxAttachmentMB", optional).
    int maxAttachmentMB();
    /// Largest text stored for one attachment, in MiB of UTF-8 ("maxTextMB", optional).
    int maxTextMB();

private:
    QLocale m_locale;
    int m_timeBeforeNewLoop;
    bool m_oneShot;
    bool m_forceAll;
    QString m_configFile;
    QString m_dbHost;
    int m_dbPort;
    QString m_dbSchema;
    QString m_dbUser;
    QString m_dbPassword;
    QStringList m_fileKeys;
    QString m_dbSslMode;
    QString m_dbSslRootCert;
    QString m_dbSslCert;
    QString m_dbSslKey;
    bool m_dbAllowClearPassword = false;
    int m_extractTimeout = defaultExtractTimeout;
    int m_extractMemoryMB = defaultExtractMemoryMB;
    int m_maxTextMB = defaultMaxTextMB;
    int m_containerMaxDepth = ContainerWalk::depthSetting.defaultValue;
    int m_containerMaxMembers = ContainerWalk::membersSetting.defaultValue;
    int m_containerMaxExpandedMB = ContainerWalk::expandedMBSetting.defaultValue;
    int m_containerMaxRatio = ContainerWalk::ratioSetting.defaultValue;
    QStringList m_ocrLanguages;
    int m_ocrMaxPages = defaultOcrMaxPages;
    int m_extractWorkers = defaultExtractWorkers;
    int m_maxAttachmentMB = defaultMaxAttachmentMB;
};
