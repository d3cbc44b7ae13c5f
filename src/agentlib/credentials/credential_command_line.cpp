#include "agentlib/credentials/credential_command_line.h"

#include "agent-common/commonutils_text.h"
#include "agentlib/persistence/context.h"
#include "agentlib/persistence/open_context.h"
#include "agentlib/persistence/persistent_exception.h"

#include <cctype>
#include <exception>
#include <istream>
#include <ostream>

namespace Corvanta::AgentLib::Credentials {

namespace {

using Persistence::Types::credential_t;

constexpr char kCredentialsSwitch[] = "/CREDENTIALS:";
constexpr wchar_t kCredentialsSwitchW[] = L"/CREDENTIALS:";
constexpr wchar_t kNtDomainW[] = L"NTDOMAIN";
constexpr char kAddUser[] = "/adduser:";
constexpr char kShowUser[] = "/showuser:";
constexpr char kDeleteUser[] = "/deluser:";
constexpr char kRestoreUser[] = "/reuser:";
constexpr wchar_t kDomainW[] = L"/DOMAIN:";
constexpr wchar_t kUserNameW[] = L"/USERNAME:";
constexpr wchar_t kPasswordW[] = L"/PASSWORD:";
constexpr char kPassword[] = "/PASSWORD:";

bool startsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Switch values that look like SQL are refused. Values are bound as SQL
// parameters anyway; this only keeps odd aliases out of the store.
bool isAllowedAlias(const std::string& alias)
{
    static const char* const keywords[] = {"SELECT ", "UPDATE ", "INSERT ", "CREATE ",     "SET ",
                                           "BEGIN ",  "TRANSACTION ", "FROM ", "WHERE "};
    std::string upper(alias);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* keyword : keywords) {
        if (upper.find(keyword) != std::string::npos)
            return false;
    }
    return true;
}

CredentialSwitches classifyCredentialSwitches(const std::vector<std::wstring>& argv)
{
    CredentialSwitches result;
    if (argv.size() < 3)
        return result;
    static const struct {
        const wchar_t* prefix;
        std::int32_t kind;
    } operations[] = {{L"/adduser:", 1}, {L"/showuser:", 2}, {L"/deluser:", 3}, {L"/reuser:", 4}};
    for (const auto& op : operations) {
        const std::wstring prefix(op.prefix);
        if (startsWith(argv[2], prefix)) {
            result.hasAlias = true;
            result.alias = argv[2].substr(prefix.size());
            result.kind = op.kind;
            break;
        }
    }
    const std::wstring typeSwitch(kCredentialsSwitchW);
    result.ntDomain = startsWith(argv[1], typeSwitch) && startsWith(argv[1].substr(typeSwitch.size()), kNtDomainW);
    return result;
}

std::string emptyAliasText()
{
    return std::string(kAddUser) + "|" + kShowUser + "|" + kDeleteUser + "|" + kRestoreUser + "{alias} expected";
}

std::string readPasswordLine(std::istream& in)
{
    std::string line;
    if (!std::getline(in, line))
        return std::string();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

std::string parseAliasArgument(const std::vector<std::wstring>& argv, const std::wstring* aliasw)
{
    VR_PERSIST_EXPECT(argv.size() > 2);
    VR_PERSIST_EXPECT(aliasw != NULL);
    const std::string alias = CommonUtils::toUtf8(*aliasw);
    if (alias.empty())
        VR_PERSIST_FAIL(emptyAliasText());
    if (!isAllowedAlias(alias))
        VR_PERSIST_FAIL("this data is not allowed");
    return alias;
}

credential_t& parseCredentialArguments(const std::vector<std::wstring>& argv, const std::wstring* aliasw,
                                       credential_t& credential, std::istream* passwordInput)
{
    VR_PERSIST_EXPECT(argv.size() > 3);
    VR_PERSIST_EXPECT(aliasw != NULL);
    credential.alias = CommonUtils::toUtf8(*aliasw);
    const std::wstring domainSwitch(kDomainW), userSwitch(kUserNameW), passwordSwitch(kPasswordW);
    for (std::size_t i = 3; i < argv.size(); ++i) {
        const std::wstring& arg = argv[i];
        if (startsWith(arg, domainSwitch))
            credential.domain = CommonUtils::toUtf8(arg.substr(domainSwitch.size()));
        else if (startsWith(arg, userSwitch))
            credential.username = CommonUtils::toUtf8(arg.substr(userSwitch.size()));
        else if (startsWith(arg, passwordSwitch))
            credential.password = CommonUtils::toUtf8(arg.substr(passwordSwitch.size()));
    }
    if (credential.alias.empty())
        VR_PERSIST_FAIL(emptyAliasText());
    if (!isAllowedAlias(credential.alias))
        VR_PERSIST_FAIL("this data is not allowed");
    if (credential.username.empty())
        VR_PERSIST_FAIL("/USERNAME:{username} expected");
    if (credential.password.empty() && passwordInput)
        credential.password = readPasswordLine(*passwordInput);
    if (credential.password.empty())
        VR_PERSIST_FAIL("/PASSWORD:{password} expected");
    return credential;
}

const CredentialOpStatus& appendCredentialReadLine(const CredentialOpStatus& status, const credential_t& credential,
                                                   OutputLines& lines)
{
    if (!status.failed && !status.notFound) {
        lines.push_back(std::string("Local Credentials Storage Read: ") + kAddUser + credential.alias + " " +
                        "/DOMAIN:" + credential.domain + " " + "/USERNAME:" + credential.username + " " + kPassword +
                        "***");
    }
    return status;
}

const CredentialOpStatus& credentialResultText(const CredentialOpStatus& status, OutputLines& lines)
{
    if (status.failed)
        lines.push_back("completed failed " + status.text);
    else if (status.notFound)
        lines.push_back("completed not found");
    else
        lines.push_back("completed ok");
    return status;
}

CredentialOpStatus credentialOperation(Persistence::v1::Context& context, credential_t& credential,
                                       const CredentialSwitches& switches, const std::vector<std::wstring>& argv,
                                       OutputLines& lines, std::istream* passwordInput)
{
    const std::wstring* aliasw = switches.hasAlias ? &switches.alias : nullptr;
    switch (switches.kind) {
    case 1:
        lines.push_back(kAddUser);
        parseCredentialArguments(argv, aliasw, credential, passwordInput);
        return addCredentialResource(context, credential);
    case 2: {
        lines.push_back(kShowUser);
        const std::string alias = parseAliasArgument(argv, aliasw);
        return appendCredentialReadLine(getCredentialResource(context, alias, credential), credential, lines);
    }
    case 3: {
        lines.push_back(kDeleteUser);
        const std::string alias = parseAliasArgument(argv, aliasw);
        return deleteCredentialResource(context, alias, credential);
    }
    case 4: {
        lines.push_back(kRestoreUser);
        const std::string alias = parseAliasArgument(argv, aliasw);
        return appendCredentialReadLine(restoreCredentialResource(context, alias, credential), credential, lines);
    }
    default:
        return CredentialOpStatus{"unknown operation requested", true, false};
    }
}

CredentialOpStatus credentialsFromArgs(Persistence::v1::Context& context, const std::vector<std::wstring>& argv,
                                       OutputLines& lines, std::istream* passwordInput)
{
    CredentialOpStatus status{"unknown operation requested", true, false};
    try {
        lines.push_back("parse command line arguments");
        const CredentialSwitches switches = classifyCredentialSwitches(argv);
        lines.push_back("process");
        if (switches.ntDomain) {
            credential_t credential;
            status = credentialOperation(context, credential, switches, argv, lines, passwordInput);
        } else {
            status = CredentialOpStatus{"unknown resource type requested", true, false};
        }
    } catch (const std::exception& e) {
        const std::string text = e.what();
        status = CredentialOpStatus{text.empty() ? "unknown exception at credentialsFromArgs" : text, true, false};
    } catch (...) {
        status = CredentialOpStatus{"unknown exception at credentialsFromArgs", true, false};
    }
    credentialResultText(status, lines);
    return status;
}

bool isCredentialCommandLine(const std::vector<std::string>& args)
{
    return args.size() > 1 && args[1].compare(0, sizeof kCredentialsSwitch - 1, kCredentialsSwitch) == 0;
}

std::string maskCredentialArgument(const std::string& argument)
{
    if (argument.compare(0, sizeof kPassword - 1, kPassword) == 0)
        return std::string(kPassword) + "***";
    return argument;
}

int runCredentialCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                             std::ostream& err, const std::function<std::string()>& passPhrase)
{
    std::vector<std::wstring> argv;
    try {
        for (const std::string& arg : args)
            argv.push_back(CommonUtils::fromUtf8(arg));
    } catch (const std::exception& e) {
        err << "Invalid command line argument: " << e.what() << std::endl;
        return 0;
    }
    const auto context = Persistence::openPersistenceContext(passPhrase, err);
    if (!context)
        return 0;
    OutputLines lines;
    credentialsFromArgs(*context, argv, lines, &in);
    for (const std::string& line : lines)
        out << line << "\n";
    out.flush();
    return 0;
}

} // namespace Corvanta::AgentLib::Credentials
