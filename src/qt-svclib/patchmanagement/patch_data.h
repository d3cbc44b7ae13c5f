#pragma once
// The agent's record of one patch: identity and texts as the patch engine
// reports them, approval state, the result of the last install attempt with
// its errors, the library it comes from and what a reboot means for it. The
// patch workers keep these records in maps keyed by `identifier`, write them
// to and read them from JSON files, and send them to the server as rows whose
// "_action_" says whether the row is new ("insert"), changed ("update") or gone.
//
// A plain value: no locking, copied member by member.

#include "agent-common/named_once.h"
#include "qt-svclib/patchmanagement/patch_vocabulary.h"
#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement::PatchData {

struct SoftwarePatchData {
    std::string name;
    std::string title;
    std::string description;
    std::string releaseDate;
    std::string publishDate;
    std::string severity;
    std::string url;
    std::string productIdentifier;
    std::string libraryPatchId; // read from JSON, never written
    std::string identifier;
    std::string impact;
    std::string type;
    std::string version;
    std::string label;
    std::vector<std::string> products;
    std::vector<std::string> notifications;
    std::vector<std::string> cveNumbers;
    std::set<std::string> cve;
    // Raised by every change below; never lowered here (the owner clears it
    // once the server has the row).
    bool changed = false;
    std::int32_t installResult = 1; // 0 installed, 1 failed
    std::string status;
    std::string resultStatus;
    std::vector<PatchErrorCode> errorCodes;
    std::string language;
    bool isFullUpgrade = false;
    bool rebootRequired = false;
    PatchingLibrary library = PatchingLibrary::Unknown;
    std::string action = "insert";
    std::int64_t contentSize = 0;

    SoftwarePatchData() = default;
    // A scan result.
    SoftwarePatchData(std::string identifier, std::string productIdentifier, std::string name, std::string title,
                      std::string impact, std::string severity, std::string type, std::vector<std::string> cveNumbers,
                      bool rebootRequired, std::string publishDate);
    // An apply result.
    SoftwarePatchData(std::string identifier, std::string productIdentifier, std::string name, std::string title,
                      std::string impact, std::string severity, std::string type, std::vector<std::string> cveNumbers);

    // Change rule: a different text raises `changed`; replacing a non-empty
    // text also turns the row into an "update".
    void setStatus(const std::string& value);
    void setResultStatus(const std::string& value);
    // Marks the attempt "FAILED" (change rule) and appends the error.
    void addErrorCode(PatchErrorCode error);
    // Takes the newer record's status, result status, a first publish date
    // and a different error list; nothing else.
    void updateFrom(const SoftwarePatchData& newer);
};

// Writes the record's keys into out (a null value becomes an object).
void patchDataToJson(const SoftwarePatchData& patch, nlohmann::json& out);
// Updates the record from a JSON object; absent or null keys leave their
// fields. Wrong JSON types throw the JSON library's type error, without
// rolling back what was read before; a non-object fails at "reboot". A
// library name it does not know is warned of once per distinct name among
// those `unknownLibraries` has seen (the first few only, the rest counted
// there for the reader of the whole file to report); without it the record is
// an input of its own.
void parsePatchData(SoftwarePatchData& patch, const nlohmann::json& in,
                    Corvanta::Common::NamedOnce* unknownLibraries = nullptr);

void to_json(nlohmann::json& out, const SoftwarePatchData& patch);
void from_json(const nlohmann::json& in, SoftwarePatchData& patch);

// Cuts at every ";": no trimming, empty pieces kept, "" gives one empty piece.
std::vector<std::string> splitPatchList(const std::string& text);

// The operating-system identifier behind "rebootExpectation" is read once per
// process; tests forget it so that the next record reads it again.
void resetOsIdentifierForTests();

} // namespace Corvanta::Common::PatchManagement::PatchData
