#pragma once
// Small fake programs put first on PATH for the lifetime of the scope: shell
// scripts in a private temporary folder. PATH is restored and the folder
// removed at scope end.
//
//   Corvanta::Test::FakePrograms bin;
//   bin.add("systemctl", "echo active\nexit 0\n");        // script body
//   bin.addRecording("crontab", "fixture output\n", 0);   // logs its calls
//   ... code under test runs "systemctl" / "crontab" by name ...
//   EXPECT_EQ(bin.calls("crontab"), (std::vector<std::vector<std::string>>{{"-l"}}));

#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Test {

class FakePrograms {
public:
    FakePrograms();
    ~FakePrograms();
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Writes an executable "#!/bin/sh" script with this body; returns its path.
    std::string add(const std::string& name, const std::string& shellBody);
    // A program that records its arguments, prints output (byte for byte) and
    // exits with exitCode.
    std::string addRecording(const std::string& name, const std::string& output = {}, int exitCode = 0);
    // Argument lists of every call of a recording program, in call order.
    std::vector<std::vector<std::string>> calls(const std::string& name) const;

    // The folder that is first on PATH.
    const std::string& dir() const { return binDir_; }
    // A scratch folder next to it (for files the scripts read or write).
    std::string scratch() const;

private:
    TempDir root_;
    std::string binDir_;
    std::unique_ptr<ScopedEnv> path_;
};

} // namespace Corvanta::Test
