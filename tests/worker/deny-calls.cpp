// SPDX-License-Identifier: GPL-3.0-or-later
//
// Starts the worker under a surrounding system-call filter that refuses the
// calls named at build time with EPERM, as a service manager's filter does
// (systemd's @system-service allows neither seccomp nor Landlock): the worker
// must then refuse to serve rather than run its plugins unconfined. Built
// with ENOSYS instead, it is a kernel or a container runtime without Landlock.

#include <seccomp.h>

#include <cerrno>
#include <initializer_list>

#include <unistd.h>

#ifndef QUORLEX_DENIED_ERROR
#define QUORLEX_DENIED_ERROR EPERM
#endif

int main(int, char **argv)
{
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) {
        return 125;
    }
    for (const char *name : {QUORLEX_DENIED_CALLS}) {
        if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(QUORLEX_DENIED_ERROR), seccomp_syscall_resolve_name(name), 0) != 0) {
            return 125;
        }
    }
    if (seccomp_load(filter) != 0) {
        return 125;
    }
    seccomp_release(filter);
    execv(QUORLEX_FAULT_WORKER, argv);
    return 126;
}
