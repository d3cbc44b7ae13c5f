// A script of the server's library as the script cache fetches it: the
// payload read into a script (code, language, variables, the settings of
// binary installs and file transfers with their helper scripts and files),
// the checks made before it runs (variables without unsafe characters, the
// address, the file name taken from it) and the texts the log gets. No
// address is looked up: the file information of an address is unknown here.
//
// Input: the payload.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "agent-common/url_helpers.h"
#include "agentlib/scripting/script.h"

#include <nlohmann/json.hpp>

using namespace Corvanta::AgentLib::Scripting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool offline = [] {
        Corvanta::Fuzz::prepareProcess();
        setFileInfoFunction([](const std::string&) { return std::optional<Corvanta::Common::UrlFileInfo>(); });
        return true;
    }();
    (void)offline;
    const nlohmann::json payload = Corvanta::Common::readJson(Corvanta::Fuzz::bytesText(data, size), "script payload");
    if (payload.is_discarded())
        return 0;

    Script script;
    script.fromJson(payload);
    std::string error;
    (void)script.validate(error);
    std::wstring offending;
    (void)script.checkVariables(offending);
    (void)script.variablesText(64, std::string(", "));
    (void)script.variablesText(64, std::wstring(L", "));
    try {
        (void)script.scriptFileExtension();
        (void)script.interpreterCommand(true, true);
    } catch (const std::invalid_argument&) {
        // a language without an extension: the runner refuses the script
    }
    script.addVariable(L"EXTRA", L"1; rm -rf /", false);
    (void)script.checkVariables(offending);
    if (!payload.is_object())
        return 0;
    // The readers the payload reader uses, on their own: both let the JSON
    // library's errors reach the caller (fromJson turns them into a failed
    // script).
    try {
        (void)Script::parseVariables(payload.value("scriptVariables", nlohmann::json()));
    } catch (const nlohmann::json::exception&) {
    }
    try {
        (void)parseHelperScript(payload.value("preInstallScript", nlohmann::json()));
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
