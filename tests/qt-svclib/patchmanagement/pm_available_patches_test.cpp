// The catalogue of products and patches of software from other vendors.

#include "qt-svclib/patchmanagement/pm_available_patches.h"

#include "support/log_capture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace Corvanta::Common::PatchManagement;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

std::string product(const char* uid, std::initializer_list<const char*> libraries)
{
    json p = {{"productUid", uid}, {"productName", std::string("Name ") + uid}, {"vendorName", "V"}};
    json patches = json::array();
    int n = 0;
    for (const char* library : libraries)
        patches.push_back({{"uid", std::string(uid) + "-" + std::to_string(n++)}, {"libraryName", library}});
    p["patches"] = patches;
    return p.dump();
}

std::vector<std::string> uids(const std::vector<std::shared_ptr<PMProduct>>& products)
{
    std::vector<std::string> out;
    for (const auto& p : products)
        out.push_back(p->productUid);
    return out;
}

} // namespace

TEST(PMAvailablePatches, OverrideTexts)
{
    PMAvailablePatches catalogue;
    catalogue.parseAvailablePatches(R"({"overrides": {"a": "approve", "b": "APPROVED", "c": "Approved",
        "d": "Approve ", "e": "MANUAL", "f": "", "g": "Reject"}})");
    const std::map<std::string, std::string> expected = {{"a", "APPROVE"}, {"b", "APPROVE"}, {"c", "APPROVE"},
                                                         {"d", "REJECT"},  {"e", "REJECT"},  {"f", "REJECT"},
                                                         {"g", "REJECT"}};
    EXPECT_EQ(catalogue.overrides, expected);
    EXPECT_TRUE(catalogue.products.empty());
}

TEST(PMAvailablePatches, LibrariesDecideWhatIsHandled)
{
    LogCapture log;
    PMAvailablePatches catalogue;
    const std::string document = "{\"products\": [" + product("rz-wg", {"ROZARA", "WINGET"}) + "," +
                                 product("wg-rz", {"WINGET", "ROZARA"}) + "," + product("cat", {"CATALOG"}) + "," +
                                 R"({"productUid": "bare", "productName": "No patches"})" + "," +
                                 product("lower", {"opswat"}) + "]}";
    catalogue.parseAvailablePatches(document);

    ASSERT_EQ(uids(catalogue.products), (std::vector<std::string>{"rz-wg", "wg-rz", "cat", "bare", "lower"}));
    EXPECT_EQ(catalogue.products[0]->library, PatchingLibrary::Winget);
    EXPECT_EQ(catalogue.products[1]->library, PatchingLibrary::Rozara);
    EXPECT_EQ(catalogue.products[3]->library, PatchingLibrary::Unknown);
    EXPECT_TRUE(catalogue.products[3]->patches.empty());
    EXPECT_EQ(catalogue.products[4]->patches[0]->library, PatchingLibrary::Unknown);
    EXPECT_EQ(uids(catalogue.handledProducts), (std::vector<std::string>{"wg-rz", "cat"}));
    // The handled lists share the very objects.
    EXPECT_EQ(catalogue.handledProducts[0].get(), catalogue.products[1].get());

    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Invalid patching library 5 in product: 'Name rz-wg' with UID: 'rz-wg'"));
    EXPECT_THAT(text, HasSubstr("Invalid patching library 0 in product: 'No patches' with UID: 'bare'"));
    EXPECT_THAT(text, HasSubstr("Invalid library name in patch for product: '' with UID: 'lower-0'"));

    // CATALOG also returns ROZARA products; other libraries none.
    EXPECT_EQ(uids(catalogue.getHandledProducts(PatchingLibrary::Catalog)),
              (std::vector<std::string>{"wg-rz", "cat"}));
    EXPECT_EQ(uids(catalogue.getHandledProducts(PatchingLibrary::Rozara)),
              (std::vector<std::string>{"wg-rz", "cat"}));
    log.reset();
    EXPECT_TRUE(catalogue.getHandledProducts(PatchingLibrary::Winget).empty());
    EXPECT_TRUE(catalogue.getHandledProducts(PatchingLibrary::Unknown).empty());
    EXPECT_THAT(log.text(), HasSubstr("Products for patching library 'WINGET' are currently not being handled"));
    EXPECT_THAT(log.text(), HasSubstr("Products for patching library 'UNKNOWN' are currently not being handled"));
    EXPECT_THROW(catalogue.getHandledProducts(static_cast<PatchingLibrary>(2)), std::out_of_range);
}

TEST(PMAvailablePatches, PatchFieldsRulesAndSignatures)
{
    LogCapture log;
    PMAvailablePatches catalogue;
    catalogue.parseAvailablePatches(R"({"products": [{"productUid": "u", "rules": {"critical": "c",
        "recommended": "r", "install": "i"}, "patches": [{"uid": "p1", "patchType": "pt", "impact": "high",
        "title": "Title", "signatureFilename": "s.json", "downloadGroup": "g", "libraryName": "CATALOG",
        "libraryPatchId": "L1", "signatures": [12, {"id": 7, "backgroundPatching": true}]},
        {"uid": "p2", "libraryName": "CATALOG", "signatures": {"x": {"id": 3.0, "backgroundPatching": false}}}]}]})");
    ASSERT_EQ(catalogue.products.size(), 1u);
    const PMProduct& p = *catalogue.products[0];
    EXPECT_EQ(p.rules.critical + p.rules.recommended + p.rules.install, "cri");
    ASSERT_EQ(p.patches.size(), 2u);
    const PMProductPatch& first = *p.patches[0];
    EXPECT_EQ(first.patchType + first.impact + first.title + first.signatureFilename + first.downloadGroup +
                  first.libraryPatchId,
              "pthighTitles.jsongL1");
    EXPECT_EQ(first.signatures, (std::vector<PMPatchSignature>{{12, false}, {7, true}}));
    EXPECT_EQ(p.patches[1]->signatures, (std::vector<PMPatchSignature>{{3, false}}));
    const std::string text = log.text();
    const auto line = text.find("Server is sending data in old format: {");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(text.find("Server is sending data in old format", line + 1), std::string::npos);
    EXPECT_THAT(text, HasSubstr("\"libraryPatchId\":\"L1\""));
}

TEST(PMAvailablePatches, RejectedTextKeepsOldContent)
{
    const std::string good = "{\"overrides\": {\"k\": \"Approve\"}, \"products\": [" + product("p", {"ROZARA"}) + "]}";
    for (const std::string& bad : {std::string(), std::string("{\"products\": ["), good + " x", good + good,
                                   std::string("not json")}) {
        SCOPED_TRACE(bad);
        PMAvailablePatches catalogue;
        catalogue.parseAvailablePatches(good);
        LogCapture log;
        catalogue.parseAvailablePatches(bad);
        EXPECT_THAT(log.text(), HasSubstr("Failed on configuration: " + bad));
        EXPECT_EQ(catalogue.overrides.size(), 1u);
        EXPECT_EQ(uids(catalogue.handledProducts), std::vector<std::string>{"p"});
    }
}

TEST(PMAvailablePatches, DocumentErrorsAndOtherShapes)
{
    const struct {
        const char* name;
        const char* document;
        int error; // 0 none, 1 type error, 2 iterator error
        std::size_t products;
        std::size_t overrides;
    } cases[] = {
        {"array document empties", R"([{"overrides": {"a": "Approve"}}])", 0, 0, 0},
        {"single product object counts as one",
         R"({"products": {"x": {"productUid": "a", "patches": [{"libraryName": "ROZARA"}]}}})", 0, 1, 0},
        {"override value a number", R"({"overrides": {"a": "Approve", "b": 1}})", 1, 0, 1},
        {"overrides a non-empty array", R"({"overrides": ["Approve"]})", 2, 0, 0},
        {"overrides empty array", R"({"overrides": [], "products": []})", 0, 0, 0},
        {"product name a number after the first product",
         R"({"products": [{"productUid": "a"}, {"productName": 3}]})", 1, 1, 0},
        {"rules member null", R"({"products": [{"rules": {"critical": null}}]})", 1, 0, 0},
        {"signature without backgroundPatching", R"({"products": [{"patches": [{"signatures": [{"id": 1}]}]}]})", 1,
         0, 0},
        {"signature without id", R"({"products": [{"patches": [{"signatures": [{"backgroundPatching": true}]}]}]})", 1,
         0, 0},
        {"negative old-format signature", R"({"products": [{"patches": [{"signatures": [-4]}]}]})", 1, 0, 0},
        {"null members kept", R"({"products": [{"productUid": null, "patches": null, "rules": null}]})", 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PMAvailablePatches catalogue;
        catalogue.parseAvailablePatches(R"({"overrides": {"old": "Approve"}, "products": [{"productUid": "old"}]})");
        int error = 0;
        try {
            catalogue.parseAvailablePatches(c.document);
        } catch (const json::type_error&) {
            error = 1;
        } catch (const json::invalid_iterator&) {
            error = 2;
        }
        EXPECT_EQ(error, c.error);
        // Cleared before reading: the old content is gone in every case.
        EXPECT_EQ(catalogue.products.size(), c.products);
        EXPECT_EQ(catalogue.overrides.size(), c.overrides);
        EXPECT_EQ(catalogue.overrides.count("old"), 0u);
    }
}

TEST(PMAvailablePatches, HandedOutProductsOutliveReplacement)
{
    PMAvailablePatches catalogue;
    catalogue.parseAvailablePatches("{\"products\": [" + product("first", {"ROZARA"}) + "]}");
    const auto held = catalogue.getHandledProducts(PatchingLibrary::Rozara);
    catalogue.parseAvailablePatches("{\"products\": [" + product("second", {"CATALOG"}) + "]}");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]->productUid, "first");
    EXPECT_EQ(held[0]->patches[0]->uid, "first-0");
    EXPECT_EQ(uids(catalogue.products), std::vector<std::string>{"second"});
}
