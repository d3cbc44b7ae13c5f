#include "agent-common/updates/startup_mark.h"

#include "agent-common/json_document.h"
#include "agent-common/private_files.h"

#include <nlohmann/json.hpp>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common::Updates {

namespace {

// A mark is a few dozen bytes; anything larger is not one.
constexpr off_t kMaxMarkBytes = 4096;

} // namespace

std::string startupMarkPath(const std::string& dataDirectory) { return dataDirectory + "/agent-started.json"; }

bool writeStartupMark(const std::string& dataDirectory, const StartupMark& mark)
{
    const nlohmann::json content = {
        {"pid", static_cast<long long>(mark.pid)}, {"version", mark.version}, {"time", mark.timeMs}, {"stage", mark.stage}};
    const std::string text = content.dump() + "\n";
    return writeFileAtomically(startupMarkPath(dataDirectory), text.data(), text.size(), 0600);
}

std::optional<StartupMark> readStartupMark(const std::string& dataDirectory)
{
    const std::string path = startupMarkPath(dataDirectory);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxMarkBytes) {
        text.resize(static_cast<std::size_t>(kMaxMarkBytes) + 1);
        const ssize_t n = ::read(fd, text.data(), text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    if (text.empty() || text.size() > static_cast<std::size_t>(kMaxMarkBytes))
        return std::nullopt;

    const nlohmann::json doc = Corvanta::Common::readJson(text, "start-up mark");
    if (!doc.is_object())
        return std::nullopt;
    const auto pid = doc.find("pid");
    if (pid == doc.end() || !pid->is_number_integer() || pid->get<long long>() <= 0 ||
        pid->get<long long>() > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    StartupMark mark;
    mark.pid = static_cast<pid_t>(pid->get<long long>());
    if (const auto version = doc.find("version"); version != doc.end() && version->is_string())
        mark.version = version->get<std::string>();
    if (const auto time = doc.find("time"); time != doc.end() && time->is_number_integer())
        mark.timeMs = time->get<long long>();
    if (const auto stage = doc.find("stage"); stage != doc.end()) {
        // Only the stages an agent writes; anything else is no mark.
        if (!stage->is_string() || (stage->get<std::string>() != kStageLogin && stage->get<std::string>() != kStageStarted))
            return std::nullopt;
        mark.stage = stage->get<std::string>();
    }
    return mark;
}

} // namespace Corvanta::Common::Updates
