// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>

/**
 * What the service tells systemd when it runs as a unit of Type=notify:
 * that it is ready once its configuration is loaded, a status line per pass
 * ("pass 12: 340 of 1,000 attachments" in systemctl status), that it is
 * stopping, and the watchdog's keep-alive.
 *
 * Only when systemd gave a notification socket (NOTIFY_SOCKET): run by
 * hand or from a scheduler, it does nothing at all.
 *
 * The keep-alive comes from the event loop between passes and from the
 * pass itself (at its start and as each attachment is done), so a service
 * whose loop or pass no longer moves is restarted. One attachment may
 * take up to its extraction time limit and the statements around it, so
 * the watchdog's interval is raised to longestStep() when the unit's is
 * shorter.
 */
class ServiceManager : public QObject
{
    Q_OBJECT

public:
    explicit ServiceManager(QObject *parent = nullptr);

    /// systemd listens: NOTIFY_SOCKET was set at start.
    bool enabled() const;

    /// The configuration is loaded and the first pass armed; starts the keep-alive when the unit has a watchdog.
    void ready();
    void stopping();

    /**
     * Pass @p pass has done @p done of its @p total attachments. Also a
     * keep-alive. Safe from any thread: the workers of a pass call it from theirs.
     */
    void passProgress(int pass, qint64 done, qint64 total);

    /// What one attachment may take at most, with @p extractTimeout seconds for its extraction.
    static std::chrono::seconds longestStep(int extractTimeout);

    /// The status text of a pass, in the console's language and digit grouping.
    static QString passStatus(int pass, qint64 done, qint64 total);

private:
    void keepAlive();

    bool m_enabled = false;
    QTimer m_keepAlive;
    /// When the last status went out, in milliseconds of the steady clock: one a second is plenty.
    std::atomic<qint64> m_lastStatus{0};
};
