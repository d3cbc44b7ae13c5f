#include "agent-common/once_per_episode.h"

#include "agent-common/json_document.h"

#include <fmt/format.h>

namespace Corvanta::Common {

std::string OncePerEpisode::Ended::text() const
{
    return fmt::format("Not written again: {} more \"{}\" lines of {} in {} s", repeats, line, source, seconds);
}

bool OncePerEpisode::over(const Episode& e, TimePoint now) const
{
    // A time before the episode's own (impossible on the steady clock) ends
    // nothing.
    return (now > e.last && now - e.last >= limits_.quiet) || (now > e.first && now - e.first >= limits_.longest);
}

OncePerEpisode::Ended OncePerEpisode::endOf(const Episode& e)
{
    Ended ended;
    ended.line = e.line;
    ended.source = e.source;
    ended.repeats = e.repeats;
    ended.seconds = std::chrono::duration_cast<std::chrono::seconds>(e.last - e.first).count();
    return ended;
}

bool OncePerEpisode::admit(std::string_view line, std::string_view source, TimePoint now, std::vector<Ended>& ended)
{
    std::string name = textExcerpt(source, limits_.sourceBytes);
    std::lock_guard<std::mutex> lock(mutex_);
    std::string key = std::string(line) + '\n' + name;
    auto it = episodes_.find(key);
    if (it == episodes_.end() && episodes_.size() >= limits_.sources) {
        name = kOtherSources;
        key = std::string(line) + '\n' + name;
        it = episodes_.find(key);
    }
    if (it != episodes_.end() && over(it->second, now)) {
        if (it->second.repeats > 0)
            ended.push_back(endOf(it->second));
        episodes_.erase(it);
        it = episodes_.end();
    }
    if (it != episodes_.end()) {
        ++it->second.repeats;
        if (now > it->second.last)
            it->second.last = now;
        return false;
    }
    // The shared episode of the other sources may have to go past the bound
    // by one per line: the lines are the caller's fixed texts, few.
    Episode e;
    e.line = std::string(line);
    e.source = std::move(name);
    e.first = now;
    e.last = now;
    episodes_.emplace(std::move(key), std::move(e));
    return true;
}

std::vector<OncePerEpisode::Ended> OncePerEpisode::sweep(TimePoint now)
{
    std::vector<Ended> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = episodes_.begin(); it != episodes_.end();) {
        if (!over(it->second, now)) {
            ++it;
            continue;
        }
        if (it->second.repeats > 0)
            ended.push_back(endOf(it->second));
        it = episodes_.erase(it);
    }
    return ended;
}

std::vector<OncePerEpisode::Ended> OncePerEpisode::endAll()
{
    std::vector<Ended> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, e] : episodes_)
        if (e.repeats > 0)
            ended.push_back(endOf(e));
    episodes_.clear();
    return ended;
}

std::size_t OncePerEpisode::open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return episodes_.size();
}

} // namespace Corvanta::Common
