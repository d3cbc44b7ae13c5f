#pragma once
// Builders of the activities that report patching to the server: information
// messages, install results, products that could not be updated because they
// were running, and the result of upgrading every product. Each builder makes
// a new activity (severity "INFORMATION", even for failures), logs it and
// hands it back; the caller adds localisation data where it needs it and
// passes it to the activity aggregator, which stamps the time.
//
// The output-handle forms store the new activity in the handle (dropping what
// it held) and always return true.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Core {
struct Activity;
}

namespace Corvanta::Common::PatchManagement {

using PatchActivityPtr = std::shared_ptr<AgentLib::Core::Activity>;

// Operating-system patching ("PATCH_MANAGEMENT").
PatchActivityPtr createOsPatchInfoActivity(const std::string& message);
bool createOsPatchInfoActivity(const std::string& message, PatchActivityPtr& out);
bool createOsPatchInfoActivity(std::string&& message, PatchActivityPtr& out);
PatchActivityPtr createOsInstallActivity(bool installed, const std::string& message);

// Software from other vendors ("SOFTWARE_PATCH_MANAGEMENT").
PatchActivityPtr createThirdPartyPatchInfoActivity(const std::string& message);
bool createThirdPartyPatchInfoActivity(const std::string& message, PatchActivityPtr& out);
bool createThirdPartyInstallActivity(bool installed, const std::string& message, PatchActivityPtr& out);
// The status code is stored as given.
PatchActivityPtr createUpgradeAllActivity(const std::string& message, const std::string& statusCode);
// A failed-install activity naming the products (joined by ", ") in its text
// and in the parameter "products"; nothing for an empty list.
std::optional<PatchActivityPtr> createProductsRunningActivity(const std::vector<std::string>& productNames);

} // namespace Corvanta::Common::PatchManagement
