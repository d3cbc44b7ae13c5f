#include "agentlib/policy/comparator.h"

#include <stdexcept>

namespace Corvanta::Common {

namespace {
struct Row {
    const char* name;
    bool (*compare)(const int&, const int&);
};

constexpr Row kOperators[] = {
    {"GE", [](const int& v, const int& t) { return v >= t; }},
    {"LE", [](const int& v, const int& t) { return v <= t; }},
    {"GT", [](const int& v, const int& t) { return v > t; }},
    {"LT", [](const int& v, const int& t) { return v < t; }},
    {"EQ", [](const int& v, const int& t) { return v == t; }},
    {"NE", [](const int& v, const int& t) { return v != t; }},
    {"ANY", [](const int&, const int&) { return true; }},
    {"NONE", [](const int&, const int&) { return false; }},
};
} // namespace

Comparator<int>::compare_t Comparator<int>::create_condition_operator(const std::string& name)
{
    for (const Row& row : kOperators) {
        if (name == row.name)
            return row.compare;
    }
    throw std::invalid_argument("unknown condition operator \"" + name + "\"");
}

bool Comparator<int>::is_known(const std::string& name)
{
    for (const Row& row : kOperators) {
        if (name == row.name)
            return true;
    }
    return false;
}

} // namespace Corvanta::Common
