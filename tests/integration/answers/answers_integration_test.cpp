// The real agent program against a development server whose answers are
// larger than the agent takes: an upload answered by an endless body (or an
// endless status line) fails without the agent holding the answer, and a
// boot-data answer past its bound is refused before it is held while the
// cycles still report, without a comparison base; a configuration push of
// millions of kinds, or of one kind many times, costs a line and a fetch; one just under the bound costs the agent a
// small multiple of its size. One server and one agent for the program.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/server/answer_bound.h"
#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <string>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
const QString kBootData = "/ws/agent/bootdata";
const QString kSubmitData = "/ws/agent/submit/data";

// A boot-data answer in the server's form: `rows` daemons the agent does not
// run (so the next difference lists each as deleted), about 73 bytes each.
QByteArray bootData(int node, int rows)
{
    QByteArray out = QByteArray(R"({"resultCode":"SUCCESS","node":{"nodeId":)") + QByteArray::number(node) +
                     R"(,"submitTime":1700000000000,"datasets":[{"dataspecName":"linuxDaemon","datapoints":)"
                     R"([{"monTime":1700000000000,"data":[)";
    out.reserve(out.size() + rows * 74 + 16);
    for (int i = 0; i < rows; ++i) {
        if (i > 0)
            out += ',';
        out += R"({"name":"boot-row-)" + QByteArray::number(i).rightJustified(6, '0') +
               R"(.service","status":"running","_action_":"insert"})";
    }
    out += "]}]}]}}";
    return out;
}

// The agent's peak resident memory is measured from here: VmHWM is set back
// to the current resident size (clear_refs 5), so each case sees only what
// it raised. Falls back to the peak so far where the kernel refuses.
long resetPeak(qint64 pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return Corvanta::Test::peakResidentKib(pid);
}

// One agent for the program: monitoring every two seconds, files from 1 MiB
// on uploaded by the large-file path.
class Agent {
public:
    static Agent& get()
    {
        static Agent agent;
        return agent;
    }

    DevServer& server = DevServer::instance();
    TempDir root;
    QString clientUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcess process;
    bool started = false;
    int startId = 0;

    bool running() const { return process.state() == QProcess::Running; }
    int node() { return Corvanta::Test::nodeIdOf(server, clientUid); }
    qint64 pid() const { return process.processId(); }
    QJsonObject call(const QString& procedure, const QJsonObject& kwargs = {})
    {
        return Corvanta::Test::callAgent(server, node(), procedure, "backend", 20, {}, kwargs);
    }
    // Static submissions of this node recorded after request `since`.
    int statics(int since)
    {
        int n = 0;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server, kSubmitData, since, "POST"))
            if (r.value("nodeId").toInt() == node() &&
                r.value("headers").toObject().value("X-VR-DATA-CLASS").toString() == "Static")
                ++n;
        return n;
    }
    // Transient (performance) submissions of this node after request `since`.
    int transients(int since)
    {
        int n = 0;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server, kSubmitData, since, "POST"))
            if (r.value("nodeId").toInt() == node() &&
                r.value("headers").toObject().value("X-VR-DATA-CLASS").toString() == "Transient")
                ++n;
        return n;
    }
    QStringList activities()
    {
        QStringList out;
        const QJsonObject n = server.control("GET", "/control/node?id=" + QString::number(node())).toObject();
        for (const QJsonValue& a : n.value("activities").toArray())
            out << QString::fromUtf8(QJsonDocument(a.toObject()).toJson(QJsonDocument::Compact));
        return out;
    }
    int activitiesWith(const QString& status, const QString& file)
    {
        int n = 0;
        for (const QString& a : activities())
            n += a.contains(status) && a.contains(file) ? 1 : 0;
        return n;
    }
    std::string log() const { return Corvanta::Test::agentLog(root, SIZE_MAX); }
    int logged(const std::string& needle) const
    {
        const std::string all = log();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
    std::string tail() const { return Corvanta::Test::agentLog(root); }

    // Registered, a static submission made since its start and its file
    // browser answering. `fresh`: started anew, so that what it holds is
    // only what the case makes it hold.
    bool ready(bool fresh = false)
    {
        if (fresh && started) {
            Corvanta::Test::stopAgent(process);
            started = false;
        }
        if (!started) {
            started = true;
            startId = server.lastRequestId();
            QProcessEnvironment env = Corvanta::Test::agentEnvironment(root);
            env.remove("VR_DEBUG");
            env.insert("TMPDIR", QString::fromStdString(root.file("tmp")));
            Corvanta::Test::makeDirs(root.file("tmp"));
            if (!Corvanta::Test::startAgent(process, root, env, /*appendConsole=*/true))
                return false;
        }
        return running() && waitFor([&] { return node() != 0; }, 30000) &&
               waitFor([&] { return statics(startId) >= 1; }, 60000, 500) &&
               waitFor([&] {
                   return call(".rmm.os.filesystem.volumes").value("result").toObject().value("args").toArray() ==
                          QJsonArray{"OK"};
               }, 40000);
    }

private:
    Agent()
    {
        // Debug on: each cycle also keeps its copies of the base, the
        // snapshot and the difference, as a server may ask of any agent.
        server.control("POST", "/control/server",
                       QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                 {"featureFlags", QJsonArray{"FEATURE_WRK_MON"}}}}});
        Corvanta::Test::writeAgentSettings(root, server, clientUid, [](Settings& s) {
            s.set(SettingsType::Agent, "CustomMonitoringInterval", 2);
        });
        root.write("opt/CorvantaAgent/programfiles/config/user_adjustbale.conf",
                   "[General]\nlargeFileUploadThresh=1048576\n");
        Corvanta::Test::writeStandIns(root, {"systemctl", "service", "crontab"});
    }
    ~Agent()
    {
        Corvanta::Test::stopAgent(process);
        server.control("DELETE", "/control/script");
        server.control("POST", "/control/server", QJsonObject{{"node_defaults", QJsonObject()}});
    }
};

// An upload the server answers with 600 MiB: a body with its length
// announced, a chunked body, and (the large-file path, which reads only the
// status line) a status line that never ends. The agent ends the transfer
// early, its memory stays far below the answer, and the upload is reported
// failed, never done. The small-file upload's answer at exactly its bound
// (1 MiB, read and dropped) is taken and the upload is done; one byte more
// fails it, announced or in chunks.
TEST(AnswersIntegration, AnUploadAnsweredFarLargerThanTheReaderTakesFailsWithoutTheAgentHoldingIt)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    constexpr qint64 kFlood = 600 * kMiB;
    const QByteArray answerBody = R"({"resultCode":"SUCCESS"})";
    // Blanks after the body that make the answer exactly the bound.
    const qint64 toTheBound = Corvanta::Common::kMaximumIgnoredAnswerBytes - answerBody.size();
    // What the large-file uploader reads of its answer: the status line.
    constexpr qint64 kStatusLineBytes = 64 * 1024;
    const QString upload = agent.server.baseUrl() + "/upload/";
    const QString raw = QStringLiteral("https://127.0.0.1:%1/upload/").arg(agent.server.info().value("upload_port").toInt());
    const struct {
        const char* name;
        QString base;
        qint64 fileSize;
        bool chunked;
        qint64 flood;
        bool done;
        bool lineEnds = false; // the large-file path: the status line ends
    } cases[] = {
        {"small-announced", upload, 1000, false, kFlood, false},
        {"small-chunked", upload, 1000, true, kFlood, false},
        {"large-status-line", raw, 2 * kMiB, false, kFlood, false},
        {"small-announced-at-bound", upload, 1000, false, toTheBound, true},
        {"small-chunked-at-bound", upload, 1000, true, toTheBound, true},
        {"small-announced-one-past", upload, 1000, false, toTheBound + 1, false},
        {"small-chunked-one-past", upload, 1000, true, toTheBound + 1, false},
        // "HTTP/1.1 200 ", the blanks and CRLF: 64 KiB in all, then one more.
        {"large-status-line-at-bound", raw, 2 * kMiB, false, kStatusLineBytes - 15, true, true},
        {"large-status-line-one-past", raw, 2 * kMiB, false, kStatusLineBytes - 14, false, true},
    };
    Corvanta::Test::makeDirs(agent.root.file("up"));
    const QString folder = QFileInfo(QString::fromStdString(agent.root.file("up"))).canonicalFilePath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = folder + "/" + c.name + ".bin";
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(static_cast<int>(c.fileSize), 'u'));
        }
        const QString path = QStringLiteral("/upload/") + c.name;
        agent.server.script(QJsonObject{{"path", path},
                                        {"method", "POST"},
                                        {"status", 200},
                                        {"body_text", QString::fromLatin1(answerBody)},
                                        {"content_type", "application/json"},
                                        {"flood", c.flood},
                                        {"chunked", c.chunked},
                                        {"line_ends", c.lineEnds}});
        const long peakBefore = resetPeak(agent.pid());
        ASSERT_GT(peakBefore, 0);
        const QJsonObject answer =
            agent.call(".rmm.xfer.upload.file", QJsonObject{{"url", c.base + c.name}, {"file_spec", file}});
        ASSERT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"CONNECTED"})
            << QJsonDocument(answer).toJson().toStdString();
        EXPECT_TRUE(waitFor([&] {
            return agent.activitiesWith("REMOTE_TOOLS_FILE_TRANSFER_FAILED", file) +
                       agent.activitiesWith("REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", file) > 0;
        }, 120000, 200)) << agent.tail();
        const long peakGrowthMb = (Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore) / 1024;
        // What the server got out before the agent ended the transfer.
        double flooded = -1;
        for (const QJsonValue& r : agent.server.requests(path))
            flooded = std::max(flooded, r.toObject().value("flooded").toDouble(-1));
        for (const QJsonValue& u : agent.server.control("GET", "/control/uploads").toObject().value("uploads").toArray())
            if (u.toObject().value("path").toString() == path)
                flooded = std::max(flooded, u.toObject().value("flooded").toDouble(-1));
        std::cout << c.name << ": peak +" << peakGrowthMb << " MB, " << flooded << " bytes sent" << std::endl;
        EXPECT_EQ(agent.activitiesWith("REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", file), c.done ? 1 : 0)
            << agent.activities().join("\n").toStdString();
        EXPECT_EQ(agent.activitiesWith("REMOTE_TOOLS_FILE_TRANSFER_FAILED", file), c.done ? 0 : 1)
            << agent.activities().join("\n").toStdString();
        EXPECT_LT(peakGrowthMb * 1024, Corvanta::Test::residentGrowthBoundKib(100 * 1024));
        EXPECT_GE(flooded, 0.0);
        if (c.done)
            EXPECT_EQ(flooded, static_cast<double>(c.lineEnds ? c.flood : answerBody.size() + c.flood))
                << agent.tail();
        else if (c.flood == kFlood)
            EXPECT_LT(flooded, kFlood / 2.0) << agent.tail();
    }
    agent.server.control("DELETE", "/control/script");
}

// Boot data the server answers, to a fresh agent, while it refuses the
// static submissions (so every cycle compares with that boot data again).
// `refused`: the worker is expected to refuse it; the server then answers
// every request so, and the agent goes on without a comparison base, never
// asking again. Else it is answered once and taken. Either way the cycles
// after it still send their static and transient submissions. Returns the
// agent's peak growth in KiB from the answer to the third submission after
// it.
long serveBootDataOnce(Agent& agent, const QByteArray& body, bool refused)
{
    const char* const refusal = "is larger than 8388608 bytes";
    EXPECT_TRUE(agent.ready(/*fresh=*/true)) << agent.tail();
    const int refusalsBefore = agent.logged(refusal);
    agent.server.script(QJsonObject{{"path", kBootData},
                                    {"method", "GET"},
                                    {"status", 200},
                                    {"body_text", QString::fromUtf8(body)},
                                    {"content_type", "application/json"},
                                    {"times", refused ? -1 : 1}});
    agent.server.script(QJsonObject{{"path", kSubmitData},
                                    {"method", "POST"},
                                    {"status", 500},
                                    {"body_text", R"({"resultCode":"ERROR"})"},
                                    {"match_headers", QJsonObject{{"X-VR-DATA-CLASS", "Static"}}},
                                    {"times", -1}});
    const long peakBefore = resetPeak(agent.pid());
    EXPECT_GT(peakBefore, 0);
    const int since = agent.server.lastRequestId();
    // The next cycle resubmits everything and forgets its base; the one
    // after asks for the boot data.
    const QJsonObject invalidated = agent.call(".invalidate_dataspec");
    EXPECT_EQ(invalidated.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(invalidated).toJson().toStdString();
    EXPECT_TRUE(waitFor([&] { return !Corvanta::Test::requestsUnder(agent.server, kBootData, since).empty(); },
                        60000, 500))
        << agent.tail();
    const QList<QJsonObject> asked = Corvanta::Test::requestsUnder(agent.server, kBootData, since);
    const int served = asked.isEmpty() ? since : asked.front().value("id").toInt();
    if (refused)
        EXPECT_TRUE(waitFor([&] { return agent.logged(refusal) > refusalsBefore; }, 60000, 500)) << agent.tail();
    // Three cycles send their submissions after the answer, each compared
    // with it (or, when it was refused, with no base: the whole snapshot).
    // A cycle posts its Transient after its Static: wait for both.
    const auto threeOfEach = [&] { return agent.statics(served) >= 3 && agent.transients(served) >= 3; };
    EXPECT_TRUE(waitFor([&] { return threeOfEach() || !agent.running(); }, 120000, 1000)) << agent.tail();
    EXPECT_GE(agent.statics(served), 3);
    EXPECT_GE(agent.transients(served), 3);
    EXPECT_EQ(agent.logged(refusal), refusalsBefore + (refused ? 1 : 0)) << agent.tail();
    // A refused answer is not asked for again: the same answer would come.
    EXPECT_EQ(Corvanta::Test::requestsUnder(agent.server, kBootData, since).size(), 1) << agent.tail();
    EXPECT_TRUE(agent.running());
    const long growth = Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore;
    agent.server.control("DELETE", "/control/script");
    return growth;
}

// A boot-data answer of 22 MB (300,000 rows) is past the boot data's bound
// (8 MiB, a real one is about 150 kB): the HTTP worker refuses it before the
// monitoring worker holds it, the worker goes on without a comparison base,
// and the cycles go on reporting (Static and Transient) though the server
// answers every boot-data request so. One of exactly the bound (a document
// just under it and blanks) is taken and compared with, cycle after cycle;
// what the agent builds from it stays a small multiple of its size. One byte
// more is refused.
TEST(AnswersIntegration, BootDataPastItsBoundIsRefusedAndAtItCostsASmallMultipleOfItsSize)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();

    const QByteArray large = bootData(agent.node(), 300000);
    ASSERT_GT(large.size(), 21 * 1000 * 1000);
    const long largeGrowthKib = serveBootDataOnce(agent, large, true);
    std::cout << large.size() << " bytes of boot data refused: peak +" << largeGrowthKib / 1024 << " MB" << std::endl;
    EXPECT_LT(largeGrowthKib, Corvanta::Test::residentGrowthBoundKib(500 * 1024));

    const QByteArray underBound = bootData(agent.node(), 112000);
    ASSERT_LT(underBound.size(), 8 * kMiB);
    ASSERT_GT(underBound.size(), 8 * kMiB * 9 / 10);
    // Blanks after the document make it exactly the bound: taken; one more
    // blank is refused.
    const QByteArray atBound = underBound + QByteArray(static_cast<int>(8 * kMiB - underBound.size()), ' ');
    const long growthKib = serveBootDataOnce(agent, atBound, false);
    const double perByte = static_cast<double>(growthKib) * 1024 / underBound.size();
    std::cout << atBound.size() << " bytes of boot data taken: peak +" << growthKib / 1024 << " MB, " << perByte
              << " times its size" << std::endl;
    EXPECT_LT(growthKib, Corvanta::Test::residentGrowthBoundKib(25 * underBound.size() / 1024));
    serveBootDataOnce(agent, atBound + ' ', true);
}

// The agent's log files: name and size.
std::map<std::string, std::uintmax_t> logFiles(const TempDir& root)
{
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.file("opt/CorvantaAgent/programdata/logs"), ec))
        if (e.is_regular_file(ec))
            out[e.path().filename().string()] = Corvanta::Test::sizeOfListed(e);
    return out;
}

// A configuration push of 3,500,000 kinds without a handler (28 MB, within
// the WAMP message bound) costs the log a line or two, and removes none of
// the agent's earlier logs; a push naming the job list 1,000 times fetches
// it once.
TEST(AnswersIntegration, APushOfMillionsOfKindsOrOfOneKindRepeatedCostsOneLineAndOneFetch)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();

    const auto before = logFiles(agent.root);
    ASSERT_FALSE(before.empty());
    std::uintmax_t bytesBefore = 0;
    for (const auto& [name, size] : before)
        bytesBefore += size;
    {
        // 3,500,000 short kinds hold more values than a message of that size
        // may be decoded with: refused before decoding, with an error.
        QJsonArray kinds;
        for (int i = 0; i < 3500000; ++i)
            kinds.append(QStringLiteral("u%1").arg(i, 6, 10, QLatin1Char('0')));
        const QJsonObject answer =
            Corvanta::Test::callAgent(agent.server, agent.node(), ".fetch", "backend", 180, kinds);
        EXPECT_FALSE(answer.value("error").toObject().value("error").toString().isEmpty())
            << QJsonDocument(answer).toJson().left(2000).toStdString();
    }
    {
        // 300,000 longer kinds are decoded: the push is merged, 256 kinds
        // looked at, one line for those without a handler.
        QJsonArray kinds;
        for (int i = 0; i < 300000; ++i)
            kinds.append(QStringLiteral("unknown-kind-%1").arg(i, 6, 10, QLatin1Char('0')));
        const QJsonObject answer =
            Corvanta::Test::callAgent(agent.server, agent.node(), ".fetch", "backend", 180, kinds);
        EXPECT_EQ(answer.value("error").toObject().value("error").toString(), "wamp.error.no_such_procedure")
            << QJsonDocument(answer).toJson().left(2000).toStdString();
    }
    const auto after = logFiles(agent.root);
    std::uintmax_t bytesAfter = 0;
    for (const auto& [name, size] : after)
        bytesAfter += size;
    for (const auto& [name, size] : before)
        EXPECT_TRUE(after.count(name)) << "the earlier log " << name << " was removed";
    std::cout << "3,500,000 and 300,000 unknown kinds: log +" << (bytesAfter - bytesBefore) / 1024 << " KiB" << std::endl;
    EXPECT_LT(bytesAfter, bytesBefore + 1024 * 1024) << agent.tail();
    EXPECT_EQ(agent.logged("WAMP handler not defined = .fetch:unknown-kind-000000 and 255 more kinds of this call"), 1)
        << agent.tail();

    // One kind named 1,000 times: the job list is asked for once. A second
    // push behind it (handled after it, in the same worker) marks the end.
    const QString jobList = "/ws/agent/job/actionset";
    const int since = agent.server.lastRequestId();
    QJsonArray repeated;
    for (int i = 0; i < 1000; ++i)
        repeated.append("ACTIONSET_JOB");
    const QJsonObject answer =
        Corvanta::Test::callAgent(agent.server, agent.node(), ".fetch", "backend", 60, repeated);
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().left(2000).toStdString();
    Corvanta::Test::callAgent(agent.server, agent.node(), ".fetch", "backend", 60, QJsonArray{"ACTIONSET_JOB"});
    waitFor([&] { return Corvanta::Test::requestsUnder(agent.server, jobList, since).size() >= 2; }, 20000, 200);
    EXPECT_LE(Corvanta::Test::requestsUnder(agent.server, jobList, since).size(), 3) << agent.tail();
    EXPECT_TRUE(agent.running());
}

// A call of 31,000,000 one-byte elements (31 MB, within the WebSocket
// message bound): its values would cost the agent some fifty times its
// size once decoded. It is refused before the library decodes it, the caller
// gets an error at once, the agent's peak stays far below its decoding and
// ".ping" answers.
TEST(AnswersIntegration, AWampCallOfTinyElementsIsRefusedBeforeItIsDecodedAndPingAnswers)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    const int refusedBefore = agent.logged("answered with an error");
    const long peakBefore = resetPeak(agent.pid());
    ASSERT_GT(peakBefore, 0);
    const QJsonObject answer = agent.server
                                   .control("POST", "/control/call",
                                            QJsonObject{{"node", agent.node()},
                                                        {"procedure", ".ping"},
                                                        {"timeout", 60},
                                                        {"args_fill", QJsonObject{{"count", 31000000}, {"value", 1}}}})
                                   .toObject();
    const long peakGrowthMb = (Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore) / 1024;
    std::cout << "31 MB call of tiny elements: peak +" << peakGrowthMb << " MB" << std::endl;
    EXPECT_EQ(answer.value("error").toObject().value("error").toString(), "wamp.error.invalid_argument")
        << QJsonDocument(answer).toJson().toStdString();
    EXPECT_LT(peakGrowthMb * 1024, Corvanta::Test::residentGrowthBoundKib(300 * 1024));
    const QJsonObject ping = agent.call(".ping");
    EXPECT_TRUE(ping.value("error").isNull()) << QJsonDocument(ping).toJson().toStdString();
    EXPECT_TRUE(agent.running());
    // The refusal's line comes once per episode of its source: an earlier
    // case of this agent may have opened it.
    EXPECT_GE(agent.logged("answered with an error"), 1) << agent.tail();
    EXPECT_LE(agent.logged("answered with an error"), refusedBefore + 1) << agent.tail();
}

// A call of 1,900,000 elements of 16 bytes (30.4 MB, within the value
// bound of its size, so it is not refused for its values) to a procedure the
// agent does not serve: it is answered as such a call always is, from its
// procedure alone, and its arguments are never decoded: the agent's peak
// rises by little more than the message's own bytes (decoded, about three
// times as much). A served call of the same size is decoded and answered,
// its rise under three times its size. ".ping" answers after both.
TEST(AnswersIntegration, AWampCallToAProcedureTheAgentDoesNotServeIsAnsweredWithoutDecodingItsArguments)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    constexpr long kMessageKib = 1900000L * 16 / 1024;
    const auto call = [&](const QString& procedure) {
        return agent.server
            .control("POST", "/control/call",
                     QJsonObject{{"node", agent.node()},
                                 {"procedure", procedure},
                                 {"timeout", 120},
                                 {"args_fill", QJsonObject{{"count", 1900000}, {"value", QString(15, 'x')}}}})
            .toObject();
    };
    const int unknownBefore = agent.logged("WAMP handler not defined = .rmm.not.served.here");
    long peakBefore = resetPeak(agent.pid());
    ASSERT_GT(peakBefore, 0);
    const QJsonObject refused = call(".rmm.not.served.here");
    const long refusedRiseKib = Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore;
    std::cout << "30.4 MB call to a procedure not served: peak +" << refusedRiseKib / 1024 << " MB" << std::endl;
    EXPECT_EQ(refused.value("error").toObject().value("error").toString(), "wamp.error.no_such_procedure")
        << QJsonDocument(refused).toJson().left(2000).toStdString();
    // The message's bytes and half as much again: decoding its values alone
    // would take one and a half times its size more.
    EXPECT_LT(refusedRiseKib, Corvanta::Test::residentGrowthBoundKib(kMessageKib * 3 / 2)) << agent.tail();
    // Its line comes once per episode of the caller (an earlier case may
    // have opened it), never once per call.
    EXPECT_TRUE(waitFor([&] { return agent.logged("WAMP handler not defined = ") >= 1; }, 10000, 100)) << agent.tail();
    EXPECT_LE(agent.logged("WAMP handler not defined = .rmm.not.served.here"), unknownBefore + 1) << agent.tail();

    peakBefore = resetPeak(agent.pid());
    const QJsonObject served = call(".ping");
    const long servedRiseKib = Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore;
    std::cout << "30.4 MB call to .ping: peak +" << servedRiseKib / 1024 << " MB" << std::endl;
    EXPECT_TRUE(served.value("error").isNull()) << QJsonDocument(served).toJson().left(2000).toStdString();
    EXPECT_LT(servedRiseKib, Corvanta::Test::residentGrowthBoundKib(kMessageKib * 3)) << agent.tail();

    const QJsonObject ping = agent.call(".ping");
    EXPECT_TRUE(ping.value("error").isNull()) << QJsonDocument(ping).toJson().toStdString();
    EXPECT_TRUE(agent.running());
}

} // namespace
