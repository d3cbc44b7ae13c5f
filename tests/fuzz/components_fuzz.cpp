// The server's components document (which archives of the patch engine, the
// tray package and the integrations to fetch): the records read for each
// processor class, and the check of each record against the agent's own
// component definitions (key, digest rule, version as a file name, the archive
// and the installed files in a private components folder). No download is
// made: the check stops before it.
//
// Input: the document {"components": {"<key>": {...}}}.

#include "fuzz_support.h"

#include "agent-common/updates/component.h"
#include "agent-common/updates/component_definitions.h"
#include "agent-common/updates/component_updater.h"

#include <cstdint>
#include <memory>

using namespace Corvanta::Common::Updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    Corvanta::Fuzz::ScopedInstallRoot root;
    const std::string document = Corvanta::Fuzz::bytesText(data, size);

    const VemraTrelmComponent trelm;
    const VRBarComponent vrbar;
    const SplashTopComponent splashtop;
    const SentinelOneComponent sentinelOne;
    const CrowdstrikeComponent crowdstrike;
    const ComponentUpdater::Definitions definitions{&trelm, &vrbar, &splashtop, &sentinelOne, &crowdstrike};

    for (const bool is64Bit : {true, false}) {
        ComponentUpdater updater(root.path() + "/components", nullptr, is64Bit);
        updater.setFreeSpaceProbe([](const std::string&) { return std::optional<std::uint64_t>(1ull << 30); });
        const ComponentUpdater::Records records = updater.parseComponents(document);
        for (const auto& [key, record] : records) {
            for (const ComponentDefinition* definition : definitions) {
                (void)updater.checkComponent(*definition, record);
                (void)definition->fileName(record.version_);
                (void)definition->versionFromFileName(definition->fileName(record.version_));
            }
            (void)isSafeComponentVersion(record.version_);
        }
        (void)updater.anyUpdateRequired(definitions, records);
    }
    return 0;
}
