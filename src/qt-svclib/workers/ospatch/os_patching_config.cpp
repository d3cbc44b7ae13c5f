#include "qt-svclib/workers/ospatch/os_patching_config.h"

#include "agent-common/json_document.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::PatchManagement {

namespace {

void addOverride(OSPatchingConfig& config, const std::string& id, const std::string& action)
{
    if (action == "APPROVE")
        config.approvals.emplace(id, "APPROVE");
    else
        config.rejections.emplace(id, "REJECT");
}

// A member text, empty when absent or null; another type throws.
std::string optionalText(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return it->get<std::string>();
}

} // namespace

void OSPatchingConfig::parse(const std::string& text)
{
    if (text.empty())
        return;
    const nlohmann::json document = Corvanta::Common::readJson(text, "OS patching config");
    if (document.is_discarded() || !document.is_object())
        return;
    const auto configIt = document.find("config");
    if (configIt == document.end() || !configIt->is_object())
        return;
    const nlohmann::json& config = *configIt;

    if (const auto general = config.find("general"); general != config.end() && general->is_object()) {
        if (const auto on = general->find("enabled"); on != general->end())
            enabled = on->get<bool>();
    }
    if (const auto control = config.find("controlPatchManagement"); control != config.end())
        parseControlPatchConfiguration(policy, *control);

    if (const auto overridesIt = config.find("patchOverrides");
        overridesIt != config.end() && !overridesIt->is_null()) {
        const nlohmann::json& map = *overridesIt;
        if (map.is_array() && map.empty()) {
            // nothing to read
        } else if (!map.is_object()) {
            throw nlohmann::json::type_error::create(
                302, std::string("patchOverrides must be an object, but is ") + map.type_name(), &map);
        } else {
            for (const auto& [id, entry] : map.items()) {
                if (!entry.is_object())
                    throw nlohmann::json::type_error::create(
                        302, std::string("patch override must be an object, but is ") + entry.type_name(), &entry);
                optionalText(entry, "name"); // read for its type only
                addOverride(*this, id, optionalText(entry, "action"));
            }
        }
    }

    if (const auto listIt = config.find("patchOverrideList"); listIt != config.end() && !listIt->is_null()) {
        overrides.clear();
        for (const nlohmann::json& element : *listIt) {
            PatchOverrideEntry entry;
            parsePatchOverrideEntry(entry, element);
            overrides.push_back(entry);
            addOverride(*this, entry.id, entry.action);
        }
    }
}

} // namespace Corvanta::Common::PatchManagement
