#include "fuzz_support.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "common/security/vemra_security.h"
#include "logging/vr_logger.h"

#include <QSettings>
#include <QString>

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace Corvanta::Fuzz {
namespace {

void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

std::string makeRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvanta-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

struct RootRemover {
    std::string path;
    ~RootRemover()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

RootRemover g_root;
unsigned g_scratchCounter = 0;

} // namespace

const std::string& prepareProcess()
{
    if (g_root.path.empty()) {
        g_root.path = makeRoot();
        ::setenv("CORVANTA_ROOT", g_root.path.c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        // A logger that keeps nothing: the messages are still formatted, as
        // in the agent, but no record passes the threshold.
        const std::string logs = g_root.path + "/logs";
        std::error_code ec;
        std::filesystem::create_directories(logs, ec);
        AgentLogger::instance().init(logs, "fuzz", false, "fuzz", VR_SEV_FATAL + 1, false, 0, 2, 100000000,
                                     AgentLogger::TimeOfDay, AgentLogger::SingleFile, false);
        qInstallMessageHandler(&dropQtMessage);
        Common::setCommandRunner(std::make_shared<AnsweringRunner>());
    }
    return g_root.path;
}

Common::CommandResult AnsweringRunner::run(const QString& program, const QStringList& arguments, int,
                                           const Common::CommandOptions&)
{
    return answer_ ? answer_(program, arguments) : notStarted();
}

Common::CommandResult AnsweringRunner::notStarted()
{
    Common::CommandResult result;
    result.failedToStart = true;
    result.exitCode = -1;
    result.errorText = QStringLiteral("no program is run while fuzzing");
    return result;
}

Common::CommandResult AnsweringRunner::output(const QByteArray& text, int exitCode)
{
    Common::CommandResult result;
    result.standardOutput = text;
    result.exitCode = exitCode;
    return result;
}

std::string bytesText(const std::uint8_t* data, std::size_t size)
{
    return size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

Named splitName(const std::string& text)
{
    const std::size_t end = text.find('\n');
    if (end == std::string::npos)
        return {text, std::string()};
    return {text.substr(0, end), text.substr(end + 1)};
}

std::vector<std::string> splitParts(const std::string& text)
{
    static const std::string kCut = "--8<--";
    std::vector<std::string> parts;
    std::string current;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line == kCut) {
            parts.push_back(current);
            current.clear();
        } else {
            current += line;
            if (!last)
                current += '\n';
        }
        pos = end + 1;
    }
    parts.push_back(current);
    return parts;
}

ScratchDir::ScratchDir()
{
    const std::string& root = prepareProcess();
    path_ = root + "/scratch-" + std::to_string(++g_scratchCounter);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedInstallRoot::ScopedInstallRoot()
{
    static bool userScopeSet = false;
    if (!userScopeSet) {
        // The per-user store's folder is fixed once per process.
        const QString userDir = QString::fromStdString(prepareProcess() + "/user-config");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userDir);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userDir);
        userScopeSet = true;
    }
    Common::setRootOverride(dir_.path());
    SettingsStorageParams::global() = SettingsStorageParams();
    Settings::resetInstance();
    VemraSecurity::setApplicationPassPhrase("fuzz-pass-phrase");
}

ScopedInstallRoot::~ScopedInstallRoot()
{
    Settings::resetInstance();
    SettingsStorageParams::global() = SettingsStorageParams();
    Common::clearRootOverride();
}

std::string writeScratchFile(const std::string& folder, const std::string& name, const std::string& bytes)
{
    const std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

} // namespace Corvanta::Fuzz
