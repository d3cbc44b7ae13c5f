// What one user can make the agent store or queue through the tray link: the
// remembered details and the forget date have short bounds, and automation
// runs are few per user, one per item, handed to the scripting worker one at
// a time.

#include "ipc_test_support.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>

#include <functional>
#include <vector>

using namespace Corvanta::Test;

namespace {

// The scripting worker's side: what was handed over, and the end of each
// handed-over job when the test says so.
class ScriptingStandIn : public BaseWorker, public IScriptingJobs {
public:
    explicit ScriptingStandIn(ManagerPtr m) : BaseWorker(QStringLiteral("SCR"), std::move(m)) {}
    void addQueuedJob(QJsonObject job) override { queued.append(job); }
    void addWatchedJob(QJsonObject job, std::function<void()> ended) override
    {
        queued.append(job);
        endings.push_back(std::move(ended));
    }
    bool isJobCompleted(const QString& uid) override { return completed.removeOne(uid); }
    // Ends the `i`th job handed over, as the scripting worker does when it
    // reports the job's end.
    void end(std::size_t i)
    {
        ASSERT_LT(i, endings.size());
        ASSERT_TRUE(endings[i]) << "ended twice";
        completed.append(queued[static_cast<int>(i)].toObject()["jobUid"].toString());
        std::exchange(endings[i], nullptr)();
        QCoreApplication::processEvents(); // the worker takes the end in its thread
    }
    QStringList queuedUids() const
    {
        QStringList out;
        for (const auto& j : queued)
            out << j.toObject()["jobUid"].toString();
        return out;
    }
    QJsonArray queued;
    std::vector<std::function<void()>> endings;
    QStringList completed;
};

QString stored(const QString& user, const char* suffix)
{
    return Settings::instance()->get(SettingsType::Agent, IPCWorker::vrBarCacheKey(user, suffix)).toString();
}

QJsonObject helpForm(const QString& field, const QString& value)
{
    QJsonObject form{{"name", "alice"},     {"subject", "Printer"}, {"firstName", "Alice"},
                     {"lastName", "Liddell"}, {"email", "alice@example.org"}, {"phone", "+44 1865 000000"},
                     {"remember", "true"},  {"remember_dt", "2026-12-17T09:30:00"}};
    form.insert(field, value);
    return {{"command", "helprequest"},
            {"user", "alice"},
            {"data", QJsonObject{{"form", form}, {"environment", QJsonObject{{"USERNAME", "alice"}}}}}};
}

const QJsonObject kMarker{{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "alice"}};

class TrayBounds : public ::testing::Test {
protected:
    ScopedCoreApplication app;
};

// Each detail a help request would make root keep, at its bound and one
// character past it: what fits is posted and stored once the server accepts;
// what does not is answered with the error box at once and neither posted
// nor stored.
TEST_F(TrayBounds, HelpRequestDetailsPastTheirBoundAreRefusedAndNothingOfThemIsStored)
{
    struct Case {
        const char* field;  // in the form
        const char* suffix; // in the settings
        int bound;
    } cases[] = {
        {"firstName", "FName", 256},   {"lastName", "LName", 256},      {"email", "EMail", 256},
        {"phone", "Phone", 256},       {"remember_dt", "RememberDT", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        WorkerFixture f;
        QtMessageCapture qt;
        f.listen();
        auto tray = f.client();
        const QString fits(c.bound, QLatin1Char('x'));
        const QString tooLong(c.bound + 1, QLatin1Char('y'));

        tray->send(helpForm(c.field, tooLong));
        tray->send(helpForm(c.field, tooLong)); // logged once
        tray->send(kMarker);
        ASSERT_TRUE(tray->waitForCount(3));
        EXPECT_EQ(parseMessage(tray->received()[0])["type"].toString(), "messagebox_err");
        EXPECT_EQ(parseMessage(tray->received()[1])["type"].toString(), "messagebox_err");
        EXPECT_TRUE(f.net->requests.empty()) << "not posted";
        EXPECT_TRUE(stored("alice", c.suffix).isEmpty());
        EXPECT_EQ(qt.count(std::string("Not storing the ") + c.suffix + " of tray user alice"), 1) << qt.text();

        tray->send(helpForm(c.field, fits));
        ASSERT_TRUE(spinUntil([&] { return f.net->requests.size() == 1; }, 3000));
        f.net->finish(0, true, 200, R"({"resultCode":"SUCCESS"})");
        ASSERT_TRUE(tray->waitForCount(5)); // the success box and the details
        EXPECT_EQ(parseMessage(tray->received()[3])["type"].toString(), "messagebox_ok");
        EXPECT_EQ(stored("alice", c.suffix), fits);

        // Taken once: the next refusal is logged again.
        tray->send(helpForm(c.field, tooLong));
        ASSERT_TRUE(tray->waitForCount(6));
        EXPECT_EQ(parseMessage(tray->received()[5])["type"].toString(), "messagebox_err");
        EXPECT_EQ(stored("alice", c.suffix), fits) << "the stored value stays";
        EXPECT_EQ(qt.count(std::string("Not storing the ") + c.suffix + " of tray user alice"), 2);
    }
}

// The forget date has no answer: one too long is not stored (the date kept
// before stays) and logged once until one of the user's values is taken.
TEST_F(TrayBounds, AForgetDatePastItsBoundIsNotStoredAndLoggedOnce)
{
    WorkerFixture f;
    QtMessageCapture qt;
    f.listen();
    auto tray = f.client();
    const QString date(64, QLatin1Char('d'));
    const auto forget = [&](const QString& text) {
        tray->send({{"command", "vrbar_remember_forget_dt"}, {"user", "alice"}, {"data", text}});
    };
    forget(date);
    forget(QString(65, QLatin1Char('e')));
    forget(QString(15000000, QLatin1Char('f')));
    tray->send(kMarker);
    ASSERT_TRUE(tray->waitForCount(1));
    EXPECT_EQ(tray->received().size(), 1u) << "no answer but the marker's";
    EXPECT_EQ(stored("alice", "ForgetDT"), date);
    EXPECT_EQ(qt.count("Not storing the ForgetDT of tray user alice: it is longer than 64 characters"), 1) << qt.text();

    forget("2026-12-18T10:00:00");
    forget(QString(65, QLatin1Char('e')));
    tray->send(kMarker);
    ASSERT_TRUE(tray->waitForCount(2));
    EXPECT_EQ(stored("alice", "ForgetDT"), "2026-12-18T10:00:00");
    EXPECT_EQ(qt.count("Not storing the ForgetDT of tray user alice"), 2);
}

QJsonObject menuOf(int items)
{
    QJsonArray menu;
    for (int i = 0; i < items; ++i)
        menu.append(QJsonObject{{"type", "AUTOMATION"},
                                {"caption", QString("Item %1").arg(i)},
                                {"id", QString("job-%1").arg(i)},
                                {"scripts", QJsonArray{QJsonObject{{"scriptId", 42}}}}});
    return {{"menu", menu}};
}

QJsonObject click(const QString& user, const QJsonValue& uid)
{
    return {{"command", "user_automation"}, {"user", user}, {"data", QJsonObject{{"uid", uid}}}};
}

// Activities the worker sent (without the agent's HTTP worker each one is a
// log line naming its path).
int activities(const LogCapture& log)
{
    const std::string text = log.text();
    int n = 0;
    for (auto at = text.find("/ws/agent/submit/activity"); at != std::string::npos;
         at = text.find("/ws/agent/submit/activity", at + 1))
        ++n;
    return n;
}

// One user's clicks: one run per item, four in all; one of them with the
// scripting worker at a time. Dropped clicks make no job, no activity and
// one log line until a run of the user ends.
TEST_F(TrayBounds, AUsersAutomationRunsAreOnePerItemAFewInAllAndHandedOverOneAtATime)
{
    WorkerFixture f;
    auto scr = f.addScripting<ScriptingStandIn>();
    QJsonObject menu = menuOf(6);
    f.worker->RecurseAutomationMenus(menu);
    const auto uidOf = [&](int i) { return menu["menu"].toArray()[i].toObject()["uid"]; };
    LogCapture log;
    f.listen();
    auto alice = f.client();

    for (int i = 0; i < 300; ++i)
        alice->send(click("alice", uidOf(0)));
    for (int i = 1; i < 6; ++i)
        alice->send(click("alice", uidOf(i)));
    alice->send(kMarker);
    ASSERT_TRUE(alice->waitForCount(1));
    EXPECT_EQ(scr->queuedUids(), QStringList{"job-0"}) << "one at a time";
    EXPECT_EQ(f.worker->automationRunsOf("alice"), IPCWorker::MaxAutomationRunsPerUser);
    EXPECT_EQ(f.worker->waitingAutomationRuns(), 3);
    EXPECT_EQ(activities(log), 4) << "an activity for each run taken, none for a dropped click";
    const auto dropLines = [&] {
        const std::string text = log.text();
        int n = 0;
        for (auto at = text.find("dropping the clicks of user alice"); at != std::string::npos;
             at = text.find("dropping the clicks of user alice", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(dropLines(), 1) << log.text();

    // Another user's run of another item goes to the scripting worker beside
    // alice's.
    auto bob = f.client();
    bob->send(click("bob", uidOf(5)));
    bob->send({{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "bob"}});
    ASSERT_TRUE(bob->waitForCount(1));
    EXPECT_EQ(scr->queuedUids(), (QStringList{"job-0", "job-5"}));

    // Alice's run ends: her next one goes, and a click again finds room.
    scr->end(0);
    EXPECT_EQ(scr->queuedUids(), (QStringList{"job-0", "job-5", "job-1"}));
    EXPECT_EQ(f.worker->automationRunsOf("alice"), 3);
    alice->send(click("alice", uidOf(0)));
    alice->send(click("alice", uidOf(0)));
    alice->send(click("alice", uidOf(4)));
    alice->send(kMarker);
    ASSERT_TRUE(alice->waitForCount(2));
    EXPECT_EQ(f.worker->automationRunsOf("alice"), 4);
    EXPECT_EQ(activities(log), 6);
    EXPECT_EQ(dropLines(), 2) << "logged again after the end";

    // Each run goes in click order as the one before ends; none twice.
    for (std::size_t i = 2; i < 6; ++i) {
        const std::size_t handed = scr->queued.size();
        scr->end(i);
        EXPECT_EQ(scr->queued.size(), i < 5 ? handed + 1 : handed);
    }
    EXPECT_EQ(scr->queuedUids(), (QStringList{"job-0", "job-5", "job-1", "job-2", "job-3", "job-0"}));
    EXPECT_EQ(f.worker->automationRunsOf("alice"), 0);
    EXPECT_EQ(f.worker->waitingAutomationRuns(), 0);
}

// Runs of one job uid by two users never meet in the scripting worker, and
// each user is told of the end of the run it started, not of another's.
TEST_F(TrayBounds, EachUserIsToldOnlyOfTheEndOfItsOwnRun)
{
    WorkerFixture f;
    auto scr = f.addScripting<ScriptingStandIn>();
    QJsonObject menu = menuOf(1);
    f.worker->RecurseAutomationMenus(menu);
    const QJsonValue uid = menu["menu"].toArray()[0].toObject()["uid"];
    f.listen();
    auto alice = f.client();
    auto bob = f.client();
    const auto ask = [](const char* user) {
        return QJsonObject{{"command", "is_job_completed"}, {"user", user}, {"data", "job-0"}};
    };
    const QJsonObject bobMarker{{"command", "vrbar_get_disable_rememeber_flag"}, {"user", "bob"}};
    alice->send(click("alice", uid));
    alice->send(kMarker);
    bob->send(click("bob", uid));
    bob->send(bobMarker);
    ASSERT_TRUE(alice->waitForCount(1));
    ASSERT_TRUE(bob->waitForCount(1));
    EXPECT_EQ(scr->queuedUids(), QStringList{"job-0"}) << "bob's run of the same job uid waits";

    scr->end(0); // alice's run ends; bob's goes
    EXPECT_EQ(scr->queuedUids(), (QStringList{"job-0", "job-0"}));
    bob->send(ask("bob"));
    bob->send(bobMarker);
    ASSERT_TRUE(bob->waitForCount(2));
    EXPECT_EQ(bob->received().size(), 2u) << "bob's own run has not ended";
    alice->send(ask("alice"));
    alice->send(ask("alice"));
    alice->send(kMarker);
    ASSERT_TRUE(alice->waitForCount(3));
    EXPECT_TRUE(parseMessage(alice->received()[1])["result"].toBool());
    EXPECT_EQ(alice->received().size(), 3u) << "told once";

    scr->end(1);
    bob->send(ask("bob"));
    ASSERT_TRUE(bob->waitForCount(3));
    EXPECT_TRUE(parseMessage(bob->received()[2])["result"].toBool());
    EXPECT_TRUE(scr->completed.isEmpty()) << "each answer took its end from the scripting worker";
}

} // namespace
