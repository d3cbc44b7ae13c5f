#pragma once
// The credential switches of the agent's command line:
//   <program> /CREDENTIALS:NTDOMAIN /adduser:<alias> /USERNAME:<user> [/PASSWORD:<password>] [/DOMAIN:<domain>]
//   <program> /CREDENTIALS:NTDOMAIN /showuser:<alias> | /deluser:<alias> | /reuser:<alias>
// Adding without "/PASSWORD:" reads the password from the first line of
// standard input, which keeps it out of the process list. The password is
// never printed: the read line shows "***".

#include "agentlib/credentials/credential_resources.h"
#include "agentlib/persistence/types.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Persistence::v1 {
class Context;
}

namespace Corvanta::AgentLib::Credentials {

using OutputLines = std::vector<std::string>;

// Which operation the arguments ask for (argument 0 is the program).
struct CredentialSwitches {
    bool hasAlias = false;  // false when no operation switch was found
    std::wstring alias;     // the rest of the operation argument, possibly empty
    std::int32_t kind = 0;  // 0 none, 1 add, 2 show, 3 delete, 4 restore
    bool ntDomain = false;  // argument 1 is "/CREDENTIALS:NTDOMAIN..."
};

// Runs the operation the arguments name, appending the transcript lines
// ("parse command line arguments", "process", the operation switch, the read
// line, "completed ..."). passwordInput: read for an add without a password.
CredentialOpStatus credentialsFromArgs(Persistence::v1::Context& context, const std::vector<std::wstring>& argv,
                                       OutputLines& lines, std::istream* passwordInput = nullptr);

CredentialOpStatus credentialOperation(Persistence::v1::Context& context, Persistence::Types::credential_t& credential,
                                       const CredentialSwitches& switches, const std::vector<std::wstring>& argv,
                                       OutputLines& lines, std::istream* passwordInput = nullptr);

// The alias in UTF-8; throws persistent_exception for a missing, empty or
// refused alias.
std::string parseAliasArgument(const std::vector<std::wstring>& argv, const std::wstring* aliasw);

// Alias, user name, password and domain of an add; throws persistent_exception
// when the alias, the user name or the password is missing.
Persistence::Types::credential_t& parseCredentialArguments(const std::vector<std::wstring>& argv,
                                                           const std::wstring* aliasw,
                                                           Persistence::Types::credential_t& credential,
                                                           std::istream* passwordInput = nullptr);

const CredentialOpStatus& appendCredentialReadLine(const CredentialOpStatus& status,
                                                   const Persistence::Types::credential_t& credential,
                                                   OutputLines& lines);
const CredentialOpStatus& credentialResultText(const CredentialOpStatus& status, OutputLines& lines);

// True when argument 1 begins with "/CREDENTIALS:" (case-sensitive).
bool isCredentialCommandLine(const std::vector<std::string>& args);

// An argument as it may appear in a log: "/PASSWORD:..." becomes "/PASSWORD:***".
std::string maskCredentialArgument(const std::string& argument);

// The whole credential mode of the entry point: converts the UTF-8 arguments,
// opens the credential database (failures go to err), runs the operation and
// writes each transcript line to out. The exit status is 0 in every case.
int runCredentialCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                             std::ostream& err, const std::function<std::string()>& passPhrase);

} // namespace Corvanta::AgentLib::Credentials
