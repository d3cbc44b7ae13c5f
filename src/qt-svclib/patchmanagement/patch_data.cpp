#include "qt-svclib/patchmanagement/patch_data.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_numbers.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/pm_record_fields.h"
#include "qt-shared/utils.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace Corvanta::Common::PatchManagement::PatchData {

namespace {

// The identifier is read on first use and kept; the holder is replaced only
// by the test seam.
struct OsIdentifier {
    std::once_flag once;
    std::string lowerId;
};
std::mutex osIdentifierLock;
std::shared_ptr<OsIdentifier> osIdentifierHolder = std::make_shared<OsIdentifier>();

std::string osIdentifier()
{
    std::shared_ptr<OsIdentifier> holder;
    {
        std::lock_guard<std::mutex> lock(osIdentifierLock);
        holder = osIdentifierHolder;
    }
    std::call_once(holder->once, [&] { holder->lowerId = CommonUtils::toLowerCopy(Utils::getOsInfo().id); });
    return holder->lowerId;
}

const char* rebootExpectation(bool rebootRequired)
{
    const std::string id = osIdentifier();
    if (id.find("suse") != std::string::npos || id.find("sles") != std::string::npos)
        return rebootRequired ? PatchRebootExpectations[1] : PatchRebootExpectations[2];
    return PatchRebootExpectations[0];
}

bool applyChange(std::string& field, const std::string& value, std::string& action, bool& changed)
{
    if (field == value)
        return false;
    if (!field.empty())
        action = "update";
    changed = true;
    field = value;
    return true;
}

std::string join(const std::vector<std::string>& pieces)
{
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += ';';
        out += pieces[i];
    }
    return out;
}

// Number (a float truncates) or boolean; anything else is a type error.
void readSize(const nlohmann::json& in, const char* key, std::int64_t& field)
{
    const auto it = in.find(key);
    if (it != in.end() && !it->is_null())
        field = it->is_boolean() ? (it->get<bool>() ? 1 : 0) : Common::jsonInteger<std::int64_t>(*it);
}

} // namespace

SoftwarePatchData::SoftwarePatchData(std::string identifier_, std::string productIdentifier_, std::string name_,
                                     std::string title_, std::string impact_, std::string severity_, std::string type_,
                                     std::vector<std::string> cveNumbers_, bool rebootRequired_,
                                     std::string publishDate_)
    : SoftwarePatchData(std::move(identifier_), std::move(productIdentifier_), std::move(name_), std::move(title_),
                        std::move(impact_), std::move(severity_), std::move(type_), std::move(cveNumbers_))
{
    rebootRequired = rebootRequired_;
    publishDate = std::move(publishDate_);
}

SoftwarePatchData::SoftwarePatchData(std::string identifier_, std::string productIdentifier_, std::string name_,
                                     std::string title_, std::string impact_, std::string severity_, std::string type_,
                                     std::vector<std::string> cveNumbers_)
    : name(std::move(name_)),
      title(std::move(title_)),
      severity(std::move(severity_)),
      productIdentifier(std::move(productIdentifier_)),
      identifier(std::move(identifier_)),
      impact(std::move(impact_)),
      type(std::move(type_)),
      cveNumbers(std::move(cveNumbers_))
{
}

void SoftwarePatchData::setStatus(const std::string& value)
{
    applyChange(status, value, action, changed);
}

void SoftwarePatchData::setResultStatus(const std::string& value)
{
    applyChange(resultStatus, value, action, changed);
}

void SoftwarePatchData::addErrorCode(PatchErrorCode error)
{
    setResultStatus("FAILED");
    errorCodes.push_back(std::move(error));
}

void SoftwarePatchData::updateFrom(const SoftwarePatchData& newer)
{
    setStatus(newer.status);
    setResultStatus(newer.resultStatus);
    if (publishDate.empty() && !newer.publishDate.empty()) {
        publishDate = newer.publishDate;
        changed = true;
    }
    RecordFields::mergeErrorCodes(*this, newer);
}

void patchDataToJson(const SoftwarePatchData& patch, nlohmann::json& out)
{
    using RecordFields::writeOptionalText;
    out["identifier"] = patch.identifier;
    out["type"] = patch.type;
    out["status"] = patch.status;
    writeOptionalText(out, "resultStatus", patch.resultStatus);
    writeOptionalText(out, "description", patch.description);
    RecordFields::writeErrorCodes(out, patch.errorCodes);
    writeOptionalText(out, "impact", patch.impact);
    out["productIdentifier"] = patch.productIdentifier;
    writeOptionalText(out, "title", patch.title);
    out["cve"] = join(std::vector<std::string>(patch.cve.begin(), patch.cve.end()));
    out["contentSize"] = patch.contentSize;
    writeOptionalText(out, "url", patch.url);
    out["version"] = patch.version;
    out["rebootExpectation"] = rebootExpectation(patch.rebootRequired);
    out["reboot"] = patch.rebootRequired ? PatchRebootRequired : PatchRebootNotRequired;
    writeOptionalText(out, "name", patch.name);
    writeOptionalText(out, "severity", patch.severity);
    writeOptionalText(out, "publishDate", patch.publishDate);
    writeOptionalText(out, "releaseDate", patch.releaseDate);
    out["downloadSize"] = patch.contentSize;
    if (patch.cveNumbers.empty() || patch.cveNumbers.front().empty())
        out["cveNumbers"] = nlohmann::json::array({"None"});
    else
        out["cveNumbers"] = patch.cveNumbers;
    out["_action_"] = patch.action;
    out["libraryName"] = patchingLibraryName(patch.library);
    out["products"] = join(patch.products);
    out["rebootRequired"] = patch.rebootRequired;
    out["notifications"] = join(patch.notifications);
    out["is_full_upgrade"] = patch.isFullUpgrade;
    writeOptionalText(out, "language", patch.language);
    writeOptionalText(out, "label", patch.label);
}

void parsePatchData(SoftwarePatchData& patch, const nlohmann::json& in, Corvanta::Common::NamedOnce* unknownLibraries)
{
    for (const auto& [key, field] : {std::pair<const char*, std::string*>{"identifier", &patch.identifier},
                                     {"type", &patch.type},
                                     {"status", &patch.status},
                                     {"resultStatus", &patch.resultStatus},
                                     {"description", &patch.description},
                                     {"releaseDate", &patch.releaseDate}})
        JsonRead::text(in, key, *field);
    RecordFields::readErrorCodes(in, patch.errorCodes);
    JsonRead::text(in, "impact", patch.impact);
    JsonRead::text(in, "productIdentifier", patch.productIdentifier);
    JsonRead::text(in, "title", patch.title);
    if (const auto it = in.find("cve"); it != in.end() && it->is_string()) {
        const auto pieces = splitPatchList(it->get<std::string>());
        patch.cve = std::set<std::string>(pieces.begin(), pieces.end());
    }
    readSize(in, "contentSize", patch.contentSize);
    for (const auto& [key, field] : {std::pair<const char*, std::string*>{"version", &patch.version},
                                     {"url", &patch.url},
                                     {"name", &patch.name},
                                     {"severity", &patch.severity},
                                     {"publishDate", &patch.publishDate}})
        JsonRead::text(in, key, *field);
    // A record without a size keeps 0 whatever "downloadSize" says.
    if (patch.contentSize != 0)
        readSize(in, "downloadSize", patch.contentSize);
    if (const auto it = in.find("cveNumbers"); it != in.end() && !it->is_null())
        patch.cveNumbers = it->get<std::vector<std::string>>();
    JsonRead::text(in, "libraryPatchId", patch.libraryPatchId);
    if (const auto it = in.find("products"); it != in.end() && it->is_string())
        patch.products = splitPatchList(it->get<std::string>());
    if (const auto it = in.find("notifications"); it != in.end() && it->is_string())
        patch.notifications = splitPatchList(it->get<std::string>());
    if (const auto it = in.find("is_full_upgrade"); it != in.end() && !it->is_null())
        patch.isFullUpgrade = it->get<bool>();
    JsonRead::text(in, "label", patch.label);
    JsonRead::text(in, "language", patch.language);
    if (const auto it = in.find("libraryName"); it != in.end() && !it->is_null()) {
        const std::string text = it->get<std::string>();
        bool known = false;
        for (const auto& row : PatchLibraryNames) {
            if (row.code != static_cast<std::int32_t>(PatchingLibrary::Unknown) && text == row.name) {
                patch.library = static_cast<PatchingLibrary>(row.code);
                known = true;
            }
        }
        Corvanta::Common::NamedOnce alone;
        if (!known && (unknownLibraries ? *unknownLibraries : alone).add(text))
            VRLOG_ERROR("Invalid library name {} in patch from product: '{}'", text, patch.title);
    }
    // Always runs: a record read without "reboot" needs none. value() raises
    // the type error for a non-object, and for a null or non-text "reboot".
    patch.rebootRequired = in.value("reboot", std::string(PatchRebootNotRequired)) == PatchRebootRequired;
}

void to_json(nlohmann::json& out, const SoftwarePatchData& patch)
{
    patchDataToJson(patch, out);
}

void from_json(const nlohmann::json& in, SoftwarePatchData& patch)
{
    parsePatchData(patch, in);
}

std::vector<std::string> splitPatchList(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = text.find(';', start);
        if (cut == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
}

void resetOsIdentifierForTests()
{
    std::lock_guard<std::mutex> lock(osIdentifierLock);
    osIdentifierHolder = std::make_shared<OsIdentifier>();
}

} // namespace Corvanta::Common::PatchManagement::PatchData
