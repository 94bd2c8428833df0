// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ContainerLimits.h"
#include "ExtractorChannel.h"
#include "OcrSettings.h"

#include <QString>

#include <functional>

/**
 * Everything the service tells its worker besides the jobs themselves: the
 * container limits, OCR, the cap of a reply's text and who the service is.
 * The service hands them over in the worker's environment (the variables of
 * ContainerLimits.h, OcrSettings.h and ExtractorChannel.h); the worker
 * reads them into this once, at its start, and passes them on from there.
 */
struct WorkerSettings {
    ContainerWalk::Limits limits;
    OcrSettings ocr;
    /// The cap of a reply's text, in MiB of UTF-8.
    int maxTextMB = ExtractorChannel::defaultMaxTextMB;
    /// The service's pid as it gave it; 0 when it gave none.
    qint64 servicePid = 0;

    /// The settings named by @p value, which gives the text set for a variable (empty when unset).
    static WorkerSettings read(const std::function<QString(const char *variable)> &value)
    {
        WorkerSettings settings;
        settings.limits = ContainerWalk::Limits::fromSettings(value);
        settings.ocr = OcrSettings::fromSettings(value);
        bool valid = false;
        const int megabytes = value(ExtractorChannel::textCapVariable).toInt(&valid);
        if (valid && megabytes > 0) {
            settings.maxTextMB = megabytes;
        }
        const qint64 pid = value(ExtractorChannel::servicePidVariable).toLongLong(&valid);
        settings.servicePid = valid && pid > 0 ? pid : 0;
        return settings;
    }

    /// The settings of this process's environment.
    static WorkerSettings fromEnvironment()
    {
        return read([](const char *variable) { return qEnvironmentVariable(variable); });
    }
};
