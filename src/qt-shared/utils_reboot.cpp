// Pending reboot detection, one method per distribution family.

#include "qt-shared/utils.h"

#include "agent-common/process/command_runner.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/platform_seams.h"

#include <atomic>

#include <sys/stat.h>

namespace {

// Set once a pending reboot was seen; a reboot ends the process anyway.
std::atomic<bool> g_rebootPending{false};

constexpr int kZypperTimeoutMs = 30000;
constexpr int kCheckTimeoutMs = 60000;

// zypper reports a needed reboot with exit code 102.
bool suseRebootPending()
{
    VRLOG_DEBUG("Found Suse like Linux");
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = false;
    options.cLocale = false;
    const auto r = Corvanta::Common::commandRunner().run(QStringLiteral("zypper"), {QStringLiteral("needs-rebooting")},
                                                         kZypperTimeoutMs, options);
    const bool succeeded = !r.failedToStart && !r.timedOut && !r.crashed;
    const bool pending = succeeded && r.exitCode == 102;
    VRLOG_INFO("zypper needs-rebooting: succeeded[{}], pending_reboot[{}], exit_code[{}]", succeeded, pending,
               r.exitCode);
    return pending;
}

Corvanta::Common::CommandResult runCheck(const QString& program, const QStringList& arguments)
{
    return Corvanta::Common::commandRunner().run(program, arguments, kCheckTimeoutMs, Corvanta::Common::CommandOptions());
}

// `needs-restarting -r` (or the dnf plugin of that name) exits with 1 when a
// reboot is needed and 0 when not; anything else says nothing about a reboot.
bool redHatRebootPending()
{
    VRLOG_DEBUG("Found RedHat like Linux");
    QString program = QStringLiteral("needs-restarting");
    QStringList arguments = {QStringLiteral("-r")};
    Corvanta::Common::CommandResult r = runCheck(program, arguments);
    if (r.failedToStart) {
        VRLOG_DEBUG("Didn't find \"needs-restarting\"");
        program = QStringLiteral("dnf");
        arguments = QStringList{QStringLiteral("needs-restarting"), QStringLiteral("-r")};
        r = runCheck(program, arguments);
        if (r.failedToStart) {
            VRLOG_ERROR("dnf not found");
            return false;
        }
        VRLOG_DEBUG("Found \"dnf needs-restarting\"");
    }
    VRLOG_DEBUG("{} {}\n    {}", program, arguments.join(QLatin1Char(' ')),
                QString::fromUtf8(r.standardOutput).split(QLatin1Char('\n')).join(QStringLiteral("\n    ")));
    if (r.timedOut || r.crashed) {
        VRLOG_ERROR("{} {} did not finish; pending reboot unknown", program, arguments.join(QLatin1Char(' ')));
        return false;
    }
    const bool pending = r.exitCode == 1;
    if (!pending && r.exitCode != 0)
        VRLOG_ERROR("{} {} ended with exit code {}; pending reboot unknown", program, arguments.join(QLatin1Char(' ')),
                    r.exitCode);
    VRLOG_DEBUG(pending ? "Has pending reboot" : "Has no pending reboot");
    return pending;
}

bool flagFileStatus(struct stat& st)
{
    const std::string path = Corvanta::Common::rootedPath("/var/run/reboot-required");
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

namespace Corvanta::Common::detail {
void resetRebootLatch() { g_rebootPending.store(false); }
} // namespace Corvanta::Common::detail

bool Utils::isRebootPending()
{
    if (g_rebootPending.load()) {
        VRLOG_DEBUG("Has pending reboot");
        return true;
    }
    const OsInfo os = getOsInfo();
    if (!os.family.empty())
        VRLOG_DEBUG("prefix: {}, full_name: {}", os.family, os.id);

    bool pending = false;
    if (os.family != "rh") {
        struct stat st;
        pending = flagFileStatus(st);
        if (pending)
            VRLOG_DEBUG("Has pending reboot");
    } else {
        const QString id = QString::fromStdString(os.id);
        if (id.contains(QLatin1String("suse"), Qt::CaseInsensitive) ||
            id.contains(QLatin1String("sles"), Qt::CaseInsensitive))
            pending = suseRebootPending();
        else
            pending = redHatRebootPending();
    }
    if (pending)
        g_rebootPending.store(true);
    return pending;
}

bool Utils::rebootRequiredFlagExists(qint64& statusChangeTime)
{
    struct stat st;
    if (!flagFileStatus(st))
        return false;
    statusChangeTime = static_cast<qint64>(st.st_ctime);
    return true;
}
