#pragma once
// A script of the server's script library as the agent holds it: identity,
// text (or, for binary installs and file transfers, the address of the file;
// for binary runs the path to run), type, script variables and the settings
// of binary installs and file transfers. Read from the payload the script
// cache fetches, completed by the action that uses it, checked with validate
// before it runs. Scripts are values: every action holds its own copy.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Corvanta::Common {
struct UrlFileInfo;
}

namespace Corvanta::AgentLib::Scripting {

class Action;

// The uid a script or helper script takes when it is given none.
inline constexpr char NO_SCRIPT_UID[] = "27fff671-0b63-4a49-b1d2-7d7fed5a7284";

// The languages a script may have to run here ("binary_run" is not one).
extern const std::vector<std::string> SUPPORTED_LANGUAGES;
// Language -> script file extension (with its dot).
extern const std::map<std::string, std::string> LANGUAGE_EXTENSIONS;

struct ScriptVariable {
    std::wstring value;
    bool secure = false;
};
// Name -> variable, in name order.
using ScriptVariables = std::map<std::wstring, ScriptVariable>;

// A pre- or post-install script of a binary install.
struct HelperScript {
    std::string scriptId; // decimal digits
    std::string scriptUid = NO_SCRIPT_UID;
    ScriptVariables variables;
    std::vector<std::string> parameterValues;
    std::map<std::string, unsigned> parameterIndex;

    // The value of a text parameter; the shared empty text when absent.
    const std::string& parameter(const std::string& name) const;
};

// A file to fetch before a binary install.
struct HelperFile {
    std::string fileExtension;
    std::string fileName;
    std::string sha256; // lower case
    std::string installerURL;
    bool accepted = false;
};

struct InstallOutcome {
    bool proceed = true;
    std::string output;
};

// The file information of an address. The default asks the host
// (Common::getFileInfoFromUrl); tests install their own answer. Thread-safe;
// an empty function restores the default.
using FileInfoFunction = std::function<std::optional<Common::UrlFileInfo>(const std::string& url)>;
void setFileInfoFunction(FileInfoFunction function);

class Script {
public:
    std::string code;
    std::string scriptId;
    std::string scriptUid = NO_SCRIPT_UID;
    std::string name;
    std::string scriptParam;
    std::string language;
    std::int32_t version = 0;
    std::int32_t architectures = 0; // 1 = 32-bit, 2 = 64-bit
    std::string contentHash;
    std::string sha256;
    std::int32_t loadedFromFile = 0;
    std::string fileExtension; // without the dot
    std::string fileName;      // without the extension
    std::string destination;
    bool parseFailed = false;
    // The server answered that it has no such script (HTTP 404) and no copy
    // was cached: asking again will not bring it.
    bool missingOnServer = false;
    // The script came but could not be written to the local copy (a full
    // disk, say): the reason. Trying again at once will not help.
    std::string storeError;
    // The agent began to stop while the script was fetched: what there is
    // (a cached copy, or nothing) is not the answer, and no attempt is made
    // now.
    bool fetchCut = false;
    bool invalidUrl = false;
    bool nameFromUrl = false;
    bool expand = false;
    bool cancelOnPreScriptFail = false;
    ScriptVariables variables;
    HelperScript preInstallScript;
    HelperScript postInstallScript;
    std::vector<HelperFile> helperFiles;

    // True once the agent stops (asked while a request of the parse waits).
    using StopCheck = std::function<bool()>;

    // Fills the record from a script payload; never fails: a payload it
    // cannot read sets parseFailed (name "Not Found", no code). The file
    // information request of an installer named by its address ends when
    // `stopped` answers true; the record is then marked fetchCut.
    void fromJson(const nlohmann::json& payload, const StopCheck& stopped = {});
    // The variables of the payload's "scriptVariables"; a value of the wrong
    // type throws the JSON library's type error.
    static ScriptVariables parseVariables(const nlohmann::json& value);
    void setVariables(const ScriptVariables& map) { variables = map; }
    // Sets the variable here and in both helper scripts.
    void addVariable(const std::wstring& name, const std::wstring& value, bool secure);
    void setScriptParam(const std::string& param) { scriptParam = param; }

    // "A = 1, B = *****": secure values hidden, the chain token left out,
    // values longer than maxValue cut and marked with "...".
    std::wstring variablesText(std::size_t maxValue, const std::wstring& separator) const;
    std::string variablesText(std::size_t maxValue, const std::string& separator) const;
    // False when a value holds an unsafe command character; the offending
    // names are appended, separated by ", ".
    bool checkVariables(std::wstring& offending) const;
    // True when the script can run; otherwise the reason in `error`.
    bool validate(std::string& error) const;
    // ".sh" for scripts; the installer's own extension (without a dot) for
    // binary installs and file transfers. Throws std::invalid_argument for a
    // language without an extension.
    std::string scriptFileExtension() const;
    std::string interpreterCommand(bool noProfile, bool noPolicy) const;

    // The type-specific part of a payload (binary run, binary install, file
    // transfer); throws on missing or mistyped members.
    void parseBinarySettings(const nlohmann::json& payload, const StopCheck& stopped = {});
    // Removes blanks and checks the address; false (address unchanged) when
    // it is not a valid URL.
    bool validateUrl(std::string& url) const;
    // File name and extension from the address in `code` (a HEAD request
    // that `stopped` ends; cut by it, nothing is named and fetchCut is set).
    void resolveFileName(const StopCheck& stopped = {});
};

// A pre- or post-install script from its JSON ({} and null give the default).
HelperScript parseHelperScript(const nlohmann::json& value);

// What a binary install does after its pre-install script ended with
// `exitCode`: cancelled (with the report text) or on.
InstallOutcome formatInstallOutput(const Action& action, int exitCode, const std::string& preOutput,
                                   bool hasPostScript);

// True for identifiers a path or address may be built from: decimal digits,
// or a GUID.
bool isUsableScriptId(const std::string& id);

// Reads the parameters under `key` of `json` into values and index (emptied
// first); object-valued members go to `objects` when given. Shared with the
// action reader.
void readParameters(const nlohmann::json& json, const char* key, std::vector<std::string>& values,
                    std::map<std::string, unsigned>& index, std::map<std::string, nlohmann::json>* objects);

} // namespace Corvanta::AgentLib::Scripting
