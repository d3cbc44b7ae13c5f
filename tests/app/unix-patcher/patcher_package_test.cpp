// What the updater does with a downloaded package: the digest before
// anything else, the member and processor checks on a private folder, the
// refusal page, and the replacement of the installed program. The real tar
// unpacks; "uname" and "file" answer from fixtures ("file" by the content of
// the member it is shown, so a wrong member would be noticed).

#include "patcher_test_env.h"

#include "app/unix-patcher/patcher.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/process/command_runner.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"
#include "support/tar_gz.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <filesystem>
#include <unistd.h>

using namespace Corvanta::Patcher;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::FakeCall;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedFakeCommands;
using Corvanta::Test::TempDir;
using Corvanta::Test::readFile;
using Corvanta::Test::tarGz;
using Corvanta::Test::writeFile;

namespace {

using Installation = PatcherTest::Installation;

std::string hex(const std::string& bytes)
{
    const std::string raw = CommonUtils::sha256(bytes);
    return QByteArray(raw.data(), static_cast<int>(raw.size())).toHex().toStdString();
}

FakeAnswer realRun(const FakeCall& call)
{
    Corvanta::Common::SystemCommandRunner real;
    const Corvanta::Common::CommandResult r = real.run(call.program, call.arguments, 60000, call.options);
    return FakeAnswer::exit(r.exitCode, r.standardOutput);
}

// The type "file" reports for a package or for an extracted member, from
// the first bytes of its content.
FakeAnswer describe(const FakeCall& call)
{
    const std::string path = call.arguments.value(2).toStdString();
    const std::string content = readFile(path);
    if (content.rfind("\x1f\x8b", 0) == 0)
        return FakeAnswer::output(QByteArray::fromStdString(path + ": gzip compressed data, from Unix\n"));
    if (content.rfind("ARM32", 0) == 0)
        return FakeAnswer::output(QByteArray::fromStdString(path + ": ELF 32-bit LSB executable, ARM, EABI5\n"));
    if (content.rfind("ARM64", 0) == 0)
        return FakeAnswer::output(QByteArray::fromStdString(path + ": ELF 64-bit LSB executable, ARM aarch64\n"));
    if (content.rfind("X64", 0) == 0)
        return FakeAnswer::output(QByteArray::fromStdString(path + ": ELF 64-bit LSB executable, x86-64\n"));
    return FakeAnswer::output(QByteArray::fromStdString(path + ": HTML document, ASCII text\n"));
}

class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(privateDir.c_str(), 0700);
        writeFile(agent, "old agent");
        ::chmod(agent.c_str(), 0750);
        writeFile(patcher, "old patcher");
        ::chmod(patcher.c_str(), 0755);
        fake->onProgram("tar", &realRun);
        fake->onProgram("file", &describe);
        fake->onProgram("uname", [this](const FakeCall&) { return FakeAnswer::output(machineText); });
        // Whatever the checks unpack must not land in the working folder.
        previousCwd = std::filesystem::current_path();
        std::filesystem::current_path(cwd.path());
    }
    void TearDown() override { std::filesystem::current_path(previousCwd); }

    void machine(const char* text) { machineText = text; }

    bool install(const std::string& package, const std::string& digest, const std::string& target,
                 InstallFailure* failure = nullptr)
    {
        writeFile(downloadFile, package);
        return installPackageFile("https://files.example.com/pkg.tar.gz?token=secret", QString::fromStdString(downloadFile),
                                  QString::fromStdString(target), QString::fromStdString(digest), failure);
    }

    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(privateDir))
            if (e.path().string() != downloadFile)
                names.push_back(e.path().filename().string());
        for (const auto& e : std::filesystem::directory_iterator(cwd.path()))
            names.push_back("cwd:" + e.path().filename().string());
        return names;
    }

    int tarCalls() const { return static_cast<int>(fake->callsOf("tar").size()); }

    Installation installation;
    ScopedFakeCommands fake;
    QtMessageCapture qt;
    TempDir cwd;
    std::filesystem::path previousCwd;
    QByteArray machineText = "x86_64\n";
    const std::string privateDir = installation.data + "/tmp";
    const std::string downloadFile = privateDir + "/patcher_download_test";
    const std::string agent = installation.program(kAgentProgram);
    const std::string patcher = installation.program(kPatcherProgram);
};

TEST_F(PackageInstall, PublishedPackageReplacesTheProgramAndKeepsItsMode)
{
    const std::string package = tarGz({{"corvanta-dadezozo", "X64 new agent"}, {"README", "notes"}});
    ASSERT_TRUE(install(package, hex(package), agent)) << qt.text();
    EXPECT_EQ(readFile(agent), "X64 new agent");
    EXPECT_EQ(PatcherTest::modeOf(agent), 0750);
    EXPECT_EQ(readFile(patcher), "old patcher");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The type check saw the extracted program, not the archive.
    bool sawMember = false;
    for (const FakeCall& call : fake->callsOf("file"))
        sawMember |= call.arguments.value(2).endsWith("/corvanta-dadezozo");
    EXPECT_TRUE(sawMember);
}

TEST_F(PackageInstall, ProgramPackedBelowTheCurrentFolderIsInstalledToo)
{
    struct Case {
        const char* name;
        std::vector<Corvanta::Test::TarMember> members;
        std::string target;
        std::string installed;
    } cases[] = {
        {"agent as ./name", {{"./corvanta-dadezozo", "X64 dotted agent"}}, agent, "X64 dotted agent"},
        {"agent as ./name with notes", {{"./corvanta-dadezozo", "X64 dotted agent 2"}, {"./README", "notes"}}, agent,
         "X64 dotted agent 2"},
        {"updater as ./name", {{"./corvanta-dadezozo-patcher", "X64 dotted patcher"}}, patcher, "X64 dotted patcher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qt.clear();
        fake->clearCalls();
        const std::string package = tarGz(c.members);
        ASSERT_TRUE(install(package, hex(package), c.target)) << qt.text();
        EXPECT_EQ(readFile(c.target), c.installed);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        // The type check saw the extracted program.
        bool sawMember = false;
        for (const FakeCall& call : fake->callsOf("file"))
            sawMember |= call.arguments.value(2).endsWith(
                QString::fromStdString("/" + std::filesystem::path(c.target).filename().string()));
        EXPECT_TRUE(sawMember);
    }
    // The same member checks: a link of that spelling is refused.
    qt.clear();
    const std::string linked = tarGz({{"./corvanta-dadezozo", "", '2', "/bin/sh"}});
    EXPECT_FALSE(install(linked, hex(linked), agent));
    EXPECT_TRUE(qt.contains("Error expanding archive ")) << qt.text();
}

TEST_F(PackageInstall, DigestIsCheckedBeforeAnythingIsLookedInto)
{
    const std::string package = tarGz({{"corvanta-dadezozo", "X64 new agent"}});
    std::string upper = hex(package);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string digest;
        const char* message;
    } cases[] = {
        {"other digest", hex("something else"), "SHA-256 Mismatch! Expected: "},
        {"upper case", upper, "SHA-256 Mismatch! Expected: "},
        {"no digest", "", "MISSING SHA-256!"},
    };
    for (const Case& c : cases) {
        qt.clear();
        fake->clearCalls();
        InstallFailure failure = InstallFailure::None;
        EXPECT_FALSE(install(package, c.digest, agent, &failure)) << c.name;
        EXPECT_EQ(failure, InstallFailure::Hash) << c.name;
        EXPECT_TRUE(qt.contains(c.message)) << c.name << "\n" << qt.text();
        EXPECT_EQ(tarCalls(), 0) << c.name;
        EXPECT_TRUE(fake->callsOf("file").empty()) << c.name;
        EXPECT_EQ(readFile(agent), "old agent") << c.name;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(PackageInstall, RefusedPackagesLeaveTheProgramAlone)
{
    // A program whose compressed form is long enough to be cut and damaged
    // in its middle.
    std::string program = "X64 ";
    for (int i = 0; i < 20000; ++i)
        program += static_cast<char>('a' + (i * 7919 + i / 13) % 26);
    const std::string whole = tarGz({{"corvanta-dadezozo", program}});
    const std::string cut = whole.substr(0, whole.size() / 2);
    std::string flipped = whole;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);

    struct Case {
        const char* name;
        const char* machine;
        std::string package;
        std::string target;
        const char* message;
        InstallFailure cause;
    } cases[] = {
        {"three members", "x86_64\n",
         tarGz({{"corvanta-dadezozo", "X64 a"}, {"corvanta-dadezozo-patcher", "X64 b"}, {"c", "c"}}), agent,
         "File count in update package incorrect. \noutput: ", InstallFailure::Archive},
        // Published with the digest of these very bytes: only the archive
        // itself tells.
        {"archive cut short", "x86_64\n", cut, agent, "Damaged update package: the archive cannot be read to its end.",
         InstallFailure::Archive},
        {"archive damaged in its middle", "x86_64\n", flipped, agent,
         "Damaged update package: the archive cannot be read to its end.", InstallFailure::Archive},
        {"unknown program", "x86_64\n", tarGz({{"agentd", "X64 a"}}), agent, "Unknown binary. Tar contents: ",
         InstallFailure::Member},
        {"32-bit ARM program on arm64", "aarch64\n", tarGz({{"corvanta-dadezozo", "ARM32 a"}}), agent,
         "Error on download. Wrong binary type. System: 'aarch64' File elf: '", InstallFailure::BinaryType},
        {"x86 program on armv7", "ARMV7L\n", tarGz({{"corvanta-dadezozo", "X64 a"}}), agent,
         "Wrong binary type. System: 'armv7l'", InstallFailure::BinaryType},
        {"refusal page", "x86_64\n", "<html>Access Denied</html>", agent, "Access denied for download",
         InstallFailure::AccessDenied},
        {"program only in a folder", "x86_64\n", tarGz({{"bin/corvanta-dadezozo", "X64 a"}}), agent,
         "Error expanding archive ", InstallFailure::Member},
        // The updater's name is looked for first; the agent's member then
        // does not carry the target's name.
        {"agent package for the updater", "x86_64\n", tarGz({{"corvanta-dadezozo", "X64 a"}}), patcher,
         "No such new executable file in downloaded archive", InstallFailure::Install},
        {"plain program, not an archive", "x86_64\n", "X64 plain program", agent, "Can not untar package:",
         InstallFailure::Archive},
    };
    for (const Case& c : cases) {
        qt.clear();
        machine(c.machine);
        InstallFailure failure = InstallFailure::None;
        EXPECT_FALSE(install(c.package, hex(c.package), c.target, &failure)) << c.name;
        EXPECT_EQ(installFailureText(failure), std::string(installFailureText(c.cause))) << c.name << "\n" << qt.text();
        EXPECT_TRUE(qt.contains(c.message)) << c.name << "\n" << qt.text();
        EXPECT_EQ(readFile(agent), "old agent") << c.name;
        EXPECT_EQ(readFile(patcher), "old patcher") << c.name;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    }
    // The refusal page is named by its address without the query.
    EXPECT_FALSE(qt.contains("token=secret"));
}

TEST_F(PackageInstall, ArmProgramsOfTheirOwnClassPass)
{
    struct Case {
        const char* machine;
        const char* content;
    } cases[] = {{"aarch64\n", "ARM64 new"}, {"arm64\n", "ARM64 new"}, {"armv7l\n", "ARM32 new"}};
    for (const Case& c : cases) {
        machine(c.machine);
        const std::string package = tarGz({{"corvanta-dadezozo", c.content}});
        EXPECT_TRUE(install(package, hex(package), agent)) << c.machine << qt.text();
        EXPECT_EQ(readFile(agent), c.content);
    }
}

TEST_F(PackageInstall, LinkNamedLikeTheProgramIsRefused)
{
    // An archive whose program member is a symbolic link to a file outside.
    TempDir staging;
    ::symlink("/etc/passwd", staging.file("corvanta-dadezozo").c_str());
    Corvanta::Common::SystemCommandRunner real;
    const auto made = real.run("tar", {"-czf", QString::fromStdString(staging.file("pkg.tgz")), "-C",
                                       QString::fromStdString(staging.path()), "corvanta-dadezozo"},
                               60000, {});
    ASSERT_TRUE(made.succeeded()) << made.standardOutput.toStdString();
    const std::string package = readFile(staging.file("pkg.tgz"));
    EXPECT_FALSE(install(package, hex(package), agent));
    EXPECT_TRUE(qt.contains("Error expanding archive ")) << qt.text();
    EXPECT_EQ(readFile(agent), "old agent");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PackageInstall, MissingDownloadFileIsReported)
{
    EXPECT_FALSE(installPackageFile("https://x/p", QString::fromStdString(privateDir + "/gone"),
                                    QString::fromStdString(agent), "00"));
    EXPECT_TRUE(qt.contains("Error on open downloaded file")) << qt.text();
}

} // namespace
