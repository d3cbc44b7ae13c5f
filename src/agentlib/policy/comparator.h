#pragma once
// Integer comparison operators named by policy texts: "GE", "LE", "GT", "LT",
// "EQ", "NE", "ANY" (always true) and "NONE" (always false). Names are
// compared exactly.

#include <functional>
#include <string>

namespace Corvanta::Common {

template <typename T>
class Comparator;

template <>
class Comparator<int> {
public:
    using value_t = const int&;
    using threshold_t = int;
    using compare_t = std::function<bool(const int& value, const int& threshold)>;

    // Throws std::invalid_argument for a name that is none of the eight.
    static compare_t create_condition_operator(const std::string& name);
    // True when the name is one of the eight.
    static bool is_known(const std::string& name);
};

} // namespace Corvanta::Common
