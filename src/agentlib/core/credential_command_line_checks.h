#pragma once
// Two checks the credential command line makes on its arguments.

#include <cstdint>
#include <string>
#include <vector>

namespace Corvanta::AgentLib {

// What the command line asks for.
struct CredentialOperation {
    std::wstring value;         // rest of the operation argument after its switch
    std::uint8_t operation = 0; // 0 none, 1 add, 2 show, 3 delete, 4 restore
    bool isNtDomain = false;    // argument 1 is "/CREDENTIALS:NTDOMAIN..."
};

namespace CredentialCommandLine {

// True when the text holds none of "SELECT ", "UPDATE ", "INSERT ", "CREATE ",
// "SET ", "BEGIN ", "TRANSACTION ", "FROM ", "WHERE " (case-insensitive plain
// substring search; the blank is part of each keyword). This is only the
// visible refusal of odd switch values: the credential store binds every
// value as an SQL parameter and never relies on it.
bool hasNoSqlKeywords(const std::string& text);

// Classifies the arguments (argument 0 is the program): argument 2 against the
// operation switches (case-sensitive prefixes), argument 1 for the domain
// type. Fewer than three arguments: nothing.
CredentialOperation readOperation(const std::vector<std::wstring>& args);

} // namespace CredentialCommandLine
} // namespace Corvanta::AgentLib
