// SPDX-License-Identifier: GPL-3.0-or-later
#include "WorkerSandbox.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// Frees the filter context on every path out.
class Filter
{
public:
    explicit Filter(uint32_t defaultAction = SCMP_ACT_ALLOW)
        : m_context(seccomp_init(defaultAction))
    {
    }
    ~Filter()
    {
        if (m_context) {
            seccomp_release(m_context);
        }
    }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    // Another convention means other numbers, which no rule here checks; every
    // thread of the worker must be covered, or a plugin's thread escapes.
    bool prepare()
    {
        return m_context && seccomp_attr_set(m_context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0
            && seccomp_attr_set(m_context, SCMP_FLTATR_CTL_NNP, 1) == 0
            && seccomp_attr_set(m_context, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
    }

    bool optimize()
    {
        return seccomp_attr_set(m_context, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0;
    }

    bool refuse(int number, int error)
    {
        return seccomp_rule_add(m_context, SCMP_ACT_ERRNO(uint32_t(error)), number, 0) == 0;
    }

    bool refuseWhen(int number, int error, scmp_arg_cmp condition)
    {
        return seccomp_rule_add(m_context, SCMP_ACT_ERRNO(uint32_t(error)), number, 1, condition) == 0;
    }

    // A call this architecture does not have (fork on arm64, say) needs no rule.
    bool allow(int number)
    {
        return number < 0 || seccomp_rule_add(m_context, SCMP_ACT_ALLOW, number, 0) == 0;
    }

    template<typename... Conditions>
    bool allowWhen(int number, Conditions... conditions)
    {
        return number < 0
            || seccomp_rule_add(m_context, SCMP_ACT_ALLOW, number, unsigned(sizeof...(conditions)), conditions...) == 0;
    }

    template<typename... Conditions>
    bool refuseAll(int error, Conditions... numbers)
    {
        return ((numbers < 0 || refuse(numbers, error)) && ...);
    }

    bool load()
    {
        return seccomp_load(m_context) == 0;
    }

    /// The filter as the kernel will run it, to be loaded later with loadProgram.
    bool exportTo(std::vector<sock_filter> &program)
    {
        size_t bytes = 0;
        if (seccomp_export_bpf_mem(m_context, nullptr, &bytes) != 0 || bytes == 0 || bytes % sizeof(sock_filter) != 0) {
            return false;
        }
        program.resize(bytes / sizeof(sock_filter));
        return seccomp_export_bpf_mem(m_context, program.data(), &bytes) == 0;
    }

private:
    scmp_filter_ctx m_context;
};

class Descriptor
{
public:
    explicit Descriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    ~Descriptor()
    {
        if (m_descriptor >= 0) {
            close(m_descriptor);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const
    {
        return m_descriptor;
    }
    /// Handed over: the caller closes it.
    int release()
    {
        return std::exchange(m_descriptor, -1);
    }

private:
    int m_descriptor;
};

constexpr __u64 readRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr __u64 fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE
    | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// What the kernel of each version can restrict: all of it is restricted.
__u64 handledFileSystem(int version)
{
    __u64 rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (version >= 2) {
        rights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (version >= 3) {
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (version >= 5) {
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    return rights;
}

// Read-only system files the plugins and the libraries under them may
// need: libraries, fonts, MIME and OCR data, certificates, time zones. Not
// /etc as a whole: the service's configuration lives there.
const char *const systemReadable[] = {
    "/etc/ld.so.cache",
    "/etc/ld.so.conf",
    "/etc/ld.so.conf.d",
    "/etc/fonts",
    // Certificates, not the private keys beside them.
    "/etc/ssl/certs",
    "/etc/ssl/openssl.cnf",
    "/etc/localtime",
    "/etc/mime.types",
    "/etc/xdg",
    "/var/cache/fontconfig",
    "/sys/devices/system/cpu",
    "/dev/urandom",
    "/dev/zero",
};

// What a job reads of its own process: descriptors, memory map, status
// and limits, as the C library, Qt and the allocators look them up. Not
// the rest of /proc/self: its net and mountinfo tell of the machine.
const char *const ownProcess[] = {
    "/proc/self/fd",
    "/proc/self/fdinfo",
    "/proc/self/maps",
    "/proc/self/smaps",
    "/proc/self/status",
    "/proc/self/stat",
    "/proc/self/statm",
    "/proc/self/cmdline",
    "/proc/self/auxv",
    "/proc/self/limits",
    "/proc/self/task",
};

// A path that does not exist on this machine is simply not granted.
bool allow(int ruleset, const QByteArray &path, __u64 rights, __u64 handled)
{
    const Descriptor parent(open(path.constData(), O_PATH | O_CLOEXEC));
    if (parent.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    }
    struct stat info {};
    if (fstat(parent.get(), &info) != 0) {
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        rights &= fileRights;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled;
    rule.parent_fd = parent.get();
    return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// Where the kernel scopes signals, Landlock keeps them inside the worker's domain.
int scopingVersion()
{
#ifdef LANDLOCK_SCOPE_SIGNAL
    return 6;
#else
    return INT_MAX;
#endif
}

// The Landlock version the worker confined itself with; 0 without Landlock.
int appliedVersion = 0;

// Run as root: the account jobs become.
bool leavingRoot = false;
uid_t jobUid = 0;
gid_t jobGid = 0;

// Built once in the zygote by prepareJobTemplate: the job filter, where the
// instructions at jobTemplatePids compare with the job's pid.
constexpr uint32_t jobPidPlaceholder = 0x3ffffffd;
std::vector<sock_filter> jobTemplate;
std::vector<size_t> jobTemplatePids;
// The tasks of the jobs' account when the zygote started.
rlim_t accountTasksAtStart = 0;

// In a job's process, what prepareJobStage built for enterJobStage.
int jobRuleset = -1;
std::vector<sock_filter> jobProgram;
bool jobStagePrepared = false;

// A Landlock ruleset with the system set and @p readable readable,
// execution under /usr; for the worker (not a @p job), read on the processes
// it forks. -1 when it cannot be built. The writable folder is added by
// restrictTo.
int buildRuleset(int version, const QStringList &readable, bool job)
{
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = handledFileSystem(version);
    if (version >= 4) {
        // No TCP at all; the filter already refuses the sockets.
        attributes.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    }
#ifdef LANDLOCK_SCOPE_SIGNAL
    if (version >= scopingVersion()) {
        // No signal to, and no abstract socket of, any process outside this domain.
        attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    }
#endif
    Descriptor ruleset(int(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0) {
        return -1;
    }
    const __u64 handled = attributes.handled_access_fs;
    for (const char *path : systemReadable) {
        if (!allow(ruleset.get(), QByteArray(path), readRights, handled)) {
            return -1;
        }
    }
    // A rule on /proc/self holds the process that made it: the worker's own
    // layer grants the processes of its jobs, each job's layer narrows that to
    // a few entries of itself.
    if (!job && !allow(ruleset.get(), QByteArrayLiteral("/proc"), readRights, handled)) {
        return -1;
    }
    if (job) {
        for (const char *path : ownProcess) {
            if (!allow(ruleset.get(), QByteArray(path), readRights, handled)) {
                return -1;
            }
        }
    }
    // Some plugins run system tools (KF6's reader of legacy Office files runs
    // catdoc and xls2csv); they inherit all of this confinement.
    if (!allow(ruleset.get(), QByteArrayLiteral("/usr"), readRights | LANDLOCK_ACCESS_FS_EXECUTE, handled)) {
        return -1;
    }
    if (!allow(ruleset.get(), QByteArrayLiteral("/dev/null"), readRights | LANDLOCK_ACCESS_FS_WRITE_FILE, handled)) {
        return -1;
    }
    for (const QString &folder : readable) {
        if (!folder.isEmpty() && !allow(ruleset.get(), QFile::encodeName(folder), readRights, handled)) {
            return -1;
        }
    }
    return ruleset.release();
}

// Read and write (and removal) under @p writable, added to @p ruleset, which then holds this process.
bool restrictTo(int ruleset, int version, const QString &writable, bool job)
{
    // The file to read, what a plugin writes beside it, and their removal;
    // for the worker, moving entries between folders too, as its removal
    // of a job's folder does (jobs move nothing out of their folder).
    const __u64 jobRights = readRights | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE
        | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
        | LANDLOCK_ACCESS_FS_REMOVE_DIR | (job ? 0 : LANDLOCK_ACCESS_FS_REFER);
    if (!allow(ruleset, QFile::encodeName(writable), jobRights, handledFileSystem(version))) {
        return false;
    }
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}


// Both halves of a process-naming argument: 0 (this process) or the job's
// own pid, all 64 bits of it; a pid with stray upper bits is another value.
scmp_arg_cmp argumentIs(unsigned index, scmp_datum_t value)
{
    return scmp_arg_cmp{index, SCMP_CMP_EQ, value, 0};
}

// The tasks of the account jobs run as: a process's owner in /proc, its
// threads in the links of its task folder. Processes that are not dumpable
// (the zygotes, their jobs) show root as their owner and are missed, which
// the jobs' allowance covers. Counted once, when the zygote starts: the
// scan of every process costs too much for each job.
bool countAccountTasks(rlim_t &tasks)
{
    const uid_t account = leavingRoot ? jobUid : getuid();
    tasks = 0;
    const Descriptor processes(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (processes.get() < 0) {
        return false;
    }
    alignas(8) char entries[4096];
    for (;;) {
        const long count = syscall(SYS_getdents64, processes.get(), entries, sizeof entries);
        if (count <= 0) {
            if (count < 0) {
                return false;
            }
            break;
        }
        for (long offset = 0; offset < count;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
                continue;
            }
            char task[sizeof entry->d_name + 8];
            std::snprintf(task, sizeof task, "%s/task", entry->d_name);
            struct stat info {};
            if (fstatat(processes.get(), task, &info, 0) == 0 && info.st_uid == account && info.st_nlink > 2) {
                tasks += rlim_t(info.st_nlink - 2);
            }
        }
    }
    return true;
}

// Allows @p number only when its argument @p index names this process (0 or @p self).
bool allowTowardsSelf(Filter &filter, int number, unsigned index, pid_t self, bool zeroIsSelf = true)
{
    return filter.allowWhen(number, argumentIs(index, scmp_datum_t(self)))
        && (!zeroIsSelf || filter.allowWhen(number, argumentIs(index, 0)));
}

// The calls a job may make, and nothing else: what the plugins, Qt, the C
// library and the tools they run need to read a file, write beside it, use
// threads and memory, and answer. Calls that name a process work on the job
// itself only (as Chromium's baseline policy restricts prlimit64, the
// scheduler and kill); System V IPC, the keyring, ptrace, the cross-process
// and pidfd calls are refused by name; anything unlisted (another fcntl
// command, ioctl request or prctl option included) reads as missing from
// the kernel, which libraries take as their cue to do without.
bool buildJobFilter(pid_t self, std::vector<sock_filter> &program)
{
    Filter filter(SCMP_ACT_ERRNO(ENOSYS));
    // Every call of the job runs through this list: a binary tree, not a
    // line of some two hundred comparisons.
    if (!filter.prepare() || !filter.optimize()) {
        return false;
    }
    const int plain[] = {
        // Files, through descriptors and paths that Landlock and the account's rights bound.
        SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64), SCMP_SYS(pwrite64),
        SCMP_SYS(preadv), SCMP_SYS(pwritev), SCMP_SYS(preadv2), SCMP_SYS(pwritev2), SCMP_SYS(lseek), SCMP_SYS(_llseek),
        SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(creat), SCMP_SYS(close), SCMP_SYS(close_range), SCMP_SYS(stat),
        SCMP_SYS(fstat), SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(statfs), SCMP_SYS(fstatfs),
        SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat),
        SCMP_SYS(getdents), SCMP_SYS(getdents64), SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir), SCMP_SYS(unlink),
        SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(chmod), SCMP_SYS(fchmod),
        SCMP_SYS(fchmodat), SCMP_SYS(truncate), SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(fsync),
        SCMP_SYS(fdatasync), SCMP_SYS(getcwd), SCMP_SYS(chdir), SCMP_SYS(fchdir), SCMP_SYS(dup), SCMP_SYS(dup2),
        SCMP_SYS(dup3), SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(utimensat), SCMP_SYS(flock), SCMP_SYS(fadvise64),
        SCMP_SYS(readahead), SCMP_SYS(copy_file_range), SCMP_SYS(sendfile), SCMP_SYS(splice), SCMP_SYS(tee),
        SCMP_SYS(umask), SCMP_SYS(memfd_create), SCMP_SYS(getxattr), SCMP_SYS(lgetxattr), SCMP_SYS(fgetxattr),
        SCMP_SYS(listxattr), SCMP_SYS(llistxattr), SCMP_SYS(flistxattr), SCMP_SYS(inotify_init1),
        SCMP_SYS(inotify_add_watch), SCMP_SYS(inotify_rm_watch),
        // Memory.
        SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(mmap2), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap),
        SCMP_SYS(madvise), SCMP_SYS(msync), SCMP_SYS(mincore), SCMP_SYS(membarrier), SCMP_SYS(get_mempolicy),
        // Time and waiting.
        SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(gettimeofday),
        SCMP_SYS(time), SCMP_SYS(nanosleep), SCMP_SYS(times), SCMP_SYS(getitimer), SCMP_SYS(setitimer), SCMP_SYS(alarm),
        SCMP_SYS(timer_create), SCMP_SYS(timer_settime), SCMP_SYS(timer_gettime), SCMP_SYS(timer_getoverrun),
        SCMP_SYS(timer_delete), SCMP_SYS(timerfd_create), SCMP_SYS(timerfd_settime), SCMP_SYS(timerfd_gettime),
        SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6), SCMP_SYS(epoll_create),
        SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait),
        SCMP_SYS(epoll_pwait2), SCMP_SYS(eventfd), SCMP_SYS(eventfd2), SCMP_SYS(futex), SCMP_SYS(futex_waitv),
        SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
        SCMP_SYS(restart_syscall), SCMP_SYS(sched_yield),
        // About itself.
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid),
        SCMP_SYS(getegid), SCMP_SYS(getgroups), SCMP_SYS(getresuid), SCMP_SYS(getresgid), SCMP_SYS(getpgrp),
        SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(getrusage), SCMP_SYS(getrandom), SCMP_SYS(getcpu),
        SCMP_SYS(capget), SCMP_SYS(sched_get_priority_max), SCMP_SYS(sched_get_priority_min), SCMP_SYS(arch_prctl),
        SCMP_SYS(getrlimit), SCMP_SYS(setrlimit), SCMP_SYS(ugetrlimit),
        // Signals it handles; those it sends are checked below.
        SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
        SCMP_SYS(rt_sigpending), SCMP_SYS(rt_sigtimedwait), SCMP_SYS(rt_sigsuspend), SCMP_SYS(pause),
        SCMP_SYS(signalfd), SCMP_SYS(signalfd4),
        // Tools a plugin runs (catdoc for legacy Word files): they inherit all of this, and the
        // process limit bounds how many there are.
        SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(wait4), SCMP_SYS(waitid),
        SCMP_SYS(exit), SCMP_SYS(exit_group),
        // Local pairs only: socket() stays refused, so no other socket can exist.
        SCMP_SYS(socketpair), SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendto), SCMP_SYS(recvfrom),
        SCMP_SYS(shutdown), SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(getsockopt),
    };
    for (const int number : plain) {
        if (!filter.allow(number)) {
            return false;
        }
    }
    // Refused by name: what outlives the job (System V IPC, keys), what
    // reaches another process, and what the first stages already refuse.
    const bool refused = filter.refuseAll(EPERM, SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmdt), SCMP_SYS(shmctl),
                                          SCMP_SYS(semget), SCMP_SYS(semop), SCMP_SYS(semtimedop), SCMP_SYS(semctl),
                                          SCMP_SYS(msgget), SCMP_SYS(msgsnd), SCMP_SYS(msgrcv), SCMP_SYS(msgctl),
                                          SCMP_SYS(ipc), SCMP_SYS(mq_open), SCMP_SYS(mq_unlink), SCMP_SYS(add_key),
                                          SCMP_SYS(request_key), SCMP_SYS(keyctl), SCMP_SYS(ptrace),
                                          SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
                                          SCMP_SYS(process_madvise), SCMP_SYS(kcmp), SCMP_SYS(pidfd_open),
                                          SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_send_signal), SCMP_SYS(io_uring_setup),
                                          SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register), SCMP_SYS(setsid),
                                          SCMP_SYS(setpgid))
        // As the worker's own filters refuse it, with the same error.
        && filter.refuse(SCMP_SYS(socket), EACCES);
    // clone3, which hides its flags in memory where no rule can check them,
    // stays unlisted: missing, the C library falls back to clone.
    if (!refused) {
        return false;
    }

    // Threads, and plain children; never a new namespace, nor a child of the zygote's.
    const scmp_datum_t foreignClone = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER
        | CLONE_NEWPID | CLONE_NEWNET | CLONE_PARENT | CLONE_UNTRACED | CLONE_PTRACE;
    bool built = filter.allowWhen(SCMP_SYS(clone), scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, foreignClone, 0});

    // Limits, priority and placement of itself alone: another process's
    // file or CPU limit, priority or processors are out of reach.
    built = built && allowTowardsSelf(filter, SCMP_SYS(prlimit64), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_getaffinity), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_setaffinity), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_getparam), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_setparam), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_getscheduler), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_setscheduler), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_getattr), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(sched_setattr), 0, self)
        && allowTowardsSelf(filter, SCMP_SYS(getpgid), 0, self) && allowTowardsSelf(filter, SCMP_SYS(getsid), 0, self);
    // One process, never a group or a user.
    constexpr scmp_datum_t ioprioWhoProcess = 1;
    for (const auto &[number, process] : {std::pair{SCMP_SYS(getpriority), scmp_datum_t(PRIO_PROCESS)},
                                          std::pair{SCMP_SYS(setpriority), scmp_datum_t(PRIO_PROCESS)},
                                          std::pair{SCMP_SYS(ioprio_get), ioprioWhoProcess},
                                          std::pair{SCMP_SYS(ioprio_set), ioprioWhoProcess}}) {
        built = built && filter.allowWhen(number, argumentIs(0, process), argumentIs(1, 0))
            && filter.allowWhen(number, argumentIs(0, process), argumentIs(1, scmp_datum_t(self)));
    }
    // Signals to itself only: not its worker, not the service, not another
    // job, nor its own group (kill(0)); a thread of its own by tgkill.
    built = built && allowTowardsSelf(filter, SCMP_SYS(kill), 0, self, false)
        && allowTowardsSelf(filter, SCMP_SYS(tgkill), 0, self, false)
        && allowTowardsSelf(filter, SCMP_SYS(rt_sigqueueinfo), 0, self, false)
        && allowTowardsSelf(filter, SCMP_SYS(rt_tgsigqueueinfo), 0, self, false);
    for (const int number : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
        built = built && filter.refuseWhen(number, EPERM, SCMP_A0(SCMP_CMP_NE, scmp_datum_t(self)));
    }
    built = built && filter.refuse(SCMP_SYS(tkill), EPERM);

    // Descriptor flags and locks; never an owner or a signal for a
    // descriptor (F_SETOWN, F_SETSIG), a lease, a notification or another
    // size for a pipe, nor other flags on the answer channel.
    for (const int number : {SCMP_SYS(fcntl), SCMP_SYS(fcntl64)}) {
        for (const int command : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_GETLK, F_SETLK, F_SETLKW,
                                  F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW, F_ADD_SEALS, F_GET_SEALS, F_GETPIPE_SZ}) {
            built = built && filter.allowWhen(number, argumentIs(1, scmp_datum_t(command)));
        }
        built = built && filter.allowWhen(number, argumentIs(1, F_SETFL), SCMP_A0(SCMP_CMP_NE, STDOUT_FILENO));
    }
    // Terminal questions and non-blocking mode.
    for (const unsigned long request : {TCGETS, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX}) {
        built = built && filter.allowWhen(SCMP_SYS(ioctl), argumentIs(1, scmp_datum_t(request)));
    }
    // Its name and what it can read of itself; not dumpable again, no other death signal, no tracer.
    for (const int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_GET_PDEATHSIG, PR_GET_NO_NEW_PRIVS,
                             PR_CAPBSET_READ, PR_GET_SECCOMP, PR_GET_TIMERSLACK, PR_SET_VMA}) {
        built = built && filter.allowWhen(SCMP_SYS(prctl), argumentIs(0, scmp_datum_t(option)));
    }
    return built && filter.exportTo(program);
}
} // namespace

namespace WorkerSandbox
{
int landlockVersion()
{
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version > 0) {
        return int(version);
    }
    // Not built into the kernel, or switched off at boot; anything else (a
    // surrounding filter, say) must not pass for an old kernel.
    return errno == ENOSYS || errno == EOPNOTSUPP ? 0 : -1;
}

bool enterFirstStage()
{
    // A crashing plugin leaves no image of an attachment behind.
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0) {
        return false;
    }
    // Not dumpable, which its jobs inherit: no process of the account may
    // then open its memory through /proc or trace it, Landlock or not.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return false;
    }
    Filter filter;
    // AF_UNIX stays for now: libraries may reach local services while they load.
    return filter.prepare()
        && filter.refuseWhen(SCMP_SYS(socket), EACCES, SCMP_A0(SCMP_CMP_NE, AF_UNIX))
        && filter.refuse(SCMP_SYS(io_uring_setup), EPERM) && filter.refuse(SCMP_SYS(io_uring_enter), EPERM)
        && filter.refuse(SCMP_SYS(io_uring_register), EPERM) && filter.refuse(SCMP_SYS(ptrace), EPERM)
        && filter.refuse(SCMP_SYS(process_vm_readv), EPERM) && filter.refuse(SCMP_SYS(process_vm_writev), EPERM)
        && filter.load();
}

bool enterSecondStage(const QStringList &readable, const QString &temporaryRoot)
{
    Filter filter;
    // Nor anything that outlives the worker: System V IPC and the keyring.
    if (!(filter.prepare() && filter.refuse(SCMP_SYS(socket), EACCES)
          && filter.refuseAll(EPERM, SCMP_SYS(shmget), SCMP_SYS(semget), SCMP_SYS(msgget), SCMP_SYS(mq_open),
                              SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(keyctl))
          && filter.load())) {
        return false;
    }
    const int version = landlockVersion();
    if (version == 0) {
        appliedVersion = 0;
        return true;
    }
    if (version < 0) {
        return false;
    }
    const Descriptor ruleset(buildRuleset(version, readable, false));
    if (ruleset.get() < 0 || !restrictTo(ruleset.get(), version, temporaryRoot, false)) {
        return false;
    }
    appliedVersion = version;
    return true;
}

int confinedLandlockVersion()
{
    return appliedVersion;
}

bool prepareJobStage(const QStringList &readable)
{
    // The zygote's layer stays beneath: this one can only take away.
    const bool landlocked = appliedVersion > 0;
    if (landlocked) {
        jobRuleset = buildRuleset(appliedVersion, readable, true);
        if (jobRuleset < 0) {
            return false;
        }
    }
    // The zygote's filter, with this process's pid where it names the job.
    jobProgram = jobTemplate;
    const auto self = uint32_t(getpid());
    for (const size_t at : jobTemplatePids) {
        jobProgram[at].k = self;
    }
    jobStagePrepared = !jobProgram.empty() && !jobTemplatePids.empty();
    return jobStagePrepared;
}

bool prepareJobTemplate()
{
    // Built once: libseccomp's work on some hundred rules would otherwise be
    // every job's. The job's pid stands in the program as a value no pid
    // takes (above the kernel's pid_max of 2^22), and only in the 32-bit
    // comparisons of an argument's low half.
    if (!buildJobFilter(pid_t(jobPidPlaceholder), jobTemplate)) {
        return false;
    }
    jobTemplatePids.clear();
    for (size_t at = 0; at < jobTemplate.size(); ++at) {
        const sock_filter &instruction = jobTemplate[at];
        if (instruction.code == (BPF_JMP | BPF_JEQ | BPF_K) && instruction.k == jobPidPlaceholder) {
            jobTemplatePids.push_back(at);
        } else if (instruction.k == jobPidPlaceholder) {
            // Anywhere else, a placeholder would be read as a pid it is not.
            return false;
        }
    }
    return !jobTemplatePids.empty() && countAccountTasks(accountTasksAtStart);
}

bool enterJobStage(const QString &jobFolder)
{
    if (!jobStagePrepared) {
        return false;
    }
    if (appliedVersion > 0) {
        const Descriptor ruleset(std::exchange(jobRuleset, -1));
        if (!restrictTo(ruleset.get(), appliedVersion, jobFolder, true)) {
            return false;
        }
    }
    // Every thread of the job: a plugin may not have started one yet, but a filter left off one would be no filter.
    sock_fprog program{};
    program.len = static_cast<unsigned short>(jobProgram.size());
    program.filter = jobProgram.data();
    return jobProgram.size() <= USHRT_MAX && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

bool chooseJobAccount()
{
    if (geteuid() != 0) {
        leavingRoot = false;
        return true;
    }
    const passwd *account = getpwnam("nobody");
    if (!account || account->pw_uid == 0 || account->pw_gid == 0) {
        return false;
    }
    jobUid = account->pw_uid;
    jobGid = account->pw_gid;
    leavingRoot = true;
    return true;
}

bool jobsLeaveRoot()
{
    return leavingRoot;
}

bool leaveRoot(int folder, const char *fileName)
{
    if (!leavingRoot) {
        return true;
    }
    if (fchown(folder, jobUid, jobGid) != 0 || fchownat(folder, fileName, jobUid, jobGid, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    // The bounding set first, while CAP_SETPCAP is still held.
    for (int capability = 0; capability <= 63; ++capability) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) {
            return false;
        }
    }
    if (setgroups(0, nullptr) != 0 || setresgid(jobGid, jobGid, jobGid) != 0 || setresuid(jobUid, jobUid, jobUid) != 0) {
        return false;
    }
    // Leaving uid 0 clears the other sets; anything left would be a kernel's surprise, so it is checked.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0 || data[0].effective || data[0].permitted || data[0].inheritable
        || data[1].effective || data[1].permitted || data[1].inheritable) {
        return false;
    }
    // The change of account cleared the death signal: armed again, and the
    // parent checked again, since it may have died in between.
    const pid_t parent = getppid();
    return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent
        && parent != 1 && geteuid() == jobUid && getegid() == jobGid;
}

bool limitJob(rlim_t extraTasks, rlim_t fileBytes)
{
    const rlim_t tasks = accountTasksAtStart;
    const rlimit processLimit{tasks + extraTasks, tasks + extraTasks};
    const rlimit fileLimit{fileBytes, fileBytes};
    return setrlimit(RLIMIT_NPROC, &processLimit) == 0 && setrlimit(RLIMIT_FSIZE, &fileLimit) == 0;
}
} // namespace WorkerSandbox
