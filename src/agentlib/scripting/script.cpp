#include "agentlib/scripting/script.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/job_states.h"
#include "agent-common/job_vocabulary.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "agent-common/url_helpers.h"
#include "agentlib/core/awptree.h"
#include "agentlib/scripting/action.h"
#include "logging/vr_log.h"

#include <QByteArray>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Corvanta::AgentLib::Scripting {

const std::vector<std::string> SUPPORTED_LANGUAGES = {"sh", "binary_install", "file_transfer"};
const std::map<std::string, std::string> LANGUAGE_EXTENSIONS = {{"sh", ".sh"}};

namespace {

constexpr char kBinaryInstall[] = "binary_install";
constexpr char kBinaryRun[] = "binary_run";
constexpr char kFileTransfer[] = "file_transfer";
constexpr char kFallbackName[] = "installer";
const std::vector<std::string> kInstallerExtensions = {"dmg", "pkg"};

std::mutex g_fileInfoMutex;
FileInfoFunction g_fileInfo;

std::optional<Common::UrlFileInfo> fileInfoOf(const std::string& url, const Script::StopCheck& stopped)
{
    FileInfoFunction function;
    {
        std::lock_guard<std::mutex> lock(g_fileInfoMutex);
        function = g_fileInfo;
    }
    return function ? function(url) : Common::getFileInfoFromUrl(url, std::string(), stopped);
}

std::wstring wide(const std::string& utf8) { return CommonUtils::widen(utf8); }

// The elements of an array, the member values of an object, a single other
// value as one element, nothing for null.
std::vector<std::string> textElements(const nlohmann::json& value)
{
    std::vector<std::string> out;
    if (value.is_null())
        return out;
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value)
            out.push_back(element.get<std::string>());
    } else {
        out.push_back(value.get<std::string>());
    }
    return out;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + items[i];
    return out;
}

// A name the agent writes a file under: only its last path element, and
// "installer" when nothing usable is left.
std::string safeFileName(const std::string& name)
{
    std::string last = name;
    const auto slash = last.find_last_of('/');
    if (slash != std::string::npos)
        last = last.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos)
        return kFallbackName;
    return last;
}

// An extension: no path separators, no NUL; empty when unusable.
std::string safeExtension(const std::string& extension)
{
    if (extension.find_first_of(std::string("/\0", 2)) != std::string::npos || extension == "." || extension == "..")
        return std::string();
    return extension;
}

std::string percentDecoded(const std::string& text)
{
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray::fromStdString(text));
    return decoded.toStdString();
}

} // namespace

void setFileInfoFunction(FileInfoFunction function)
{
    std::lock_guard<std::mutex> lock(g_fileInfoMutex);
    g_fileInfo = std::move(function);
}

bool isUsableScriptId(const std::string& id)
{
    if (id.empty())
        return false;
    if (std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return CommonUtils::isGuid(id.c_str());
}

const std::string& HelperScript::parameter(const std::string& name) const
{
    const auto it = parameterIndex.find(name);
    if (it == parameterIndex.end() || it->second >= parameterValues.size())
        return Common::EmptyText;
    return parameterValues[it->second];
}

void readParameters(const nlohmann::json& json, const char* key, std::vector<std::string>& values,
                    std::map<std::string, unsigned>& index, std::map<std::string, nlohmann::json>* objects)
{
    values.clear();
    index.clear();
    if (!json.is_object())
        return;
    const auto params = json.find(key);
    if (params == json.end() || params->is_null() || params->is_string())
        return;
    for (auto it = params->begin(); it != params->end(); ++it) {
        const nlohmann::json& value = it.value();
        // key() refuses anything but object members (the library's iterator
        // error): parameters come as an object.
        const std::string name = it.key();
        if (value.is_null()) {
            VRLOG_DEBUG("JSON value is null for {}", name);
            continue;
        }
        if (value.is_object()) {
            if (objects)
                (*objects)[name] = value;
            continue;
        }
        std::string text;
        if (value.is_number())
            text = std::to_string(Common::jsonInteger<std::int32_t>(value));
        else if (value.is_boolean())
            text = value.get<bool>() ? "true" : "false";
        else
            text = value.get<std::string>();
        index[name] = static_cast<unsigned>(values.size());
        values.push_back(std::move(text));
    }
}

HelperScript parseHelperScript(const nlohmann::json& value)
{
    HelperScript helper;
    if (value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty()))
        return helper;
    if (!value.is_object() || !value.contains("scriptId")) {
        VRLOG_ERROR("Invalid helper script json: No scriptId.");
        return helper;
    }
    const std::string id = std::to_string(Common::jsonInteger<std::int32_t>(value.at("scriptId")));
    if (isUsableScriptId(id)) {
        helper.scriptId = id;
    } else {
        // A negative number names no script; no file name or address is ever
        // built from it.
        VRLOG_ERROR("Invalid helper script json: scriptId {} is not a script identifier.", id);
    }
    helper.scriptUid = NO_SCRIPT_UID;
    helper.variables = Script::parseVariables(value);
    readParameters(value, "parameters", helper.parameterValues, helper.parameterIndex, nullptr);
    return helper;
}

ScriptVariables Script::parseVariables(const nlohmann::json& value)
{
    ScriptVariables map;
    if (!value.is_object() || !value.contains("scriptVariables")) {
        VRLOG_ERROR("No script variables key in JSON");
        return map;
    }
    const nlohmann::json& list = value.at("scriptVariables");
    std::vector<const nlohmann::json*> elements;
    if (list.is_array() || list.is_object()) {
        for (const auto& element : list)
            elements.push_back(&element);
    } else {
        elements.push_back(&list);
    }
    for (const nlohmann::json* element : elements) {
        if (!element->is_object())
            continue;
        bool complete = true;
        for (const char* key : {"calculatedName", "value", "type"}) {
            if (!element->contains(key)) {
                VRLOG_ERROR("Unsupported JSON format for script variables: \"{}\" key is not present", key);
                complete = false;
                break;
            }
        }
        if (!complete)
            continue;
        const std::wstring name = wide(element->at("calculatedName").get<std::string>());
        const std::string type = element->at("type").get<std::string>();
        const nlohmann::json& raw = element->at("value");
        if (raw.is_null() || ((raw.is_object() || raw.is_array()) && raw.empty())) {
            VRLOG_ERROR("Null value for variable: {}", wideToUtf8(name));
            continue;
        }
        const std::wstring text = wide(raw.get<std::string>());
        const bool secure = type == "SECURE";
        VRLOG_DEBUG("Adding script variable: {} = {}, type = {}", wideToUtf8(name),
                    secure ? std::string("*****") : wideToUtf8(text), type);
        map.emplace(name, ScriptVariable{text, secure});
    }
    return map;
}

void Script::fromJson(const nlohmann::json& j, const StopCheck& stopped)
{
    try {
        name = j.at("name").get<std::string>();
        version = Common::jsonInteger<std::int32_t>(j.at("contentId"));
        parseBinarySettings(j, stopped);
        architectures = 0;
        const std::vector<std::string> arch = textElements(j.at("architecture"));
        for (const auto& a : arch) {
            if (a == "32")
                architectures |= 1;
            else if (a == "64")
                architectures |= 2;
        }
        if (architectures == 0)
            architectures = 3;
        const std::string systems = joined(textElements(j.at("operatingSystems")));
        variables = parseVariables(j);
        std::istringstream identity(code + "-" + language + "-" + joined(arch) + "-" + systems);
        contentHash = CommonUtils::sha256OfStream(identity);
        parseFailed = false;
    } catch (...) {
        parseFailed = true;
        code.clear();
        name = "Not Found";
        version = 0;
        language.clear();
        architectures = 0;
        loadedFromFile = 0;
        variables.clear();
    }
}

void Script::parseBinarySettings(const nlohmann::json& j, const StopCheck& stopped)
{
    if (j.is_object() && j.contains("language") && language.empty())
        language = j.at("language").get<std::string>();
    if (language.empty()) {
        VRLOG_DEBUG("Unable to determine type.");
        return;
    }
    const bool install = language == kBinaryInstall;
    const bool transfer = language == kFileTransfer;
    if ((install || transfer) && j.contains("binaryMetaData")) {
        nameFromUrl = false;
        const nlohmann::json& meta = j.at("binaryMetaData");
        if (meta.is_object() && meta.contains("installerURL")) {
            code = meta.at("installerURL").get<std::string>();
            fileExtension = safeExtension(meta.at("fileExtension").get<std::string>());
            const std::string given = meta.at("fileName").get<std::string>();
            fileName = given.empty() ? given : safeFileName(given);
        }
        if (fileName.empty() || fileName == "unnamed URL" || fileExtension.empty()) {
            nameFromUrl = true;
            if (!validateUrl(code)) {
                invalidUrl = true;
                return;
            }
            if (!transfer)
                resolveFileName(stopped);
            sha256.clear();
        } else {
            sha256 = meta.at("sha256").get<std::string>();
        }
        if (!code.empty() && !fileName.empty() && fileExtension.empty() && !transfer) {
            // No extension is made up here: the installer runs by its own
            // name or fails as such.
            VRLOG_ERROR("Binary install was requested without binary extension. Attempting to run as {}", fileName);
        }
    } else if (language == kBinaryRun) {
        code = j.at("binaryRunSettings").at("runnableLocalPath").get<std::string>();
        VRLOG_DEBUG("BINARY_RUN: {}", code);
    } else {
        code = CommonUtils::fromBase64(j.at("code").get<std::string>());
    }

    if (install && j.contains("binaryInstallSettings")) {
        const nlohmann::json& settings = j.at("binaryInstallSettings");
        if (settings.is_object()) {
            const nlohmann::json* list = nullptr;
            if (settings.contains("helperFiles"))
                list = &settings.at("helperFiles");
            else if (settings.contains("helperFileAttachments"))
                list = &settings.at("helperFileAttachments");
            if (list) {
                helperFiles.clear();
                for (const auto& element : *list) {
                    const std::string digest = element.at("sha256").get<std::string>();
                    if (digest.empty() || digest.find(' ') != std::string::npos) {
                        const auto fileNameIt = element.find("fileName");
                        VRLOG_ERROR("Helper file {} for {} is missing sha256 will not download.",
                                    fileNameIt != element.end() && fileNameIt->is_string()
                                        ? fileNameIt->get<std::string>()
                                        : std::string(),
                                    fileName);
                        continue;
                    }
                    VRLOG_DEBUG("BINARY INSTALL Helper file info: {}", Corvanta::Common::jsonExcerpt(element));
                    HelperFile file;
                    file.fileExtension = safeExtension(element.at("fileExtension").get<std::string>());
                    file.fileName = safeFileName(element.at("fileName").get<std::string>());
                    file.sha256 = CommonUtils::toLowerCopy(digest);
                    file.installerURL = element.at("installerURL").get<std::string>();
                    file.accepted = true;
                    helperFiles.push_back(std::move(file));
                }
            }
            if (settings.contains("preExecutionScript"))
                preInstallScript = parseHelperScript(settings.at("preExecutionScript"));
            if (settings.contains("cancelOnPreScriptFail"))
                cancelOnPreScriptFail = settings.at("cancelOnPreScriptFail").get<bool>();
            if (settings.contains("postExecutionScript"))
                postInstallScript = parseHelperScript(settings.at("postExecutionScript"));
        }
    }

    if (transfer && j.contains("fileTransferSettings")) {
        const nlohmann::json& settings = j.at("fileTransferSettings");
        if (settings.is_object() && settings.contains("destination")) {
            destination = settings.at("destination").get<std::string>();
        } else {
            destination.clear();
            VRLOG_ERROR("File transfer was requested without destination path. It will fail.");
        }
        expand = settings.is_object() && settings.contains("expand") ? settings.at("expand").get<bool>() : false;
    }
}

bool Script::validateUrl(std::string& url) const
{
    std::string stripped;
    stripped.reserve(url.size());
    for (char c : url) {
        if (c != ' ')
            stripped += c;
    }
    const QUrl parsed(QString::fromStdString(stripped), QUrl::StrictMode);
    if (!parsed.isValid()) {
        VRLOG_ERROR("URL provided is invalid: {}", url);
        return false;
    }
    url = stripped;
    return true;
}

void Script::resolveFileName(const StopCheck& stopped)
{
    std::string base;
    const auto lastPart = [](const std::string& text) {
        const auto slash = text.find_last_of('/');
        return slash == std::string::npos ? text : text.substr(slash + 1);
    };
    const auto info = fileInfoOf(code, stopped);
    // Cut by the agent's stop: no answer is not the address's own name, and
    // nothing is named from it (the fetch ends as its download would).
    if (!info && stopped && stopped()) {
        fetchCut = true;
        return;
    }
    const char* source;
    if (info) {
        VRLOG_INFO("File information: expected name {}, effective url {}.", info->fileName, info->effectiveUrl);
        base = info->fileName.empty() ? lastPart(info->effectiveUrl) : info->fileName;
        source = "File name obtained via file information: {}.{}.";
    } else {
        base = lastPart(code);
        source = "File name obtained via provided URL: {}.{}.";
    }
    std::string name;
    std::string extension;
    const auto dot = base.rfind('.');
    if (dot == std::string::npos) {
        name = extension = base;
    } else {
        name = base.substr(0, dot);
        extension = base.substr(dot + 1);
    }
    name = percentDecoded(name);
    VRLOG_INFO(source, name, extension);
    if (std::find(kInstallerExtensions.begin(), kInstallerExtensions.end(), extension) != kInstallerExtensions.end())
        VRLOG_DEBUG("Supported binary extension.");
    else if (language != kFileTransfer)
        VRLOG_ERROR("Impossible to match any extension \".{}\" from provided URL: {}. Installation may fail.", extension,
                    code);
    if (extension.empty() || name.empty()) {
        VRLOG_ERROR("Couldn't find an extension from {}", code);
        fileName = kFallbackName;
        fileExtension.clear();
        return;
    }
    // The decoded name may hold "/" or "..": only its last element is used.
    fileName = safeFileName(name);
    fileExtension = safeExtension(extension);
}

void Script::addVariable(const std::wstring& varName, const std::wstring& value, bool secure)
{
    const ScriptVariable variable{value, secure};
    variables[varName] = variable;
    preInstallScript.variables[varName] = variable;
    postInstallScript.variables[varName] = variable;
}

std::wstring Script::variablesText(std::size_t maxValue, const std::wstring& separator) const
{
    const std::wstring token = wide(SECURE_CHAIN_TOKEN_VARIABLE);
    std::wstring result;
    std::wstring prefix;
    for (const auto& [varName, variable] : variables) {
        if (varName == token)
            continue;
        std::wstring shown = variable.secure ? L"*****" : variable.value;
        if (shown.size() > maxValue)
            shown = shown.substr(0, maxValue) + L"...";
        result += prefix + varName + L" = " + shown;
        prefix = separator + L" ";
    }
    return result;
}

std::string Script::variablesText(std::size_t maxValue, const std::string& separator) const
{
    std::wstring wideSeparator;
    for (unsigned char c : separator)
        wideSeparator.push_back(static_cast<wchar_t>(c));
    return wideToUtf8(variablesText(maxValue, wideSeparator));
}

bool Script::checkVariables(std::wstring& offending) const
{
    bool safe = true;
    for (const auto& [varName, variable] : variables) {
        if (Common::hasNoUnsafeCharacters(variable.value))
            continue;
        if (!safe)
            offending += L", ";
        offending += varName;
        safe = false;
    }
    return safe;
}

bool Script::validate(std::string& error) const
{
    if (code.empty() && !storeError.empty()) {
        error = "The script cannot be written: " + storeError;
        return false;
    }
    if (code.empty()) {
        error = parseFailed ? "Failed to parse script payload." : "Script could not be found.";
        return false;
    }
    if (invalidUrl) {
        error = "URL: " + code + " bad formatted or containing unrecognized characters.";
        return false;
    }
    if (std::find(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), language) == SUPPORTED_LANGUAGES.end()) {
        error = "Script with extension : " + language + " is not supported.";
        return false;
    }
    const AgentEnvVariables::Map snapshot = getAgentEnvVariables()->snapshot();
    const std::wstring token = wide(SECURE_CHAIN_TOKEN_VARIABLE);
    for (const auto& [varName, variable] : variables) {
        if (varName == token)
            continue;
        const std::string utf8Name = wideToUtf8(varName);
        const bool conflict = (snapshot.count(varName) && !variable.value.empty()) ||
                              std::getenv(utf8Name.c_str()) != nullptr;
        if (conflict) {
            error = "Script variable (" + utf8Name + ") conflicts with environment variable";
            return false;
        }
    }
    return true;
}

std::string Script::scriptFileExtension() const
{
    if (language == kBinaryInstall || language == kFileTransfer)
        return fileExtension;
    const auto it = LANGUAGE_EXTENSIONS.find(language);
    if (it == LANGUAGE_EXTENSIONS.end())
        throw std::invalid_argument("Missing extension for type " + language);
    return it->second;
}

std::string Script::interpreterCommand(bool noProfile, bool noPolicy) const
{
    const std::string extension = scriptFileExtension();
    if (extension == ".vbs" || extension == ".js")
        return "@cscript ";
    if (extension == ".ps1")
        return noProfile && noPolicy ? std::string() : "@powershell.exe -ExecutionPolicy Bypass -File ";
    if (extension == ".sh")
        return "/bin/bash";
    return std::string();
}

InstallOutcome formatInstallOutput(const Action& action, int exitCode, const std::string& preOutput,
                                   bool hasPostScript)
{
    InstallOutcome outcome;
    if (!action.script.cancelOnPreScriptFail || exitCode == 0)
        return outcome;
    constexpr char kCancelled[] = "Execution cancelled as pre-script result code was not 0.";
    outcome.proceed = false;
    outcome.output = "\n----- PRE-INSTALL SCRIPT OUTPUT -----\n" + preOutput +
                     fmt::format("\nScript output had a non-zero return code of {} so the software installation "
                                 "process was cancelled.",
                                 exitCode) +
                     "\n----- INSTALL OUTPUT -----\n" + kCancelled;
    if (hasPostScript)
        outcome.output += std::string("\n----- POST-INSTALL SCRIPT OUTPUT -----\n") + kCancelled;
    return outcome;
}

} // namespace Corvanta::AgentLib::Scripting
