#pragma once
// Sets TZ for this test process only (the machine's zone is never touched)
// and restores the previous value at scope end.

#include <cstdlib>
#include <ctime>
#include <string>

namespace Corvanta::Test {

class ScopedTz {
public:
    explicit ScopedTz(const char* zone)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (old)
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTz()
    {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

} // namespace Corvanta::Test
