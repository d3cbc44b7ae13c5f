#include "qt-svclib/patchmanagement/pm_available_patches.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/pm_json_read.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Corvanta::Common::PatchManagement {

using nlohmann::json;

namespace {

// The name of a library; a value without a row is out of range.
const char* libraryName(PatchingLibrary library)
{
    for (const auto& row : PatchLibraryNames) {
        if (row.code == static_cast<std::int32_t>(library))
            return row.name;
    }
    throw std::out_of_range("patching library without a name: " +
                            std::to_string(static_cast<std::int32_t>(library)));
}

bool isHandled(PatchingLibrary library)
{
    return library == PatchingLibrary::Rozara || library == PatchingLibrary::Catalog;
}

PMPatchSignature readSignature(const json& element, const json& patchObject)
{
    if (element.is_number_unsigned()) {
        VRLOG_ERROR("Server is sending data in old format: {}", Common::jsonExcerpt(patchObject));
        return {static_cast<std::int32_t>(Common::jsonInteger<std::uint64_t>(element)), false};
    }
    if (!element.is_object())
        JsonRead::throwKeyedAccess(element);
    // A missing member fails like a member of the wrong type.
    static const json missing;
    const json* id = JsonRead::member(element, "id");
    const json* background = JsonRead::member(element, "backgroundPatching");
    PMPatchSignature signature;
    signature.id = JsonRead::number<std::int32_t>(id ? *id : missing);
    signature.backgroundPatching = (background ? *background : missing).get<bool>();
    return signature;
}

} // namespace

void parseProductRules(PMProductRules& rules, const json& value)
{
    if (!value.is_object())
        return;
    // Read whenever present: null is a type error here.
    if (const json* member = JsonRead::member(value, "critical"))
        rules.critical = member->get<std::string>();
    if (const json* member = JsonRead::member(value, "recommended"))
        rules.recommended = member->get<std::string>();
    if (const json* member = JsonRead::member(value, "install"))
        rules.install = member->get<std::string>();
}

void parseProductPatch(PMProductPatch& patch, const json& value, Corvanta::Common::NamedOnce* unknownLibraries)
{
    if (!value.is_object())
        return;
    JsonRead::text(value, "uid", patch.uid);
    JsonRead::text(value, "patchType", patch.patchType);
    JsonRead::text(value, "impact", patch.impact);
    JsonRead::text(value, "title", patch.title);
    JsonRead::text(value, "signatureFilename", patch.signatureFilename);
    JsonRead::text(value, "downloadGroup", patch.downloadGroup);
    if (const json* name = JsonRead::present(value, "libraryName")) {
        const std::string text = name->get<std::string>();
        if (text == "ROZARA")
            patch.library = PatchingLibrary::Rozara;
        else if (text == "CATALOG")
            patch.library = PatchingLibrary::Catalog;
        else if (text == "WINGET")
            patch.library = PatchingLibrary::Winget;
        else if (Corvanta::Common::NamedOnce alone; (unknownLibraries ? *unknownLibraries : alone).add(text))
            VRLOG_ERROR("Invalid library name in patch for product: '{}' with UID: '{}'", patch.title, patch.uid);
    }
    JsonRead::text(value, "libraryPatchId", patch.libraryPatchId);
    if (const json* signatures = JsonRead::present(value, "signatures")) {
        // Array elements, an object's member values, or one single value.
        for (const json& element : *signatures)
            patch.signatures.push_back(readSignature(element, value));
    }
}

void parseProduct(PMProduct& product, const json& value, Corvanta::Common::NamedOnce* unknownLibraries)
{
    if (!value.is_object())
        return;
    JsonRead::text(value, "productUid", product.productUid);
    JsonRead::text(value, "productName", product.productName);
    JsonRead::text(value, "vendorName", product.vendorName);
    if (const json* patches = JsonRead::present(value, "patches")) {
        for (const json& element : *patches) {
            auto patch = std::make_shared<PMProductPatch>();
            parseProductPatch(*patch, element, unknownLibraries);
            product.library = patch->library;
            product.patches.push_back(std::move(patch));
        }
    }
    if (const json* rules = JsonRead::present(value, "rules"))
        parseProductRules(product.rules, *rules);
}

void PMAvailablePatches::parseAvailablePatches(const std::string& text)
{
    const json document = text.empty() ? json(json::value_t::discarded)
                                       : Corvanta::Common::readJson(text, "patch management configuration");
    if (document.is_discarded()) {
        VRLOG_ERROR("Failed on configuration: {}", Common::textExcerpt(text));
        return;
    }
    overrides.clear();
    products.clear();
    handledProducts.clear();
    if (!document.is_object())
        return;

    if (const json* overrideList = JsonRead::present(document, "overrides")) {
        // An iterator's key() throws for anything but an object: a list or a
        // single value in place of the object stops the parse.
        for (auto it = overrideList->begin(); it != overrideList->end(); ++it) {
            const std::string& key = it.key();
            const std::string verdict = it.value().get<std::string>();
            const bool approve = CommonUtils::iequals(verdict, "Approve") || CommonUtils::iequals(verdict, "Approved");
            overrides[key] = approve ? "APPROVE" : "REJECT";
        }
    }
    if (const json* productList = JsonRead::present(document, "products")) {
        // One answer, a few lines: each distinct unknown library name, and
        // each library not handled, is named once (the first product that
        // has it), the first few only; the rest are counted.
        Corvanta::Common::NamedOnce unknownNames;
        Corvanta::Common::NamedOnce unhandled;
        for (const json& element : *productList) {
            auto product = std::make_shared<PMProduct>();
            parseProduct(*product, element, &unknownNames);
            products.push_back(product);
            if (isHandled(product->library))
                handledProducts.push_back(product);
            else if (unhandled.add(std::to_string(static_cast<std::int32_t>(product->library))))
                VRLOG_ERROR("Invalid patching library {} in product: '{}' with UID: '{}'",
                            static_cast<std::int32_t>(product->library), product->productName, product->productUid);
        }
        if (unknownNames.unnamed() > 0)
            VRLOG_ERROR("{} more unknown library names of this answer are not named", unknownNames.unnamed());
        if (unhandled.unnamed() > 0)
            VRLOG_ERROR("{} more unknown patching libraries of this answer are not named", unhandled.unnamed());
    }
}

std::vector<std::shared_ptr<PMProduct>> PMAvailablePatches::getHandledProducts(PatchingLibrary library) const
{
    const char* name = libraryName(library);
    if (isHandled(library))
        return handledProducts;
    VRLOG_ERROR("Products for patching library '{}' are currently not being handled", name);
    return {};
}

} // namespace Corvanta::Common::PatchManagement
