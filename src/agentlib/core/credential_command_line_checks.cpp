#include "agentlib/core/credential_command_line_checks.h"

#include "agentlib/credentials/credential_switches.h"

#include <cctype>

namespace Corvanta::AgentLib::CredentialCommandLine {

namespace {

const char* const kSqlKeywords[] = {"SELECT ", "UPDATE ", "INSERT ", "CREATE ", "SET ",
                                    "BEGIN ",  "TRANSACTION ", "FROM ", "WHERE "};

bool startsWith(const std::wstring& text, const wchar_t* prefix, std::size_t& prefixLength)
{
    prefixLength = std::char_traits<wchar_t>::length(prefix);
    return text.compare(0, prefixLength, prefix) == 0;
}

} // namespace

bool hasNoSqlKeywords(const std::string& text)
{
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* keyword : kSqlKeywords) {
        if (upper.find(keyword) != std::string::npos)
            return false;
    }
    return true;
}

CredentialOperation readOperation(const std::vector<std::wstring>& args)
{
    CredentialOperation result;
    if (args.size() < 3)
        return result;

    using namespace Credentials;
    const struct {
        const wchar_t* prefix;
        std::uint8_t operation;
    } operations[] = {{AddUserSwitchW, 1}, {ShowUserSwitchW, 2}, {DeleteUserSwitchW, 3}, {RestoreUserSwitchW, 4}};
    for (const auto& op : operations) {
        std::size_t length = 0;
        if (startsWith(args[2], op.prefix, length)) {
            result.operation = op.operation;
            result.value = args[2].substr(length);
            break;
        }
    }

    std::size_t length = 0;
    if (startsWith(args[1], CredentialsSwitchW, length)) {
        std::size_t kindLength = 0;
        result.isNtDomain = startsWith(args[1].substr(length), NtDomainCredentialKindW, kindLength);
    }
    return result;
}

} // namespace Corvanta::AgentLib::CredentialCommandLine
