// SPDX-License-Identifier: GPL-3.0-or-later
#include "ServiceManager.h"

#include "Messages.h"
#include "QuorlexConfig.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <climits>

namespace
{
// Beyond the extraction: the statements of one attachment (reading its
// content, storing its text with its retries), each bounded by the
// session's statement and lock timeouts.
constexpr std::chrono::seconds statementsOfOneStep{600};

constexpr qint64 statusIntervalMs = 1000;

void notify(const QString &state)
{
    // 0: NOTIFY_SOCKET stays, for the notifications to come. The
    // extraction worker never sees it: its environment is chosen, not inherited.
    sd_notify(0, state.toUtf8().constData());
}
} // namespace

ServiceManager::ServiceManager(QObject *parent)
    : QObject(parent)
    , m_enabled(qEnvironmentVariableIsSet("NOTIFY_SOCKET"))
{
    connect(&m_keepAlive, &QTimer::timeout, this, &ServiceManager::keepAlive);
}

bool ServiceManager::enabled() const
{
    return m_enabled;
}

std::chrono::seconds ServiceManager::longestStep(int extractTimeout)
{
    return std::chrono::seconds(extractTimeout) + statementsOfOneStep;
}

QString ServiceManager::passStatus(int pass, qint64 done, qint64 total)
{
    const QLocale locale = QuorlexConfig::getInstance()->locale();
    return message("PassStatus").arg(locale.toString(pass), locale.toString(done), locale.toString(total));
}

void ServiceManager::ready()
{
    if (!m_enabled) {
        return;
    }
    notify(QStringLiteral("READY=1"));
    uint64_t interval = 0;
    if (sd_watchdog_enabled(0, &interval) <= 0 || interval == 0) {
        return;
    }
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(
        longestStep(QuorlexConfig::getInstance()->extractTimeout()));
    if (interval < uint64_t(longest.count())) {
        // A healthy pass must never be taken for a hung one.
        interval = uint64_t(longest.count());
        notify(QStringLiteral("WATCHDOG_USEC=%1").arg(interval));
    }
    keepAlive();
    // Twice per interval, as systemd advises.
    m_keepAlive.start(int(std::min<uint64_t>(interval / 2000, uint64_t(INT_MAX))));
}

void ServiceManager::stopping()
{
    if (m_enabled) {
        m_keepAlive.stop();
        notify(QStringLiteral("STOPPING=1"));
    }
}

void ServiceManager::passProgress(int pass, qint64 done, qint64 total)
{
    if (!m_enabled) {
        return;
    }
    // A pass of a million small attachments must not send a million
    // datagrams: the start, the end and one a second in between.
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    qint64 last = m_lastStatus.load();
    const bool edge = done == 0 || done >= total;
    if (!edge && (now - last < statusIntervalMs || !m_lastStatus.compare_exchange_strong(last, now))) {
        return;
    }
    m_lastStatus = now;
    notify(QStringLiteral("STATUS=%1\nWATCHDOG=1").arg(passStatus(pass, done, total)));
}

void ServiceManager::keepAlive()
{
    notify(QStringLiteral("WATCHDOG=1"));
}
