#pragma once
// The values of one input that each earn a line of their own (a name the
// agent does not know, say): each distinct value once, and only the first
// few distinct ones; the values past them are counted, for one line that
// says how many there were. What one input writes to the log is thus a few
// lines, whatever it holds: a server document of a megabyte of unknown
// names would otherwise write a line per name and rotate the agent's
// earlier logs away.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace Corvanta::Common {

class NamedOnce {
public:
    // Distinct values one input names in the log; a real one has none or
    // one or two.
    static constexpr std::size_t kDefaultBound = 10;

    explicit NamedOnce(std::size_t bound = kDefaultBound) : bound_(bound) {}

    // True when `value` is to be named now: not named before and within the
    // bound. A repeat of a named value is neither named nor counted; any
    // other value past the bound is counted (its repeats too: past the bound
    // nothing more is remembered).
    bool add(std::string_view value);
    // The values past the bound, not named.
    std::size_t unnamed() const { return unnamed_; }

private:
    std::size_t bound_;
    std::unordered_set<std::string> named_;
    std::size_t unnamed_ = 0;
};

} // namespace Corvanta::Common
