// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

/**
 * Whether @p message is the console line that says how extraction jobs'
 * totals are bounded: by a delegated cgroup or by process limits, which
 * depends on the machine the tests run on. Tests that compare a pass's
 * lines leave it out; tst_workerpass checks it.
 */
inline bool isJobTotalsLine(const QString &message)
{
    return message.startsWith(QLatin1String("Each extraction worker and its jobs have a cgroup of their own under "))
        || message.startsWith(QLatin1String("No cgroup is delegated to quorlex: "));
}
