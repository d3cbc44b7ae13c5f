#pragma once
// The OS patch worker's configuration: the main switch, the patch policy and
// the approval overrides of one configuration answer. A plain value: the
// worker reads every answer into a fresh record and puts it in force whole.

#include "qt-svclib/patchmanagement/control_pm_configuration.h"

#include <map>
#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement {

struct OSPatchingConfig {
    bool enabled = false;
    ControlPMConfiguration policy;
    std::map<std::string, std::string> approvals;  // patch id -> "APPROVE"
    std::map<std::string, std::string> rejections; // patch id -> "REJECT"
    std::vector<PatchOverrideEntry> overrides;

    // Fills the record from "config" of the answer. Empty text, text that is
    // not one JSON value, or no "config" object leave it unchanged. JSON
    // type errors ("enabled" not a boolean, "patchOverrides" neither an
    // object nor empty, an override text of another type) are thrown, with
    // what was read before them kept. The first word on an identifier in
    // each map wins; one identifier can stand in both maps.
    void parse(const std::string& text);
};

} // namespace Corvanta::Common::PatchManagement
