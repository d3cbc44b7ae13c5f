#include "login_fixture.h"

#include "base/host_files.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QJsonArray>
#include <QRegularExpression>

using Corvanta::QtPart::LoginController;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedFakeCommands;
using Corvanta::Test::TempDir;

namespace {

class LoginRequestTest : public Corvanta::Test::LoginFixture {
protected:
    LoginRequestTest()
    {
        host.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\n");
        fake->on("which", {"dmidecode"}, FakeAnswer::output("/usr/sbin/dmidecode\n"));
        fake->on("dmidecode", {"--string", "chassis-type"}, FakeAnswer::output("Notebook\n"));
    }

    // A registered agent's request.
    void registered(LoginController& controller) const
    {
        AgentAuthRequest& r = controller.authRequest();
        r.version = "4.2.0";
        r.clientUid = "0123abcd-4567-89ab-cdef-0123456789ab";
        r.nodeId = "1001";
        r.divisionUid = "div-1";
        r.agentKey = "agent-key-secret";
    }

};

struct BodyCase {
    const char* name;
    QString nodeId;
    bool reRegister;
    bool skipFile;
    bool alwaysRestore;
    bool conflict;
    QString basePath;
    QString locationId;
    // expected
    QString path;
    QString kind;
    int reregister; // -1: absent
};

class BodyTable : public LoginRequestTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTable, BodyPathAndKind)
{
    const BodyCase& c = GetParam();
    LoginController controller;
    registered(controller);
    controller.authRequest().nodeId = c.nodeId;
    controller.authRequest().basePath = c.basePath;
    controller.authRequest().locationId = c.locationId;
    controller.authResult().handleReregisterAgentOnConflict = c.conflict;
    if (c.skipFile)
        root.write("/opt/CorvantaAgent/programfiles/config/skipreregister", "");
    if (c.alwaysRestore)
        settings()->set(SettingsType::Server, "AlwaysRestoreNodeId", true);

    QString path = "untouched";
    bool emptyMachineId = true;
    const QJsonObject body = controller.constructRequestJson(path, c.reRegister, emptyMachineId);

    EXPECT_FALSE(emptyMachineId);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(controller.authResult().registrationKind, c.kind);
    EXPECT_FALSE(controller.authResult().handleReregisterAgentOnConflict) << "only one conflict registration";
    EXPECT_EQ(body.value("version").toString(), "4.2.0");
    EXPECT_EQ(body.value("nodeRole").toString(), "LINUX_WORKSTATION");
    EXPECT_EQ(body.value("chassisType").toString(), "LAPTOP");
    EXPECT_FALSE(body.contains("installer-info"));

    const QString machineKey = c.kind == "LOGIN" ? "cmid" : "machineId";
    const QString machineId = body.value(machineKey).toString();
    if (c.conflict) {
        EXPECT_TRUE(QRegularExpression("^V5;machine-under-test_conflict_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                       "[0-9a-f]{4}-[0-9a-f]{12}$")
                        .match(machineId)
                        .hasMatch())
            << machineId.toStdString();
    } else {
        EXPECT_EQ(machineId, "V5;machine-under-test");
    }
    EXPECT_EQ(controller.authRequest().machineId, machineId);
    EXPECT_EQ(controller.authResult().settingsData.machineId, machineId);

    if (c.kind == "LOGIN") {
        const QStringList keys = {"chassisType", "cmid", "divisionUid", "nodeId", "nodeRole", "password",
                                  "version", "versionSource"};
        EXPECT_EQ(body.keys(), keys);
        EXPECT_EQ(body.value("password").toString(), "agent-key-secret");
        EXPECT_EQ(body.value("versionSource").toString(), "resource");
    } else {
        EXPECT_EQ(body.value("clientUid").toString(), "0123abcd-4567-89ab-cdef-0123456789ab");
        EXPECT_EQ(body.contains("locationId"), !c.locationId.isEmpty());
        EXPECT_EQ(body.value("locationId").toString(), c.locationId);
        EXPECT_EQ(body.value("reregister").toBool(), c.reregister == 1);
        EXPECT_FALSE(body.value("dnsName").toString().isEmpty());
        EXPECT_EQ(body.value("dnsName"), body.value("systemName"));
        EXPECT_FALSE(body.contains("password"));
        EXPECT_FALSE(body.contains("nodeId"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyTable,
    ::testing::Values(
        BodyCase{"RegisteredLogsIn", "1001", false, false, false, false, "", "", "/ws/agent/login", "LOGIN", -1},
        BodyCase{"LoginOnOtherBasePath", "1001", false, false, false, false, "/api/v2/", "", "/api/v2/agent/login",
                 "LOGIN", -1},
        BodyCase{"NodeIdZeroRegisters", "0", false, false, false, false, "", "loc-7", "/ws/agent/register",
                 "NEW_REGISTRATION_NEW_NODEID", 0},
        BodyCase{"NoNodeIdRegisters", "", false, false, false, false, "/ws/", "", "/ws/agent/register",
                 "NEW_REGISTRATION_NEW_NODEID", 0},
        BodyCase{"ReRegisterKeepsNode", "1001", true, false, false, false, "", "", "/ws/agent/register",
                 "REREGISTER_KEEP_NODEID", 1},
        BodyCase{"SkipFileMakesANewNode", "1001", true, true, false, false, "", "", "/ws/agent/register",
                 "NEW_REGISTRATION_NEW_NODEID", 0},
        BodyCase{"ConflictRegistration", "1001", true, false, false, true, "/api/", "", "/api/agent/register",
                 "CONFLICT_REGISTRATION_NEW_NODEID", 1},
        BodyCase{"AlwaysRestoreNodeId", "1001", true, true, true, true, "", "", "/ws/agent/register",
                 "FORCE_REREGISTER_KEEP_NODEID", 1}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

TEST_F(LoginRequestTest, RegistrationLogShowsPartialRegistration)
{
    LoginController controller;
    registered(controller);
    controller.authRequest().nodeId = "0";
    LogCapture log;
    QString path;
    bool empty = false;
    controller.constructRequestJson(path, false, empty);
    EXPECT_TRUE(log.contains("IsRegistered[false] isPartiallyRegistered[true] NodeId[0] DivisionUid[div-1] Key[16]"))
        << log.text();
    EXPECT_FALSE(log.contains("agent-key-secret"));
}

TEST_F(LoginRequestTest, UnusableMachineIdStopsARegistrationButNotALogin)
{
    for (const std::string id : {"", "UNDEFINED"}) {
        CommonUtils::setMachineIdProvider([id] { return id; });
        LoginController controller;
        registered(controller);
        controller.authRequest().nodeId.clear();
        QString path = "untouched";
        bool empty = false;
        EXPECT_TRUE(controller.constructRequestJson(path, false, empty).isEmpty());
        EXPECT_TRUE(empty) << id;
        EXPECT_EQ(path, "untouched");

        LoginController login;
        registered(login);
        const QJsonObject body = login.constructRequestJson(path, false, empty);
        EXPECT_FALSE(empty);
        EXPECT_EQ(body.value("cmid").toString(), QString::fromStdString(id));
    }
}

TEST_F(LoginRequestTest, InstallerInfoTravelsWithTheBody)
{
    LoginController controller;
    registered(controller);
    controller.authRequest().installerInfo = QJsonObject{{"installer-type", "GENERIC"}};
    QString path;
    bool empty = false;
    const QJsonObject body = controller.constructRequestJson(path, false, empty);
    EXPECT_EQ(body.value("installer-info").toObject().value("installer-type").toString(), "GENERIC");
}

struct RoleCase {
    const char* name;
    std::string osRelease;
    std::optional<QByteArray> desktop;        // "dpkg -s ubuntu-desktop" output (exit 0), none: not installed
    std::optional<QByteArray> desktopMinimal; // same for ubuntu-desktop-minimal
    std::optional<std::string> kickstart;
    QString role;
};

class RoleTable : public LoginRequestTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(RoleTable, NodeRole)
{
    const RoleCase& c = GetParam();
    host.write("etc/os-release", c.osRelease);
    if (c.kickstart)
        host.write("root/anaconda-ks.cfg", *c.kickstart);
    const QByteArray notInstalled = "dpkg-query: package 'x' is not installed and no information is available\n";
    fake->on("dpkg", {"-s", "ubuntu-desktop"},
             c.desktop ? FakeAnswer::output(*c.desktop) : FakeAnswer::exit(1, notInstalled));
    fake->on("dpkg", {"-s", "ubuntu-desktop-minimal"},
             c.desktopMinimal ? FakeAnswer::output(*c.desktopMinimal) : FakeAnswer::exit(1, notInstalled));

    QJsonObject body;
    LoginController::addNodeRoleAndChassis(body);
    EXPECT_EQ(body.value("nodeRole").toString(), c.role);
    const bool ubuntu = QString::fromStdString(c.osRelease).toLower().contains("ubuntu");
    EXPECT_EQ(fake->wasCalled("dpkg", {"-s", "ubuntu-desktop"}), ubuntu);
}

const QByteArray kInstalled = "Package: x\nStatus: install ok installed\n";

INSTANTIATE_TEST_SUITE_P(
    Roles, RoleTable,
    ::testing::Values(
        RoleCase{"Debian", "NAME=\"Debian GNU/Linux\"\n", {}, {}, {}, "LINUX_WORKSTATION"},
        RoleCase{"ServerEdition", "NAME=\"Fedora Linux\"\nVARIANT=\"Server Edition\"\n", {}, {}, {}, "LINUX_SERVER"},
        RoleCase{"CloudEdition", "VARIANT=\"Cloud Edition\"\n", {}, {}, {}, "LINUX_SERVER"},
        RoleCase{"UbuntuWithoutDesktop", "NAME=\"Ubuntu\"\n", {}, {}, {}, "LINUX_SERVER"},
        RoleCase{"UbuntuServerWithDesktop", "NAME=\"Ubuntu\"\nVARIANT=server\n", kInstalled, {}, {},
                 "LINUX_WORKSTATION"},
        RoleCase{"UbuntuMinimalDesktop", "NAME=\"Ubuntu\"\n", {}, kInstalled, {}, "LINUX_WORKSTATION"},
        RoleCase{"CentosDesktopKickstart", "NAME=\"CentOS Linux\"\n", {}, {}, "%packages\n@^graphical-server-environment\n@desktop\n@x11\n",
                 "LINUX_WORKSTATION"},
        RoleCase{"CentosWithoutKickstart", "NAME=\"CentOS Linux\"\n", {}, {}, {}, "LINUX_SERVER"},
        RoleCase{"NoOsRelease", "", {}, {}, {}, "LINUX_WORKSTATION"}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return info.param.name; });

} // namespace
