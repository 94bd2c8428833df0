// SPDX-License-Identifier: GPL-3.0-or-later
#include "WorkerSandbox.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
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
    Filter()
        : m_context(seccomp_init(SCMP_ACT_ALLOW))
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

    bool refuse(int number, int error)
    {
        return seccomp_rule_add(m_context, SCMP_ACT_ERRNO(uint32_t(error)), number, 0) == 0;
    }

    bool refuseWhen(int number, int error, scmp_arg_cmp condition)
    {
        return seccomp_rule_add(m_context, SCMP_ACT_ERRNO(uint32_t(error)), number, 1, condition) == 0;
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
    "/etc/ssl",
    "/etc/localtime",
    "/etc/mime.types",
    "/etc/xdg",
    "/var/cache/fontconfig",
    "/proc/self",
    "/sys/devices/system/cpu",
    "/dev/urandom",
    "/dev/zero",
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
    // layer grants the processes of its jobs, each job's layer narrows that to itself.
    if (!job && !allow(ruleset.get(), QByteArrayLiteral("/proc"), readRights, handled)) {
        return -1;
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
bool restrictTo(int ruleset, int version, const QString &writable)
{
    // The file to read, what a plugin writes beside it, and their removal.
    const __u64 jobRights = readRights | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE
        | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
        | LANDLOCK_ACCESS_FS_REMOVE_DIR;
    if (!allow(ruleset, QFile::encodeName(writable), jobRights, handledFileSystem(version))) {
        return false;
    }
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}

// Refuses @p number unless its first argument is exactly @p self, all 64 bits
// of it: a pid with stray upper bits is another value, never ours.
bool onlyTowards(Filter &filter, int number, pid_t self)
{
    const auto value = scmp_datum_t(self);
    return filter.refuseWhen(number, EPERM, SCMP_A0(SCMP_CMP_LT, value))
        && filter.refuseWhen(number, EPERM, SCMP_A0(SCMP_CMP_GT, value));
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
    if (!(filter.prepare() && filter.refuse(SCMP_SYS(socket), EACCES) && filter.load())) {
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
    if (ruleset.get() < 0 || !restrictTo(ruleset.get(), version, temporaryRoot)) {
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
    Filter filter;
    if (!filter.prepare()) {
        return false;
    }
    // The whole job, helpers it starts included, stays in the process group
    // that the time limit kills; nor may it reach another process through a
    // descriptor or its memory.
    bool built = filter.refuse(SCMP_SYS(setsid), EPERM) && filter.refuse(SCMP_SYS(setpgid), EPERM)
        && filter.refuse(SCMP_SYS(pidfd_getfd), EPERM) && filter.refuse(SCMP_SYS(pidfd_send_signal), EPERM)
        && filter.refuse(SCMP_SYS(process_madvise), EPERM) && filter.refuse(SCMP_SYS(kcmp), EPERM);
    // Without Landlock's scoping, signals only towards the job itself: not
    // to the worker, not to the service (SIGSTOP would hold a pass).
    if (built && !(landlocked && appliedVersion >= scopingVersion())) {
        const pid_t self = getpid();
        built = onlyTowards(filter, SCMP_SYS(kill), self) && onlyTowards(filter, SCMP_SYS(tgkill), self)
            && onlyTowards(filter, SCMP_SYS(tkill), self) && onlyTowards(filter, SCMP_SYS(rt_sigqueueinfo), self)
            && onlyTowards(filter, SCMP_SYS(rt_tgsigqueueinfo), self);
    }
    jobStagePrepared = built && filter.exportTo(jobProgram);
    return jobStagePrepared;
}

bool enterJobStage(const QString &jobFolder)
{
    if (!jobStagePrepared) {
        return false;
    }
    if (appliedVersion > 0) {
        const Descriptor ruleset(std::exchange(jobRuleset, -1));
        if (!restrictTo(ruleset.get(), appliedVersion, jobFolder)) {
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
} // namespace WorkerSandbox
