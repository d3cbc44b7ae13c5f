#include "agent-common/settings/settings.h"

#include "base/root_paths.h"
#include "common/security/vemra_security.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/qt_message_capture.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <atomic>
#include <thread>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

using Corvanta::Test::LogCapture;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedDistress;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::TempDir;

namespace {

int modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

// The per-user store's folder. Qt fixes that location once per process, so
// one folder serves every test of this binary and lives until it exits.
const TempDir& userConfig()
{
    static TempDir dir;
    return dir;
}

// Every test gets its own installation root and a store built from the
// default locations under that root.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvanta::Common::setRootOverride(root.path());
        const QString userDir = QString::fromStdString(userConfig().path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userDir);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userDir);
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        builtInBefore_ = Settings::builtInVersion();
        Settings::setBuiltInVersion("5.1.2");
        VemraSecurity::setApplicationPassPhrase("app-pass-for-tests");
    }
    void TearDown() override
    {
        Settings::resetInstance();
        Settings::setBuiltInVersion(builtInBefore_);
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
    }

    std::string configPath(const std::string& name) const
    {
        return root.path() + "/opt/CorvantaAgent/programfiles/config/" + name;
    }
    std::string configText(const std::string& name) const { return Corvanta::Test::readFile(configPath(name)); }
    void writeConfig(const std::string& name, const std::string& text, int mode = 0600) const
    {
        root.write("opt/CorvantaAgent/programfiles/config/" + name, text, mode);
    }

    TempDir root;
    ScopedEnv xdg{"XDG_CONFIG_HOME", userConfig().path().c_str()};

private:
    QString builtInBefore_;
};

// ---------------------------------------------------------------------------

TEST_F(SettingsTest, AbsentMemoryKeyIsEmptyTextNotTheDefault)
{
    Settings s;
    const QVariant v = s.get(SettingsType::Memory, "Nope", 5);
    EXPECT_EQ(v.userType(), QMetaType::QString);
    EXPECT_EQ(v.toString(), "");
    s.set(SettingsType::Memory, "Nope", 7);
    EXPECT_EQ(s.get(SettingsType::Memory, "Nope", 5).toInt(), 7);
    s.remove(SettingsType::Memory, "Nope");
    EXPECT_FALSE(s.contains(SettingsType::Memory, "Nope"));
}

struct HostCase {
    const char* name;
    const char* memoryHost; // nullptr: absent
    const char* proto;      // in-memory DefaultHTTPProto
    const char* overrideHost;
    const char* serverHost;
    const char* expected;
};

class SettingsHostTest : public SettingsTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(SettingsHostTest, ComputesTheServerAddress)
{
    const HostCase& c = GetParam();
    Settings s;
    if (c.memoryHost)
        s.set(SettingsType::Memory, "Host", c.memoryHost);
    if (c.proto)
        s.set(SettingsType::Memory, "DefaultHTTPProto", c.proto);
    if (c.overrideHost) {
        ASSERT_TRUE(s.set(SettingsType::Server, "AgentHostOverride", c.overrideHost));
    }
    if (c.serverHost) {
        ASSERT_TRUE(s.set(SettingsType::Server, "Host", c.serverHost));
    }
    EXPECT_TRUE(s.contains(SettingsType::Memory, "Host"));
    EXPECT_EQ(s.get(SettingsType::Memory, "Host").toString().toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsHostTest,
    ::testing::Values(HostCase{"NothingKnown", nullptr, nullptr, nullptr, nullptr, ""},
                      HostCase{"SchemeAddedSlashCut", "server/", nullptr, nullptr, nullptr, "https://server"},
                      HostCase{"AllTrailingSlashesCut", "http://h//", nullptr, nullptr, nullptr, "http://h"},
                      HostCase{"SchemeTestIsCaseSensitive", "HTTPS://h", nullptr, nullptr, nullptr, "https://HTTPS://h"},
                      HostCase{"DefaultProtoUsed", "h", " http:// ", nullptr, nullptr, "http://h"},
                      HostCase{"BlankProtoMeansHttps", "h", "  ", nullptr, nullptr, "https://h"},
                      HostCase{"MemoryBeatsServer", "m", nullptr, "o", "s", "https://m"},
                      HostCase{"OverrideBeatsServerHost", "  ", nullptr, "o", "s", "https://o"},
                      HostCase{"ServerHostTrimmed", nullptr, nullptr, nullptr, " s.example ", "https://s.example"}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct VersionCase {
    const char* name;
    const char* builtIn;
    const char* nodeId;     // nullptr: absent
    bool ignoreMismatch;    // IGNORE_VERSION_MISMATCH=1
    const char* fromServer; // in-memory AgentVersionFromServer; nullptr: absent
    const char* stored;     // agent.conf "Version"; nullptr: absent
    const char* defaultValue;
    const char* expected;
};

class SettingsVersionTest : public SettingsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SettingsVersionTest, ReportsTheVersion)
{
    const VersionCase& c = GetParam();
    Settings::setBuiltInVersion(c.builtIn);
    ScopedEnv ignore("IGNORE_VERSION_MISMATCH", c.ignoreMismatch ? "1" : nullptr);
    Settings s;
    if (c.nodeId) {
        ASSERT_TRUE(s.set(SettingsType::Agent, "NodeId", c.nodeId));
    }
    if (c.fromServer)
        s.set(SettingsType::Memory, "AgentVersionFromServer", c.fromServer);
    if (c.stored) {
        ASSERT_TRUE(s.set(SettingsType::Agent, "Version", c.stored));
    }
    const QVariant def = c.defaultValue ? QVariant(c.defaultValue) : QVariant();
    EXPECT_EQ(s.get(SettingsType::Agent, "Version", def).toString().toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsVersionTest,
    ::testing::Values(
        VersionCase{"RegisteredKeepsBuiltIn", "5.1.2", "1234", false, "9.9.9", "4.0.0", nullptr, "5.1.2"},
        VersionCase{"NodeZeroTakesServer", "5.1.2", "0", false, "9.9.9", nullptr, nullptr, "9.9.9"},
        VersionCase{"NodeAbsentTakesServer", "5.1.2", nullptr, false, "9.9.9", nullptr, nullptr, "9.9.9"},
        VersionCase{"NodeNotANumberTakesServer", "5.1.2", "abc", false, "9.9.9", nullptr, nullptr, "9.9.9"},
        VersionCase{"IgnoreMismatchTakesServer", "5.1.2", "1234", true, "9.9.9", nullptr, nullptr, "9.9.9"},
        VersionCase{"BlankServerFallsBackToBuiltIn", "5.1.2", nullptr, false, "  ", "4.0.0", nullptr, "5.1.2"},
        VersionCase{"InvalidBuiltInUsesStored", "UNDEFINED", nullptr, false, nullptr, "4.0.0", nullptr, "4.0.0"},
        VersionCase{"ZeroBuiltInRegisteredUsesStored", "0.0.0", "1234", false, "9.9.9", "4.0.0", nullptr, "4.0.0"},
        VersionCase{"NothingKnown", "", nullptr, false, nullptr, nullptr, nullptr, "0.0.0.1"},
        VersionCase{"RegisteredNothingStoredUsesDefault", "UNDEFINED", "7", false, nullptr, nullptr, "3.3.3",
                    "3.3.3"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(SettingsTest, BlankTextRemovesAServerKeyButIsStoredElsewhere)
{
    Settings s;
    ASSERT_TRUE(s.set(SettingsType::Server, "Port", "443"));
    ASSERT_TRUE(s.set(SettingsType::Server, "Port", "  "));
    EXPECT_FALSE(s.contains(SettingsType::Server, "Port"));
    EXPECT_FALSE(contains(configText("server.conf"), "Port"));

    ASSERT_TRUE(s.set(SettingsType::Agent, "Note", "  "));
    EXPECT_EQ(s.get(SettingsType::Agent, "Note").toString(), "  ");
    EXPECT_TRUE(contains(configText("agent.conf"), "Note=\"  \""));
}

TEST_F(SettingsTest, FilesAreWrittenPrivately)
{
    writeConfig("server.conf", "[General]\nHost=h\n", 0644);
    Settings s;
    EXPECT_EQ(modeOf(configPath("server.conf")), 0600) << "an existing file is tightened";
    ASSERT_TRUE(s.set(SettingsType::Actions, "scheduleType", "1"));
    EXPECT_EQ(modeOf(configPath("actions.conf")), 0600) << "a new file is created private";
    EXPECT_EQ(s.get(SettingsType::Server, "Host").toString(), "h");
}

TEST_F(SettingsTest, InstallationGuidsAreMaskedOnConstruction)
{
    writeConfig("installation.conf", "[General]\n"
                                     "TokenID=tok 0123abcd-89ab-cdef-0123-456789abcdef end\n"
                                     "AuditTokenID=FEDCBA98-7654-3210-FEDC-BA9876543210\n"
                                     "InstallerType=deb\n");
    QtMessageCapture qt;
    {
        Settings s;
        EXPECT_EQ(s.get(SettingsType::Installation, "TokenID").toString(),
                  "tok 0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx end");
    }
    const std::string text = configText("installation.conf");
    EXPECT_TRUE(contains(text, "0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx")) << text;
    EXPECT_TRUE(contains(text, "FEDCBA98-xxxx-xxxx-xxxx-xxxxxxxxxxxx")) << text;
    EXPECT_FALSE(contains(text, "456789abcdef")) << text;
    EXPECT_FALSE(contains(text, "BA9876543210")) << text;
    EXPECT_TRUE(contains(text, "InstallerType=deb"));
    EXPECT_TRUE(qt.contains("Failed to obscure setting: OriginalMsi because it is empty.")) << qt.text();
    EXPECT_FALSE(qt.contains("Failed to obscure setting: TokenID"));
}

// A path below a regular file cannot be created, even by root.
TEST_F(SettingsTest, WritesReportFailureAndRecoverOnceTheFileCanBeWritten)
{
    const std::string blocker = root.write("blocker", "not a folder");
    SettingsStorageParams& p = SettingsStorageParams::global();
    p.agentSettingsPath = QString::fromStdString(blocker + "/agent.conf");
    p.serverSettingsPath = QString::fromStdString(root.file("cfg/server.conf"));
    p.actionsSettingsPath = QString::fromStdString(root.file("cfg/actions.conf"));
    p.installationSettingsPath = QString::fromStdString(root.file("cfg/installation.conf"));

    QtMessageCapture qt;
    Settings s;
    EXPECT_TRUE(s.set(SettingsType::Server, "Host", "h"));
    EXPECT_FALSE(s.set(SettingsType::Agent, "RegisterFlag", "1"));
    EXPECT_TRUE(qt.contains("Access error on save settings to: " + blocker + "/agent.conf")) << qt.text();
    // The store's own copy keeps the value, but verification reads the file.
    EXPECT_EQ(s.get(SettingsType::Agent, "RegisterFlag").toString(), "1");
    EXPECT_FALSE(s.writeAndVerify(SettingsType::Agent, "RegisterFlag", "1"));
    EXPECT_FALSE(s.sync());

    // Once the obstacle is gone, the next write and sync succeed: an earlier
    // error does not stick to the store.
    ASSERT_EQ(::unlink(blocker.c_str()), 0);
    EXPECT_TRUE(s.set(SettingsType::Agent, "RegisterFlag", "2"));
    EXPECT_TRUE(s.sync());
    EXPECT_TRUE(contains(Corvanta::Test::readFile(blocker + "/agent.conf"), "RegisterFlag=2"));
    EXPECT_TRUE(contains(Corvanta::Test::readFile(root.file("cfg/server.conf")), "Host=h"));
}

// A settings file on a full disk: the store writes through Qt's settings
// files, which go through a buffered writer (one whose commit is not to be
// taken on its word elsewhere). The write is reported failed, the file keeps
// what it held (an empty file would lose the agent's identity), and once
// there is room again writes land.
TEST_F(SettingsTest, AFullDiskKeepsTheSettingsFileAndReportsTheWrite)
{
    const std::string folder = root.file("cfg");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    SettingsStorageParams& p = SettingsStorageParams::global();
    p.agentSettingsPath = QString::fromStdString(folder + "/agent.conf");
    p.serverSettingsPath = QString::fromStdString(folder + "/server.conf");
    p.actionsSettingsPath = QString::fromStdString(folder + "/actions.conf");
    p.installationSettingsPath = QString::fromStdString(folder + "/installation.conf");
    const std::string filler = folder + "/filler";

    const Corvanta::Test::NamespaceRun run = Corvanta::Test::inMountNamespace([&](std::string& out) {
        if (::mount("none", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
            out = std::string("tmpfs mount: ") + std::strerror(errno);
            return 1;
        }
        Settings s;
        if (!s.set(SettingsType::Agent, "NodeUid", "node-1") || !s.set(SettingsType::Agent, "Version", "1.2")) {
            out = "no first write";
            return 2;
        }
        const std::string before = Corvanta::Test::readFile(folder + "/agent.conf");
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(512, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);

        const bool written = s.set(SettingsType::Agent, "LaunchStartupScript", "1");
        const std::string kept = Corvanta::Test::readFile(folder + "/agent.conf");
        ::unlink(filler.c_str());
        const bool later = s.set(SettingsType::Agent, "LaunchLoginScript", "1");
        const std::string after = Corvanta::Test::readFile(folder + "/agent.conf");
        out = std::string("full=") + (written ? "written" : "refused") + " kept=" + (kept == before ? "yes" : kept) +
              " room=" + (later ? "written" : "refused") +
              " node=" + (contains(after, "NodeUid=node-1") ? "yes" : "no") +
              " login=" + (contains(after, "LaunchLoginScript=1") ? "yes" : "no");
        return 0;
    });
    if (run.refused)
        GTEST_SKIP() << "the kernel refuses a mount namespace here: " << run.why;
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "full=refused kept=yes room=written node=yes login=yes");
}

TEST_F(SettingsTest, UnhandledTypeDoesNothing)
{
    Settings s;
    const auto bad = static_cast<SettingsType>(9);
    LogCapture log;
    EXPECT_FALSE(s.contains(bad, "k"));
    EXPECT_TRUE(log.contains("Setting type [9] not handled!!! FIXME"));
    EXPECT_FALSE(s.set(bad, "k", "v"));
    EXPECT_FALSE(s.remove(bad, "k"));
    EXPECT_EQ(s.get(bad, "k", "d").toString(), "");
}

TEST_F(SettingsTest, PerUserStoreLivesInTheUserConfigFolder)
{
    Settings s;
    ASSERT_TRUE(s.set(SettingsType::VemraWPM, "PerUserProbe", "v"));
    EXPECT_TRUE(contains(Corvanta::Test::readFile(userConfig().file("Unknown Organization.conf")), "PerUserProbe=v"));
    EXPECT_EQ(s.get(SettingsType::VemraWPM, "PerUserProbe").toString(), "v");
    EXPECT_TRUE(s.remove(SettingsType::VemraWPM, "PerUserProbe"));
}

// Readers run the computed keys (nested reads) while writers change the
// keys they read; nothing may deadlock and the last writes must stand.
TEST_F(SettingsTest, ConcurrentReadsAndWrites)
{
    Settings s;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                s.get(SettingsType::Agent, "Version");
                s.get(SettingsType::Memory, "Host");
                s.contains(SettingsType::Server, "Host");
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 10; ++i) {
                s.set(SettingsType::Memory, "Host", QString("host%1-%2").arg(w).arg(i));
                EXPECT_TRUE(s.set(SettingsType::Agent, QString("Counter%1").arg(w), i));
            }
        });
    for (auto& t : writers)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(s.get(SettingsType::Agent, "Counter0").toInt(), 9);
    EXPECT_EQ(s.get(SettingsType::Agent, "Counter1").toInt(), 9);
    EXPECT_TRUE(contains(configText("agent.conf"), "Counter0=9"));
    EXPECT_TRUE(contains(configText("agent.conf"), "Counter1=9"));
}

// ---------------------------------------------------------------------------
// Secure values

struct SecureCase {
    const char* name;
    SettingsType type;
    const char* key;
    bool required;
};

class SettingsSecureTest : public SettingsTest, public ::testing::WithParamInterface<SecureCase> {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        settings = std::make_unique<Settings>();
        ASSERT_TRUE(settings->set(SettingsType::Server, "DivisionUID", "division-1"));
        ASSERT_TRUE(settings->set(SettingsType::Server, "NodeUid", "node-secret-1"));
    }
    std::unique_ptr<Settings> settings;
};

TEST_P(SettingsSecureTest, RoundTripKeepsOnlyTheSealedForm)
{
    const SecureCase& c = GetParam();
    const std::string file = c.type == SettingsType::Agent ? "agent.conf" : "server.conf";
    ASSERT_TRUE(settings->setSecure(c.type, c.key, "s3cret value", c.required));
    const std::string text = configText(file);
    EXPECT_TRUE(contains(text, std::string("V2") + c.key + "=")) << text;
    EXPECT_FALSE(contains(text, "s3cret")) << text;

    QString out;
    EXPECT_TRUE(settings->readSecure(c.type, c.key, c.required, out));
    EXPECT_EQ(out, "s3cret value");
    EXPECT_TRUE(settings->hasSecure(c.type, c.key, c.required));
    // The other kind of key material does not open it.
    EXPECT_FALSE(settings->readSecure(c.type, c.key, !c.required, out));

    settings->removeSecure(c.type, c.key, c.required);
    EXPECT_FALSE(settings->hasSecure(c.type, c.key, c.required));
    EXPECT_FALSE(contains(configText(file), c.key));
}

TEST_P(SettingsSecureTest, PlainCopyIsSealedAndRemoved)
{
    const SecureCase& c = GetParam();
    ASSERT_TRUE(settings->set(c.type, c.key, "legacy-plain"));

    QString out;
    EXPECT_FALSE(settings->readSecure(c.type, c.key, c.required, out)) << "a plain value is not a sealed one";
    EXPECT_EQ(out, "legacy-plain");
    EXPECT_FALSE(settings->contains(c.type, c.key));
    const std::string file = c.type == SettingsType::Agent ? "agent.conf" : "server.conf";
    EXPECT_FALSE(contains(configText(file), "legacy-plain"));

    EXPECT_TRUE(settings->readSecure(c.type, c.key, c.required, out));
    EXPECT_EQ(out, "legacy-plain");
}

TEST_P(SettingsSecureTest, SealingReplacesAnOldPlainCopy)
{
    const SecureCase& c = GetParam();
    ASSERT_TRUE(settings->set(c.type, c.key, "old-plain"));
    ASSERT_TRUE(settings->setSecure(c.type, c.key, "new", c.required));
    EXPECT_FALSE(settings->contains(c.type, c.key));
    QString out;
    EXPECT_TRUE(settings->readSecure(c.type, c.key, c.required, out));
    EXPECT_EQ(out, "new");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsSecureTest,
                         ::testing::Values(SecureCase{"NodeBoundAgentKey", SettingsType::Agent, "AgentKey", true},
                                           SecureCase{"AppBoundProxyPassword", SettingsType::Server,
                                                      "ProxyAuthPassword", false}),
                         [](const ::testing::TestParamInfo<SecureCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsSecureTest, RequiredFailuresRaiseDistressWithoutKeyParts)
{
    ScopedDistress distress;
    ASSERT_TRUE(settings->set(SettingsType::Agent, "V2AgentKey", "bm90IHNlYWxlZA=="));
    QString out;
    EXPECT_FALSE(settings->readSecure(SettingsType::Agent, "AgentKey", true, out));
    // Not required: a failure shows only in the result.
    EXPECT_FALSE(settings->readSecure(SettingsType::Agent, "AgentKey", false, out));

    ASSERT_TRUE(settings->remove(SettingsType::Server, "NodeUid"));
    EXPECT_FALSE(settings->setSecure(SettingsType::Agent, "Other", "v", true));
    EXPECT_FALSE(contains(configText("agent.conf"), "Other"));

    const auto captures = distress->captures();
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(captures[0].code, "SECURE_READ_SETTINGS_FAILURE");
    EXPECT_EQ(captures[0].level, VR_DISTRESS_ERROR);
    EXPECT_TRUE(contains(captures[0].message, "Failed to read for key AgentKey")) << captures[0].message;
    EXPECT_FALSE(contains(captures[0].message, "node-secret-1")) << captures[0].message;
    EXPECT_EQ(captures[1].code, "SECURE_WRITE_SETTINGS_FAILURE");
    EXPECT_EQ(captures[1].message, "Failed to write for key Other");
}

TEST_F(SettingsSecureTest, ProcessWideSetAndVerifyWritesTheFile)
{
    Settings::instance();
    LogCapture log;
    EXPECT_TRUE(Settings::setAndVerify(SettingsType::Agent, "LaunchLoginScript", "1"));
    EXPECT_TRUE(contains(configText("agent.conf"), "LaunchLoginScript=1"));
    EXPECT_TRUE(Settings::instance()->setSecure(SettingsType::Agent, "AgentKey", "k", true));
    EXPECT_TRUE(log.contains("settings secure storage is available : true"));
}

// ---------------------------------------------------------------------------

TEST_F(SettingsSecureTest, DumpShowsOnlyHarmlessValues)
{
    ASSERT_TRUE(settings->setSecure(SettingsType::Agent, "AgentKey", "agent-key-secret", true));
    const std::string sealed = settings->get(SettingsType::Agent, "V2AgentKey").toString().toStdString();
    ASSERT_FALSE(sealed.empty());
    settings->set(SettingsType::Agent, "NodeId", "4711");
    settings->set(SettingsType::Agent, "UnlistedKey", "unlisted-value");
    settings->set(SettingsType::Server, "Host", "srv.example");
    settings->set(SettingsType::Server, "TokenID", "0123abcd-89ab-cdef-0123-456789abcdef");
    settings->set(SettingsType::Server, "ProxyAuthPassword", "proxy-pw");
    settings->set(SettingsType::VemraWPM, "Anything", "per-user-value");

    QtMessageCapture qt;
    settings->dumpAll("DUMP");
    const std::string text = qt.text();
    EXPECT_TRUE(qt.contains("DUMP  === Start of all settings ===")) << text;
    EXPECT_LT(qt.indexOf("=== Server settings ==="), qt.indexOf("=== Agent settings ==="));
    EXPECT_LT(qt.indexOf("=== Agent settings ==="), qt.indexOf("=== VemraWPM settings ==="));
    EXPECT_TRUE(qt.contains("=== End of all settings ==="));
    EXPECT_TRUE(qt.contains("NoError true")) << text;
    EXPECT_TRUE(contains(text, "\"Host\" QVariant(QString, \"srv.example\")")) << text;
    EXPECT_TRUE(contains(text, "\"NodeId\" QVariant(QString, \"4711\")")) << text;
    EXPECT_TRUE(contains(text, "0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx")) << text;
    for (const std::string& secret : {std::string("agent-key-secret"), sealed, std::string("division-1"),
                                     std::string("node-secret-1"), std::string("proxy-pw"),
                                     std::string("456789abcdef"), std::string("unlisted-value"),
                                     std::string("per-user-value")})
        EXPECT_FALSE(contains(text, secret)) << secret << " leaked:\n" << text;
    EXPECT_TRUE(contains(text, "\"DivisionUID\" QVariant(QString, \"******\")")) << text;
}

} // namespace
