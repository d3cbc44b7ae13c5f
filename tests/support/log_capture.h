#pragma once
// Sends the process's log into a private temporary folder (once per test
// binary) so that tests can check the lines a statement wrote.
//
//   Corvanta::Test::LogCapture log;      // marks the current end of the log
//   ... code under test ...
//   EXPECT_THAT(log.text(), HasSubstr("expected line"));

#include <string>

namespace Corvanta::Test {

class LogCapture {
public:
    LogCapture();
    // Everything logged since construction (or the last reset()).
    std::string text() const;
    void reset();
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // Folder the test log lives in.
    static std::string directory();
    // Points the logger back at the test log after code under test re-opened
    // it elsewhere (the uninstall log set-up does).
    static void reattach();

private:
    std::string file_;
    long long offset_ = 0;
};

// The severity letter of the first line of `log` that holds `needle`: the
// letter after the line's time (of day, or date and time); '?' when no line
// holds it.
char severityOf(const std::string& log, const std::string& needle);

} // namespace Corvanta::Test
