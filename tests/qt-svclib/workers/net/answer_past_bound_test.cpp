// A configuration the HTTP worker refused past its bound, in each worker that
// asks again while it holds none or after a failure: the refusal is the same
// document again, not a failure. No tick asks again (a push does, once), the
// refusal is told in one warning until a document is taken, and nothing is
// marked failed or not approved.

#include "agent-common/settings/settings.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/splashtop/splashtop_worker.h"
#include "qt-svclib/workers/webroot/webrootworker.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"
#include "support/temp_dir.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace Corvanta::Test;

// One worker: its tick, its push (the fetch a ".fetch" call makes), and
// what it marked after the refusal (empty when nothing).
struct Sibling {
    std::function<void()> tick;
    std::function<void()> push;
    std::function<std::string()> marked;
    std::shared_ptr<void> keep; // the worker
};

struct Row {
    const char* worker;
    const char* path;
    const char* warning;
    std::function<Sibling(const std::shared_ptr<ScriptedNetWorker>&, const TempDir&)> make;
};

Sibling webroot(const std::shared_ptr<ScriptedNetWorker>& net, const TempDir& dir)
{
    auto worker = std::make_shared<WebrootWorker>(nullptr, 0);
    worker->setNetWorker(net);
    worker->setDataDirectory(QString::fromStdString(dir.file("data")));
    WebrootWorker* w = worker.get();
    return {[w] { w->cycle(); }, [w] { w->getWebrootConfig(); },
            [w] {
                return w->configFetchFailed() ? std::string("failed")
                                              : w->nodeNotApproved() ? std::string("not approved") : std::string();
            },
            worker};
}

Sibling splashtop(const std::shared_ptr<ScriptedNetWorker>& net, const TempDir& dir)
{
    auto worker = std::make_shared<SplashtopWorker>(nullptr);
    SplashtopWorker::Seams seams;
    seams.net = [net] { return std::static_pointer_cast<INetWorker>(net); };
    seams.isRoot = [] { return false; };
    seams.srUtilityPath = QString::fromStdString(dir.file("srs_uri"));
    seams.dataDirectory = QString::fromStdString(dir.file("data"));
    worker->setSeams(seams);
    SplashtopWorker* w = worker.get();
    return {[w] { w->heartbeat(); }, [w] { w->getSplashtopConfig(); },
            [w] { return w->nodeNotApproved() ? std::string("not approved") : std::string(); }, worker};
}

Sibling alerting(const std::shared_ptr<ScriptedNetWorker>& net, const TempDir& dir)
{
    AlertingWorker::Options options;
    options.net = net;
    options.dataPath = QString::fromStdString(dir.file("data"));
    auto worker = std::make_shared<AlertingWorker>(nullptr, options, 0);
    AlertingWorker* w = worker.get();
    return {[w] { w->tick(); }, [w] { w->downloadConditionConfig(); },
            [w] { return w->nodeNotApproved() ? std::string("not approved") : std::string(); }, worker};
}

TEST(AnswerPastItsBound, IsTheSameDocumentAgainInEveryWorkerThatAsksOnATimer)
{
    ScopedCoreApplication app;
    ScopedSettings settings;
    settings.settings().set(SettingsType::Agent, QStringLiteral("NodeId"), QStringLiteral("node-7"));
    const Row rows[] = {
        {"Webroot", "/ws/agent/config/antivirus",
         "The Webroot configuration answer is larger than the 16777216 bytes it may take", webroot},
        {"Splashtop", "/ws/agent/config/splashtop",
         "The Splashtop configuration answer is larger than the 16777216 bytes it may take", splashtop},
        {"Alerting", "/ws/agent/config/conditions",
         "The policy answer is larger than the 16777216 bytes it may take", alerting},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.worker);
        TempDir dir;
        LogCapture log;
        auto net = std::make_shared<ScriptedNetWorker>(nullptr);
        Sibling sibling = row.make(net, dir);
        const QString path = QString::fromLatin1(row.path);
        const auto asked = [&] {
            int n = 0;
            for (const QString& p : net->paths())
                n += p == path;
            return n;
        };
        const auto warnings = [&] {
            const std::string text = log.text();
            int n = 0;
            for (auto at = text.find(row.warning); at != std::string::npos; at = text.find(row.warning, at + 1))
                ++n;
            return n;
        };
        // Held none: the first tick asks, the answer is refused, and the
        // ticks after it do not ask again.
        sibling.tick();
        ASSERT_EQ(asked(), 1);
        ASSERT_TRUE(net->refusePastBound(16777216, path));
        for (int i = 0; i < 3; ++i)
            sibling.tick();
        EXPECT_EQ(asked(), 1);
        EXPECT_EQ(sibling.marked(), "");
        EXPECT_EQ(warnings(), 1) << log.text();
        // A push asks once; refused again, it is not told again.
        sibling.push();
        EXPECT_EQ(asked(), 2);
        ASSERT_TRUE(net->refusePastBound(16777216, path));
        for (int i = 0; i < 3; ++i)
            sibling.tick();
        EXPECT_EQ(asked(), 2);
        EXPECT_EQ(warnings(), 1);
        // A failure still asks again at the next tick.
        sibling.push();
        ASSERT_TRUE(net->answer(500, "{}", false, path));
        sibling.tick();
        EXPECT_EQ(asked(), 4);
    }
}

} // namespace
