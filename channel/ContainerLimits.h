// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace ContainerWalk
{
/**
 * One limit of the walk through an attachment's containers: its default,
 * the bounds the configuration file may set it within, and the variable the
 * service hands it to the worker in.
 */
struct LimitSetting {
    const char *variable;
    int lowest;
    int highest;
    int defaultValue;
};

/// Containers nested in containers.
inline constexpr LimitSetting depthSetting{"QUORLEX_CONTAINER_MAX_DEPTH", 1, 50, 5};
/// Members read in one attachment.
inline constexpr LimitSetting membersSetting{"QUORLEX_CONTAINER_MAX_MEMBERS", 1, 10000000, 10000};
/// MiB written out of one attachment's containers.
inline constexpr LimitSetting expandedMBSetting{"QUORLEX_CONTAINER_MAX_EXPANDED_MB", 1, 1048576, 1024};
/// How many times its own size a container may expand to.
inline constexpr LimitSetting ratioSetting{"QUORLEX_CONTAINER_MAX_RATIO", 2, 100000, 100};

/**
 * The limits of one attachment's walk: containers nested at most maxDepth
 * deep, at most maxMembers members, at most maxExpandedBytes written out, and
 * a container never expands to more than maxRatio times its own size (past
 * its first MiB).
 */
struct Limits {
    int maxDepth = depthSetting.defaultValue;
    qint64 maxMembers = membersSetting.defaultValue;
    qint64 maxExpandedBytes = qint64(expandedMBSetting.defaultValue) * 1024 * 1024;
    qint64 maxRatio = ratioSetting.defaultValue;

    /**
     * The limits named by @p value, which gives the text set for a variable
     * of the settings above (the worker passes its environment); a value
     * that is missing or out of its bounds keeps the default.
     */
    static Limits fromSettings(const std::function<QString(const char *variable)> &value)
    {
        const auto read = [&value](const LimitSetting &setting) {
            bool ok = false;
            const int number = value(setting.variable).toInt(&ok);
            return ok && number >= setting.lowest && number <= setting.highest ? number : setting.defaultValue;
        };
        Limits limits;
        limits.maxDepth = read(depthSetting);
        limits.maxMembers = read(membersSetting);
        limits.maxExpandedBytes = qint64(read(expandedMBSetting)) * 1024 * 1024;
        limits.maxRatio = read(ratioSetting);
        return limits;
    }
};
} // namespace ContainerWalk
