// The output files of the external patch engine, a downloaded program whose
// JSON the agent reads after every run: the OS scan and apply reports, the
// reports on software from other vendors (scan, apply, upgrade, download),
// the product list, the engine's distress signals and error codes. The
// engine wrapper catches what the readers throw and reports a general
// failure; anything else is a fault.
//
// Input: the output document.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "agent-common/json_numbers.h"

#include "qt-svclib/patchmanagement/shared/trelm_output_records.h"

#include <nlohmann/json.hpp>

using namespace Corvanta::Common::PatchManagement;

namespace {

template <typename Read>
void guarded(Read read)
{
    try {
        read();
    } catch (const std::exception&) {
        // the wrapper's "general failure"
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    Corvanta::Fuzz::ScopedInstallRoot root; // "TRELM_FORCE_REBOOT" is read from the settings
    nlohmann::json document;
    try {
        document = Corvanta::Common::parseJson(Corvanta::Fuzz::bytesText(data, size));
        (void)Corvanta::Common::jsonInteger<std::int64_t>(document.at("monTime")); // as the engine wrapper reads it
    } catch (const std::exception&) {
        return 0; // the output file is refused before any reader sees it
    }
    handleDistressSignals(document);
    guarded([&] {
        const TrelmOsScanReport scan = readOsScanReport(document);
        (void)isRebootErrorCode(scan.error, PatchProvider::Rozara);
        (void)isFlaggedErrorCode(scan.error, PatchProvider::Rozara);
    });
    guarded([&] { (void)readOsApplyReport(document); });
    guarded([&] { (void)readListOutput(document); });
    guarded([&] { (void)readScanReport(document); });
    guarded([&] { (void)readApplyReport(document); });
    guarded([&] { (void)readUpgradeReport(document); });
    guarded([&] { (void)readDownloadReport(document); });
    guarded([&] { (void)readTrelmError(document); });
    return 0;
}
