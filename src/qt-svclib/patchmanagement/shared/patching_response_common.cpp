#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include "agent-common/monitoring/distress_capture.h"
#include "logging/vr_log.h"

#include <cctype>

namespace Corvanta::Common::PatchManagement {

namespace {
bool equalsIgnoringCase(const std::string& text, const char* name)
{
    std::size_t i = 0;
    for (; i < text.size() && name[i]; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(name[i])))
            return false;
    }
    return i == text.size() && name[i] == '\0';
}
} // namespace

PatchProvider parsePatchProvider(const std::string& text)
{
    for (const auto& row : PatchProviderNames) {
        if (equalsIgnoringCase(text, row.name))
            return row.provider;
    }
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "UNKNOWN_PATCH_PROVIDER",
                        fmt::format("parsed unknown patch provider '{}'", text));
    return PatchProvider::Unknown;
}

} // namespace Corvanta::Common::PatchManagement
