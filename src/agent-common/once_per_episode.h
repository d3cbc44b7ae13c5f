#pragma once
// A log line that something outside the agent can make it write again and
// again (a local account connecting in a loop, a caller naming procedures
// that do not exist, a document refused on every read): written the first
// time of an episode of its source, its repeats only counted, and one line
// that tells how many when the episode ends. Whatever a source keeps doing,
// the log gets two lines of it per episode, never enough to rotate the
// agent's earlier logs away.
//
// An episode of a line and a source begins with the first line written and
// ends once that source has not made the line again for `quiet`, or, for a
// source that never stops, after `longest`: then a new episode begins with
// its next line. Ended episodes come back from admit() (the episode of the
// line asked about), sweep() (any whose time ran out: call it from a timer)
// and endAll() (at the stop); only those with repeats are returned, each
// for one counting line.
//
// Bounded: at most `sources` episodes are open at a time; lines of further
// sources share one episode per line (named "other sources"). A source's
// name is kept only up to `sourceBytes`. Safe to use from several threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Corvanta::Common {

class OncePerEpisode {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Limits {
        std::chrono::milliseconds quiet{60000};
        std::chrono::milliseconds longest{3600000};
        std::size_t sources = 1024;
        std::size_t sourceBytes = 128;
    };
    // An episode that ended with repeats that were not written.
    struct Ended {
        std::string line;
        std::string source;
        std::uint64_t repeats = 0;
        std::int64_t seconds = 0; // from its first line to its last
        // "Not written again: <repeats> more "<line>" lines of <source> in <seconds> s"
        std::string text() const;
    };

    OncePerEpisode() : OncePerEpisode(Limits{}) {}
    explicit OncePerEpisode(Limits limits) : limits_(limits) {}

    // True when `line` of `source` is to be written now; false when it is a
    // repeat within the open episode (counted). An episode of the same line
    // and source whose time ran out is ended first and appended to `ended`.
    bool admit(std::string_view line, std::string_view source, TimePoint now, std::vector<Ended>& ended);
    // Ends every episode whose time ran out.
    std::vector<Ended> sweep(TimePoint now);
    // Ends every episode.
    std::vector<Ended> endAll();
    // Episodes open (tests).
    std::size_t open() const;

    static constexpr const char* kOtherSources = "other sources";

private:
    struct Episode {
        std::string line;
        std::string source;
        TimePoint first{};
        TimePoint last{};
        std::uint64_t repeats = 0;
    };
    bool over(const Episode& e, TimePoint now) const;
    static Ended endOf(const Episode& e);

    Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Episode> episodes_;
};

} // namespace Corvanta::Common
