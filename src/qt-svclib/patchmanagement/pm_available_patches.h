#pragma once
// The agent's copy of the catalogue-and-rules document for software from
// other vendors: the products that can be patched, their patches with the
// signatures that identify them, per-product rule texts and per-item
// approval overrides. It only reads and holds the document; no rule or
// override is applied here. Products and patches are shared, never copied:
// lists handed out keep them alive after the catalogue was replaced.

#include "agent-common/named_once.h"
#include "qt-svclib/patchmanagement/patch_vocabulary.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement {

struct PMPatchSignature {
    std::int32_t id = 0;
    bool backgroundPatching = false;
    bool operator==(const PMPatchSignature& other) const
    {
        return id == other.id && backgroundPatching == other.backgroundPatching;
    }
};

struct PMProductPatch {
    std::string impact;
    std::string uid;
    std::string patchType;
    std::string title;
    std::string signatureFilename;
    std::string downloadGroup;
    PatchingLibrary library = PatchingLibrary::Unknown;
    std::string libraryPatchId;
    std::vector<PMPatchSignature> signatures;
};

struct PMProductRules {
    std::string critical;
    std::string recommended;
    std::string install;
};

struct PMProduct {
    std::string productUid;
    std::string productName;
    std::string vendorName;
    PMProductRules rules;
    std::vector<std::shared_ptr<PMProductPatch>> patches;
    PatchingLibrary library = PatchingLibrary::Unknown; // that of the last patch
};

// Each fills a freshly constructed object from one JSON value; a value that
// is no object changes nothing. Text members that are absent or null keep
// their field; other non-texts throw the JSON library's type error.
// A library name the agent does not know is warned of once per distinct
// name among those `unknownLibraries` has seen (the first few only, the rest
// counted there for the reader of the whole answer to report); without it the
// value is an input of its own.
void parseProduct(PMProduct& product, const nlohmann::json& value,
                  Corvanta::Common::NamedOnce* unknownLibraries = nullptr);
void parseProductPatch(PMProductPatch& patch, const nlohmann::json& value,
                       Corvanta::Common::NamedOnce* unknownLibraries = nullptr);
void parseProductRules(PMProductRules& rules, const nlohmann::json& value);

class PMAvailablePatches {
public:
    // Replaces the content from the document text. Empty or malformed text
    // (anything after the one JSON value included) is logged and keeps the
    // previous content; a value of the wrong type inside the document throws
    // and leaves what was stored before it.
    void parseAvailablePatches(const std::string& text);

    // ROZARA and CATALOG both give every handled product (both libraries);
    // another named library logs and gives none. A value without a name
    // throws std::out_of_range.
    std::vector<std::shared_ptr<PMProduct>> getHandledProducts(PatchingLibrary library) const;

    // Override key -> "APPROVE" or "REJECT".
    std::map<std::string, std::string> overrides;
    std::vector<std::shared_ptr<PMProduct>> products;
    std::vector<std::shared_ptr<PMProduct>> handledProducts;
};

} // namespace Corvanta::Common::PatchManagement
