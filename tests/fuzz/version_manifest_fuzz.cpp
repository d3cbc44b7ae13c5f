// The updater's version manifest as the server publishes it: the document
// read as the updater reads its local copy, the package (address and digest)
// picked for each processor class that `uname -m` may report, the address as
// it is logged, and the decision whether to update.
//
// Input: the manifest's body.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "app/unix-patcher/patcher.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

using namespace Corvanta::Patcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    Corvanta::Fuzz::ScopedInstallRoot root;
    QJsonParseError error{};
    const QJsonDocument document =
        Corvanta::Common::parseJsonDocument(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)), &error);
    if (error.error != QJsonParseError::NoError)
        return 0; // "Error on parse json": the run ends
    const QJsonObject manifest = document.object();

    for (const char* machine : {"x86_64\n", "aarch64\n", "armv7l\n", "riscv64\n"}) {
        Corvanta::Common::ScopedCommandRunner runner(
            std::make_shared<Corvanta::Fuzz::AnsweringRunner>([machine](const QString& program, const QStringList&) {
                return program == QLatin1String("uname") ? Corvanta::Fuzz::AnsweringRunner::output(machine)
                                                         : Corvanta::Fuzz::AnsweringRunner::notStarted();
            }));
        QString url, sha256;
        if (selectAgentPackage(url, sha256, manifest))
            (void)loggableUrl(url);
        if (selectPatcherPackage(url, sha256, manifest))
            (void)loggableUrl(url);
    }
    (void)decideUpdate(manifest.value(QStringLiteral("version")).toString(), QStringLiteral("5.0.1"));
    return 0;
}
