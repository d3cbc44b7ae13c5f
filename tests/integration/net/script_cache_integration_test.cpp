// The script cache over the real HTTP worker and downloader against the
// development server.

#include "net_fixture.h"

#include "agentlib/scripting/scriptinglibmanager.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "support/temp_dir.h"

#include <QJsonArray>

namespace {

using Corvanta::AgentLib::Scripting::Script;
using Corvanta::AgentLib::Scripting::ScriptingLibManager;
using Corvanta::Test::NetFixture;
using Corvanta::Test::TempDir;

class ScriptCacheIntegration : public NetFixture {
protected:
    void storeScript(int contentId, const QString& base64Code)
    {
        server.control("POST", "/control/document",
                       QJsonObject{{"path", "/ws/agent/scripting/scripts/42"},
                                   {"body", QJsonObject{{"name", "hello"},
                                                        {"contentId", contentId},
                                                        {"language", "sh"},
                                                        {"code", base64Code},
                                                        {"architecture", QJsonArray{"64"}},
                                                        {"operatingSystems", QJsonArray{"LINUX"}},
                                                        {"scriptVariables", QJsonArray{}}}}});
    }
};

TEST_F(ScriptCacheIntegration, DownloadsOnceAndAgainWhenTheContentChanges)
{
    TempDir dir;
    auto downloader = std::make_shared<HttpDownloader>(manager);
    ScriptingLibManager cache(dir.file("scriptlib"), downloader);
    storeScript(3, "ZWNobyBoaQo="); // "echo hi\n"

    struct Step {
        const char* name;
        const char* query;
        int status;
        int version;
        const char* code;
    };
    const Step steps[] = {
        {"first use", "", 200, 3, "echo hi\n"},
        {"current copy", "ccid=3", 304, 3, "echo hi\n"},
        {"new content", "ccid=3", 200, 4, "echo ho\n"},
        {"new copy current", "ccid=4", 304, 4, "echo ho\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (std::string(step.name) == "new content")
            storeScript(4, "ZWNobyBobwo="); // "echo ho\n"
        const int since = server.lastRequestId();
        const Script s = cache.getScript("42", "", 3);
        EXPECT_EQ(s.code, step.code);
        EXPECT_EQ(s.version, step.version);
        EXPECT_EQ(s.loadedFromFile, 1);
        EXPECT_FALSE(s.parseFailed);
        const QJsonArray requests = recorded("/ws/agent/scripting/scripts/42", since);
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].toObject()["query"].toString(), step.query);
        EXPECT_EQ(requests[0].toObject()["status"].toInt(), step.status);
    }
}

} // namespace
