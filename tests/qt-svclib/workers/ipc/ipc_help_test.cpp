// Help requests and the remembered contact details, and the automation items
// of the tray menu.

#include "ipc_test_support.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "support/qt_message_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QRegularExpression>

using namespace Corvanta::Test;

namespace {

class ScriptingStandIn : public BaseWorker, public IScriptingJobs {
public:
    explicit ScriptingStandIn(ManagerPtr m) : BaseWorker(QStringLiteral("SCR"), std::move(m)) {}
    void addQueuedJob(QJsonObject job) override { queued.append(job); }
    void addWatchedJob(QJsonObject job, std::function<void()> ended) override
    {
        queued.append(job);
        endings.push_back(std::move(ended));
    }
    // Ends every job handed over so far, as the scripting worker does when
    // it reports each one's end.
    void endAll()
    {
        auto due = std::move(endings);
        endings.clear();
        for (auto& ended : due)
            ended();
        QCoreApplication::processEvents(); // the worker takes the ends in its thread
    }
    std::vector<std::function<void()>> endings;
    bool isJobCompleted(const QString&) override { return false; }
    QJsonArray queued;
};

QJsonObject golden(const char* name)
{
    return QJsonDocument::fromJson(
               QByteArray::fromStdString(readFile(CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/ipc/data/" +
                                                  std::string(name))))
        .object();
}

QJsonObject helpRequest(const QString& remember, const QString& rememberDt, const QString& formName = "alice")
{
    QJsonObject form{{"firstName", "Alice"},     {"email", "alice@example.org"}, {"name", formName},
                     {"subject", "Printer"},     {"body", "The printer jams"},   {"remember", remember},
                     {"remember_dt", rememberDt}};
    return {{"form", form},
            {"environment", QJsonObject{{"USERNAME", formName}, {"OS", "Debian GNU/Linux 12"}}},
            {"attachments", QJsonArray{QJsonObject{{"name", "screen.png"}, {"content", "iVBORw0KGgo="}}}}};
}

QString stored(const QString& user, const char* suffix)
{
    return Settings::instance()->get(SettingsType::Agent, IPCWorker::vrBarCacheKey(user, suffix)).toString();
}

class TrayHelp : public ::testing::Test {
protected:
    ScopedCoreApplication app;
};

TEST_F(TrayHelp, RequestBodyDropsTheRememberKeysAndNullsMissingContactKeys)
{
    WorkerFixture f;
    f.listen();
    auto c = f.client();
    c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "2026-12-01T09:00:00")}});
    ASSERT_TRUE(spinUntil([&] { return !f.net->requests.empty(); }, 3000));
    const auto& r = f.net->requests[0];
    EXPECT_EQ(r.path, "/ws/agent/helprequest");
    EXPECT_EQ(r.method, POST);
    EXPECT_EQ(r.setup.attribute(NetRequestAttribute::Retries).toInt(), 10);
    EXPECT_EQ(QJsonDocument::fromJson(r.payload).object(), golden("helprequest_body.json"))
        << r.payload.toStdString();

    // Empty or non-object data sends nothing.
    c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", QJsonObject()}});
    c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", "text"}});
    c->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}});
    ASSERT_TRUE(c->waitForCount(1));
    EXPECT_EQ(f.net->requests.size(), 1u);
}

TEST_F(TrayHelp, AnswersAndContactDetailsGoToTheVerifiedSenderNotToTheNamesInTheForm)
{
    WorkerFixture f;
    f.listen();
    auto bob = f.client();
    bob->send({{"command", "dialog_response"}, {"user", "bob"}});
    ASSERT_TRUE(f.waitForKeys({"bob"}));
    auto alice = f.client();
    // The form and the environment name bob; the connection is alice's.
    alice->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1", "bob")}});
    ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 1; }, 3000));
    f.net->finish(0, true, 200, R"({"resultCode":"SUCCESS"})");
    ASSERT_TRUE(alice->waitForCount(2));
    processEventsFor(100);
    EXPECT_TRUE(bob->received().empty());
    const QJsonObject box = parseMessage(alice->received()[0]);
    EXPECT_TRUE(alice->received()[0].startsWith("\"command\":{"));
    EXPECT_EQ(box["type"].toString(), "messagebox_ok");
    EXPECT_EQ(box["caption"].toString(), "Success");
    const QJsonObject cache = parseMessage(alice->received()[1]);
    EXPECT_EQ(cache, (QJsonObject{{"type", "set_cache"},
                                  {"first_name", "Alice"},
                                  {"last_name", ""},
                                  {"email", "alice@example.org"},
                                  {"phone", ""},
                                  {"remember", "true"},
                                  {"remember_dt", "D1"}}));
    EXPECT_EQ(stored("alice", "FName"), "Alice");
    EXPECT_TRUE(stored("bob", "FName").isEmpty());

    // A refused request: the error box, to the sender only, and no cache.
    alice->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D2", "bob")}});
    ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 2; }, 3000));
    f.net->finish(1, false, 500, "{}");
    ASSERT_TRUE(alice->waitForCount(3));
    processEventsFor(100);
    EXPECT_EQ(parseMessage(alice->received()[2])["type"].toString(), "messagebox_err");
    EXPECT_EQ(alice->received().size(), 3u);
    EXPECT_TRUE(bob->received().empty());
}

// A request sent with "Remember my details" unticked: the stored details go
// and none are sent back to fill the next form.
TEST_F(TrayHelp, ARequestNotToBeRememberedDeletesTheDetailsAndSendsNoneBack)
{
    WorkerFixture f;
    IPCWorker::VRBarCache remembered{"Alice", "Liddell", "alice@example.org", "1", "true", "D0", ""};
    IPCWorker::saveVrBarCache("alice", remembered);
    f.listen();
    auto c = f.client();
    c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("false", "D1")}});
    ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 1; }, 3000));
    f.net->finish(0, true, 200, R"({"resultCode":"SUCCESS"})");
    c->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}});
    ASSERT_TRUE(c->waitForCount(2));
    processEventsFor(100);
    ASSERT_EQ(c->received().size(), 2u);
    EXPECT_EQ(parseMessage(c->received()[0])["type"].toString(), "messagebox_ok");
    EXPECT_EQ(parseMessage(c->received()[1])["type"].toString(), "vrbar_disable_rememeber_flag")
        << "no details in between";
    for (const char* suffix : {"FName", "LName", "EMail", "Phone", "Remember", "RememberDT"})
        EXPECT_FALSE(Settings::instance()->contains(SettingsType::Agent, IPCWorker::vrBarCacheKey("alice", suffix)))
            << suffix;
}

// Help requests are kept until the server answers: one of each user at a
// time and a bounded number of bytes in all. Those beyond are answered with
// the error box at once and never posted; a place comes free with the
// answer, or when the HTTP worker lets the request go unanswered.
TEST_F(TrayHelp, WaitingHelpRequestsAreBoundedPerUserAndInBytes)
{
    const auto types = [](const std::vector<QString>& frames) {
        QStringList t;
        for (const QString& f : frames)
            t << parseMessage(f)["type"].toString() + ":" + parseMessage(f)["message"].toString().left(13);
        return t.join(',').toStdString();
    };
    {
        WorkerFixture f;
        f.listen();
        auto c = f.client();
        for (int i = 0; i < 3; ++i)
            c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1")}});
        ASSERT_TRUE(c->waitForCount(2));
        processEventsFor(100);
        EXPECT_EQ(f.net->requests.size(), 1u);
        EXPECT_EQ(types(c->received()), "messagebox_err:Your previous,messagebox_err:Your previous");
        f.net->finish(0, true, 200, R"({"resultCode":"SUCCESS"})");
        c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1")}});
        ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 2; }, 3000)) << types(c->received());
        // Dropped by the HTTP worker without an answer: the place is free.
        f.net->requests.clear();
        processEventsFor(50);
        c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1")}});
        ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 1; }, 3000)) << types(c->received());
    }
    {
        // Room for the bodies of one and a half requests of any user.
        const qint64 body = QJsonDocument(helpRequest("true", "D1")).toJson(QJsonDocument::Compact).size();
        IPCWorker::Options o;
        o.helpRequests.perAccount = 5;
        o.helpRequests.totalBytes = body * 3 / 2;
        WorkerFixture f(o);
        f.listen();
        auto c = f.client();
        c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1")}});
        c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1")}});
        ASSERT_TRUE(c->waitForCount(1));
        processEventsFor(100);
        EXPECT_EQ(f.net->requests.size(), 1u);
        EXPECT_EQ(types(c->received()), "messagebox_err:Too many help");
        f.net->finish(0, false, 500, "{}");
        c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1")}});
        ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 2; }, 3000)) << types(c->received());
    }
    {
        // A request larger than one user's share (its body is some 300
        // bytes) is never posted.
        IPCWorker::Options o;
        o.helpRequests.bytesPerAccount = 100;
        WorkerFixture f(o);
        f.listen();
        auto c = f.client();
        c->send({{"command", "helprequest"}, {"user", "alice"}, {"data", helpRequest("true", "D1")}});
        ASSERT_TRUE(c->waitForCount(1));
        EXPECT_EQ(types(c->received()), "messagebox_err:Your request ");
        EXPECT_TRUE(f.net->requests.empty());
    }
}

// The worker told that the peer runs as uid 1001 (alice) or as a uid that
// has no account.
IPCWorker::Options peerIs(uid_t uid)
{
    IPCWorker::Options o;
    o.ownUid = 0;
    o.peerUid = [uid](int) { return std::optional<uid_t>(uid); };
    o.accountUid = [](const QString& name) -> std::optional<uid_t> {
        return name == "alice" ? std::optional<uid_t>(1001) : std::nullopt;
    };
    o.accountName = [](uid_t u) -> std::optional<QString> {
        return u == 1001 ? std::optional<QString>(QStringLiteral("alice")) : std::nullopt;
    };
    o.accountHome = [](uid_t u) -> std::optional<QString> {
        return u == 1001 ? std::optional<QString>(QStringLiteral("/home/alice")) : std::nullopt;
    };
    o.runTrayInAllSessions = [] {};
    o.updateTrayComponent = [](const QJsonObject&) {};
    return o;
}

TEST_F(TrayHelp, APeersOwnAccountReplacesTheNamesItsHelpRequestCarries)
{
    WorkerFixture f(peerIs(1001));
    f.listen();
    auto c = f.client();
    // Everything in it names bob; the process is alice's.
    c->send({{"command", "helprequest"}, {"user", "bob"}, {"data", helpRequest("true", "D1", "bob")}});
    ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 1; }, 3000));
    const QJsonObject sent = QJsonDocument::fromJson(f.net->requests[0].payload).object();
    EXPECT_EQ(sent["form"].toObject()["name"].toString(), "alice");
    EXPECT_EQ(sent["environment"].toObject()["USERNAME"].toString(), "alice");
    EXPECT_EQ(sent["environment"].toObject()["OS"].toString(), "Debian GNU/Linux 12") << "the rest as sent";
    EXPECT_EQ(f.worker->clientKeys(), QStringList{"alice"});
    f.net->finish(0, true, 200, R"({"resultCode":"SUCCESS"})");
    ASSERT_TRUE(c->waitForCount(2));
    EXPECT_EQ(stored("alice", "FName"), "Alice");
    EXPECT_TRUE(stored("bob", "FName").isEmpty());

    // Without a form or an environment the request still carries alice's name.
    c->send({{"command", "helprequest"}, {"user", "bob"}, {"data", QJsonObject{{"subject", "x"}}}});
    ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 2; }, 3000));
    const QJsonObject bare = QJsonDocument::fromJson(f.net->requests[1].payload).object();
    EXPECT_EQ(bare["form"].toObject()["name"].toString(), "alice");
    EXPECT_EQ(bare["environment"].toObject()["USERNAME"].toString(), "alice");
}

// Every variable of a help request's environment that names an account comes
// from the peer's own account; what a tray never sends is not passed on.
TEST_F(TrayHelp, APeersHelpRequestEnvironmentNamesOnlyItsOwnAccount)
{
    const QJsonObject claimed{{"USER", "bob"},
                              {"USERNAME", "bob"},
                              {"LOGNAME", "bob"},
                              {"HOME", "/home/bob"},
                              {"XDG_RUNTIME_DIR", "/run/user/1002"},
                              {"MAIL", "/var/mail/bob"},
                              {"LANG", "de_DE.UTF-8"},
                              {"DISPLAY", ":0"},
                              {"OS", "Debian GNU/Linux 12"},
                              {"COMPUTERNAME", "desk-1"}};
    const QJsonObject untouched{{"LANG", "de_DE.UTF-8"},
                                {"DISPLAY", ":0"},
                                {"OS", "Debian GNU/Linux 12"},
                                {"COMPUTERNAME", "desk-1"}};
    struct Case {
        const char* what;
        uid_t peer;
        QJsonObject accountPart; // what the account variables become
        QString formName;        // the form's "name"; null: none
    } cases[] = {
        {"alice's process", 1001,
         {{"USER", "alice"}, {"USERNAME", "alice"}, {"LOGNAME", "alice"}, {"HOME", "/home/alice"}}, "alice"},
        {"a process of a uid without an account", 4242, {}, QString()},
    };
    for (const Case& c : cases) {
        WorkerFixture f(peerIs(c.peer));
        f.listen();
        auto client = f.client();
        QJsonObject data = helpRequest("false", "D1", "bob");
        data.insert("environment", claimed);
        client->send({{"command", "helprequest"}, {"user", "bob"}, {"data", data}});
        ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 1; }, 3000)) << c.what;
        const QJsonObject sent = QJsonDocument::fromJson(f.net->requests[0].payload).object();
        QJsonObject expected = untouched;
        for (auto it = c.accountPart.begin(); it != c.accountPart.end(); ++it)
            expected.insert(it.key(), it.value());
        EXPECT_EQ(sent["environment"].toObject(), expected)
            << c.what << "\n" << QJsonDocument(sent["environment"].toObject()).toJson().toStdString();
        EXPECT_EQ(sent["form"].toObject().value("name").toString(), c.formName) << c.what;
        EXPECT_EQ(sent["form"].toObject()["firstName"].toString(), "Alice") << c.what << ": the rest as sent";
    }

    // A trusted peer (root) speaks for whom it likes: its request goes as sent.
    WorkerFixture root;
    root.listen();
    auto client = root.client();
    QJsonObject data = helpRequest("false", "D1", "bob");
    data.insert("environment", claimed);
    client->send({{"command", "helprequest"}, {"user", "bob"}, {"data", data}});
    ASSERT_TRUE(spinUntil([&] { return root.net->requests.size() == 1; }, 3000));
    EXPECT_EQ(QJsonDocument::fromJson(root.net->requests[0].payload).object()["environment"].toObject(), claimed);
}

TEST_F(TrayHelp, APeerWithoutAnAccountGetsNoConfigurationAndChangesNobodysDetails)
{
    WorkerFixture f(peerIs(4242));
    Settings::instance()->set(SettingsType::Agent, "vrbHRF_alice_FName", "Alice");
    f.worker->handleConfigReply(true, 200, R"({"resultCode":"SUCCESS","general":{"enabled":true}})");
    f.listen();
    QtMessageCapture qt;
    auto c = f.client();
    c->send({{"command", "getconfig"}, {"user", "alice"}});
    c->send({{"command", "vrbar_delete_user_data"}, {"user", "alice"}});
    c->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}});
    ASSERT_TRUE(c->waitForCount(1));
    processEventsFor(100);
    EXPECT_EQ(c->received().size(), 1u) << "only the remember flag";
    EXPECT_EQ(stored("alice", "FName"), "Alice");
    EXPECT_TRUE(qt.contains("without a verified user")) << qt.text();
    EXPECT_FALSE(f.worker->clientKeys().contains("alice"));
}

TEST_F(TrayHelp, RememberKeepsTheFirstDateAndForgettingKeepsTheForgetDate)
{
    WorkerFixture f;
    IPCWorker::VRBarCache first{"Alice", "A", "a@x", "1", "true", "D1", ""};
    IPCWorker::saveVrBarCache("alice", first);
    IPCWorker::VRBarCache second{"Alicia", "A", "a@x", "2", "true", "D2", ""};
    IPCWorker::saveVrBarCache("alice", second);
    EXPECT_EQ(stored("alice", "FName"), "Alicia");
    EXPECT_EQ(stored("alice", "Phone"), "2");
    EXPECT_EQ(stored("alice", "RememberDT"), "D1") << "the first remember date stays";

    Settings::instance()->set(SettingsType::Agent, IPCWorker::vrBarCacheKey("alice", "ForgetDT"), "F1");
    IPCWorker::VRBarCache forget{"Alicia", "A", "a@x", "2", "false", "", ""};
    IPCWorker::saveVrBarCache("alice", forget);
    for (const char* suffix : {"FName", "LName", "EMail", "Phone", "Remember", "RememberDT"})
        EXPECT_FALSE(Settings::instance()->contains(SettingsType::Agent, IPCWorker::vrBarCacheKey("alice", suffix)))
            << suffix;
    EXPECT_EQ(stored("alice", "ForgetDT"), "F1") << "a request with remember false keeps the forget date";

    // Deleting the user's data removes the forget date only when remembered.
    struct Case {
        const char* remember;
        bool forgetKept;
    } cases[] = {{"true", false}, {"false", true}, {"", true}};
    for (const Case& c : cases) {
        Settings::instance()->set(SettingsType::Agent, IPCWorker::vrBarCacheKey("bob", "ForgetDT"), "F2");
        Settings::instance()->set(SettingsType::Agent, IPCWorker::vrBarCacheKey("bob", "FName"), "Bob");
        if (*c.remember)
            Settings::instance()->set(SettingsType::Agent, IPCWorker::vrBarCacheKey("bob", "Remember"), c.remember);
        else
            Settings::instance()->remove(SettingsType::Agent, IPCWorker::vrBarCacheKey("bob", "Remember"));
        IPCWorker::VRBarCache cache = IPCWorker::getVrBarCache("bob");
        IPCWorker::deleteVrBarCache("bob", cache);
        EXPECT_TRUE(cache.isEmpty());
        EXPECT_FALSE(Settings::instance()->contains(SettingsType::Agent, IPCWorker::vrBarCacheKey("bob", "FName")));
        EXPECT_EQ(Settings::instance()->contains(SettingsType::Agent, IPCWorker::vrBarCacheKey("bob", "ForgetDT")),
                  c.forgetKept)
            << "remember \"" << c.remember << "\"";
    }
}

TEST_F(TrayHelp, GetconfigSendsTheCacheAfterTheConfigurationUnlessRememberingIsDisabled)
{
    for (bool disabled : {false, true}) {
        IPCWorker::Options o;
        o.runTrayInAllSessions = [] {};
        o.updateTrayComponent = [](const QJsonObject&) {};
        WorkerFixture f(o);
        Settings::instance()->set(SettingsType::Agent, "VrBarDisableRememberData", disabled);
        IPCWorker::VRBarCache remembered{"Alice", "", "", "", "true", "D1", ""};
        IPCWorker::saveVrBarCache("alice", remembered);
        // Enabled, no tray process: the configuration step starts trays
        // (a hook here) and keeps the clients.
        f.worker->handleConfigReply(true, 200, R"({"resultCode":"SUCCESS","general":{"enabled":true}})");
        f.listen();
        auto c = f.client();
        c->send({{"command", "getconfig"}, {"user", "alice"}});
        c->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}});
        ASSERT_TRUE(c->waitForCount(disabled ? 1 : 2));
        processEventsFor(100);
        if (disabled) {
            EXPECT_EQ(c->received().size(), 1u);
            EXPECT_TRUE(stored("alice", "FName").isEmpty());
        } else {
            ASSERT_EQ(c->received().size(), 2u);
            EXPECT_EQ(parseMessage(c->received()[0])["type"].toString(), "set_cache");
        }
    }
}

// ---- automation ----------------------------------------------------------------

QJsonObject automationMenu()
{
    const QJsonObject item{{"type", "AUTOMATION"},
                           {"caption", "Fix printer"},
                           {"id", "job-7"},
                           {"scripts", QJsonArray{QJsonObject{{"scriptId", 42}}}},
                           {"actions", QJsonArray{QJsonObject{{"action", "RESTART_SERVICE"}}}}};
    return {{"menu", QJsonArray{QJsonObject{{"caption", "Top"},
                                            {"menu", QJsonArray{QJsonObject{{"caption", "Sub"},
                                                                            {"menu", QJsonArray{item}}}}}},
                                item, "plain text"}}};
}

TEST_F(TrayHelp, AutomationItemsGetOwnUidsAndLoseOnlyTheirScripts)
{
    WorkerFixture f;
    QJsonObject menu = automationMenu();
    f.worker->RecurseAutomationMenus(menu);
    const QJsonArray top = menu["menu"].toArray();
    const QJsonObject deep = top[0].toObject()["menu"].toArray()[0].toObject()["menu"].toArray()[0].toObject();
    const QJsonObject twin = top[1].toObject();
    static const QRegularExpression braced("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
    EXPECT_TRUE(braced.match(deep["uid"].toString()).hasMatch()) << deep["uid"].toString().toStdString();
    EXPECT_NE(deep["uid"], twin["uid"]) << "identical items, two uids";
    EXPECT_FALSE(deep.contains("scripts"));
    EXPECT_TRUE(deep.contains("actions"));
    EXPECT_EQ(top[2].toObject(), QJsonObject());
    ASSERT_EQ(f.worker->automationItems().size(), 2);
    EXPECT_TRUE(f.worker->automationItems().value(deep["uid"].toString()).contains("scripts"));
}

TEST_F(TrayHelp, AClickQueuesTheStoredItemAsAnActionSetJob)
{
    Settings::instance(); // the store of the fixture's root
    WorkerFixture f;
    Settings::instance()->set(SettingsType::Agent, "NodeId", 1234);
    auto scr = f.addScripting<ScriptingStandIn>();
    QJsonObject menu = automationMenu();
    f.worker->RecurseAutomationMenus(menu);
    const QString uid = menu["menu"].toArray()[1].toObject()["uid"].toString();

    f.worker->startUserAutomation({{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject{{"uid", uid}}}});
    ASSERT_EQ(scr->queued.size(), 1);
    QJsonObject job = scr->queued[0].toObject();
    QJsonObject content = job["content"].toObject();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(content["actionsetScheduleUid"].toString())
                    .hasMatch());
    content["actionsetScheduleUid"] = "<uuid>";
    job["content"] = content;
    EXPECT_EQ(QJsonObject({{"jobs", QJsonArray{job}}}), golden("automation_job.json"))
        << QJsonDocument(job).toJson().toStdString();

    // Without "user" the job names "Unknown" (queued once the run of the
    // same job uid has ended).
    scr->endAll();
    f.worker->startUserAutomation({{"command", "user_automation"}, {"data", QJsonObject{{"uid", uid}}}});
    ASSERT_EQ(scr->queued.size(), 2);
    EXPECT_EQ(scr->queued[1].toObject()["data"].toObject()["message"].toObject()["params"].toObject()["appUserName"],
              "Unknown");

    // An unknown uid, or no uid: nothing is queued.
    f.worker->startUserAutomation({{"command", "user_automation"},
                                   {"user", "alice"},
                                   {"data", QJsonObject{{"uid", "{00000000-0000-0000-0000-000000000000}"}}}});
    f.worker->startUserAutomation({{"command", "user_automation"}, {"user", "alice"}, {"data", QJsonObject()}});
    EXPECT_EQ(scr->queued.size(), 2);
}

TEST_F(TrayHelp, JobsAreBuiltOnlyFromItemsWithScriptsOrActions)
{
    struct Case {
        const char* what;
        QJsonObject message;
        bool empty;
        QJsonValue jobUid;
    } cases[] = {
        {"no data", {{"user", "a"}}, true, {}},
        {"neither scripts nor actions", {{"data", QJsonObject{{"caption", "x"}}}}, true, {}},
        {"scripts without id", {{"data", QJsonObject{{"scripts", QJsonArray{1}}}}}, false, QJsonValue()},
        {"actions only", {{"data", QJsonObject{{"actions", QJsonArray{1}}, {"id", "j"}}}}, false, "j"},
    };
    for (const Case& c : cases) {
        const QJsonObject job = IPCWorker::TransformUserAutomationJsonIntoAutomationJob(c.message);
        EXPECT_EQ(job.isEmpty(), c.empty) << c.what;
        if (!c.empty)
            EXPECT_EQ(job["jobs"].toArray()[0].toObject()["jobUid"], c.jobUid) << c.what;
    }
}

} // namespace
