// What calls of procedures that do not exist make the real agent write and
// hold: names of 600 kB leave a few lines and no copy of themselves in its
// memory, and a name of 300 characters still gets its distress signal.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <filesystem>
#include <iostream>
#include <string>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

class WampLogBoundsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        earlier_ = Corvanta::Test::plantEarlierAgentLogs(root_, 21);
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    void start()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
        ASSERT_TRUE(waitFor([&] { return node() != 0; }, 30000)) << "no registration\n" << logs();
        ASSERT_TRUE(waitFor([&] { return pingAnswers(); }, 30000)) << logs();
    }

    bool pingAnswers()
    {
        const QJsonObject r = Corvanta::Test::callAgent(server_, node(), ".ping", "backend", 10);
        return r.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
    }
    int node() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    int earlierLeft() const
    {
        int n = 0;
        for (const std::string& path : earlier_)
            n += std::filesystem::exists(path) ? 1 : 0;
        return n;
    }
    std::string logs() const { return Corvanta::Test::agentLog(root_, 8000); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    std::vector<std::string> earlier_;
    QProcess agent_;
};

// 150 calls, each naming a procedure of 600 kB under this node's prefix
// (distinct names), then one of 30 MB: every one is answered "no such
// procedure", the log grows by less than 5 MiB, none of the 21 earlier agent
// logs goes, the agent's peak memory rises by less than 100 MiB, and it
// still answers.
TEST_F(WampLogBoundsIntegration, CallsOfVeryLongProceduresWriteAFewLinesAndHoldNoCopyOfTheirNames)
{
    start();
    const std::uintmax_t before = Corvanta::Test::agentLogBytes(root_);
    const long peakBefore = Corvanta::Test::peakResidentKib(agent_.processId());
    ASSERT_GT(peakBefore, 0);
    int refused = 0;
    for (int i = 0; i < 150; ++i) {
        const QString procedure = QString(".nothing%1.").arg(i, 3, 10, QLatin1Char('0')) + QString(600000, 'n');
        const QJsonObject r = Corvanta::Test::callAgent(server_, node(), procedure, "backend", 20);
        refused += r.value("error").toObject().value("error").toString() == "wamp.error.no_such_procedure" ? 1 : 0;
    }
    EXPECT_EQ(refused, 150);
    // And one name of 30 MB (near the largest message the connection takes).
    const QJsonObject large =
        Corvanta::Test::callAgent(server_, node(), ".nothing." + QString(30000000, 'l'), "backend", 60);
    EXPECT_EQ(large.value("error").toObject().value("error").toString(), "wamp.error.no_such_procedure");
    EXPECT_TRUE(pingAnswers()) << logs();
    const std::uintmax_t grown = Corvanta::Test::agentLogBytes(root_) - before;
    const long peakRise = Corvanta::Test::peakResidentKib(agent_.processId()) - peakBefore;
    std::cout << "the log grew by " << grown << " bytes, the peak memory by " << peakRise << " KiB" << std::endl;
    EXPECT_LT(grown, 5u * 1024 * 1024) << logs();
    EXPECT_EQ(earlierLeft(), 21) << "earlier agent logs were rotated away";
    EXPECT_LT(peakRise, 100 * 1024);
}

// The procedure a call names at exactly the bound of 1024 bytes and one past
// it, beside a name of 300 characters: each is answered "no such procedure"
// and gets its distress signal (one code each: a code keeps the start of the
// name), named from a bounded code.
TEST_F(WampLogBoundsIntegration, AnUnknownProcedureOfAnyLengthGetsItsDistressSignalPosted)
{
    start();
    const QString authid = server_.control("GET", "/control/node?id=" + QString::number(node()))
                               .toObject()
                               .value("wampAuthId")
                               .toString();
    struct Row {
        const char* name;
        QChar fill;
        int procedureBytes; // with the authid
    } rows[] = {
        {"300 characters", 'p', 300},
        {"at the bound", 'q', 1024},
        {"one past the bound", 'r', 1025},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int since = server_.lastRequestId();
        const int suffix = authid.isEmpty() ? 300 : row.procedureBytes - authid.size();
        const QString procedure = "." + QString(suffix - 1, row.fill);
        const QJsonObject r = Corvanta::Test::callAgent(server_, node(), procedure, "backend", 20);
        EXPECT_EQ(r.value("error").toObject().value("error").toString(), "wamp.error.no_such_procedure") << QJsonDocument(r).toJson().toStdString();
        const QString code = "WAMP_ERROR_NO_SUCH_PROCEDURE/_" + QString(20, row.fill.toUpper());
        EXPECT_TRUE(waitFor([&] { return Corvanta::Test::bodiesContaining(server_, "/ws/agent/signal", code, since) > 0; },
                            20000))
            << logs();
    }
    EXPECT_EQ(QString::fromStdString(logs()).count("Cannot create distress signal file"), 0) << logs();
}

} // namespace
