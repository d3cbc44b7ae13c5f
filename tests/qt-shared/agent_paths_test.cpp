// Naming and writing the agent's files: the path table (base path setting,
// leading dot, time stamp from the process clock), whole-file writes that
// never leave their folder, the private temporary folder and the uninstall log.

#include "qt-shared/utils.h"
#include "qt-shared/utils_settings.h"

#include "base/clock.h"
#include "logging/vr_log.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"
#include "support/scoped_root.h"
#include "support/scoped_settings.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::readFile;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::ScopedRoot;
using Corvanta::Test::TempDir;
namespace C = Corvanta::Common;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

unsigned modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffu;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int entryCount(const std::string& dir)
{
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        ::closedir(d);
    }
    return n;
}

// Answers "BasePath" with the given text (absent when null).
C::AgentSettingReader basePath(const char* value)
{
    return [value](const QString& key, const QVariant& def) -> QVariant {
        if (key == QLatin1String("BasePath") && value)
            return QString::fromUtf8(value);
        return def;
    };
}

TEST(BuildAgentPath, NameRulesAndTimeStamp)
{
    // 3 February 2025, 19:05:09 UTC is 14:05:09 local time in EST.
    Corvanta::Test::ScopedTz tz("EST5");
    auto clock = std::make_shared<C::ManualClock>(C::Clock::SystemTime(std::chrono::seconds(1738609509)));
    C::ScopedClock scopedClock(clock);
    TempDir tmp;
    const QString base = q(tmp.path());

    struct Case {
        const char* basePathSetting; // nullptr: not set
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "file.json", "file.json"},
        {"/ws/", ".ws.agent.config.conditions.json", "ws.agent.config.conditions.json"},
        {"/api/v2/", ".ws.agent.config.conditions.json", "api.v2.agent.config.conditions.json"},
        {"", ".ws.agent.config.conditions.json", "ws.agent.config.conditions.json"},
        {nullptr, "..two.json", ".two.json"},
        {nullptr, "plain", "plain"},
        {"/api/v2/", "a.ws.b", "a.api.v2.b"},
        {nullptr, "report_{datetime}.json", "report_03022025_14.05.09.json"},
        {"/ws/", ".ws.agent.submit.job_{datetime}.json", "ws.agent.submit.job_03022025_14.05.09.json"},
        {nullptr, "{datetime}{datetime}", "03022025_14.05.0903022025_14.05.09"},
    };
    for (const Case& c : cases) {
        C::ScopedAgentSettingReader settings(basePath(c.basePathSetting));
        EXPECT_EQ(Utils::buildAgentPath(QString::fromUtf8(c.name), QStringLiteral("jsonoutput"), base),
                  base + QStringLiteral("/jsonoutput/") + QString::fromUtf8(c.expected))
            << c.name << " with BasePath " << (c.basePathSetting ? c.basePathSetting : "(unset)");
    }

    // The folder exists after the first call that names it.
    const QString path = Utils::buildAgentPath(QStringLiteral("x.json"), QStringLiteral("new/deeper"), base);
    EXPECT_EQ(path, base + QStringLiteral("/new/deeper/x.json"));
    EXPECT_TRUE(isDirectory(tmp.file("new/deeper")));

    // A clock change moves the stamp with it.
    clock->advance(std::chrono::hours(24));
    EXPECT_TRUE(Utils::buildAgentPath(QStringLiteral("r_{datetime}"), QStringLiteral("j"), base)
                    .endsWith(QStringLiteral("/j/r_04022025_14.05.09")));
}

TEST(BuildAgentPath, BasePathComesFromTheAgentSettings)
{
    Corvanta::Test::ScopedSettings settings;
    const QString base = q(settings.root().file("data"));
    EXPECT_EQ(Utils::buildAgentPath(QStringLiteral(".ws.agent.x.json"), QStringLiteral("policy"), base),
              base + QStringLiteral("/policy/ws.agent.x.json"));
    ASSERT_TRUE(settings.settings().set(SettingsType::Agent, QStringLiteral("BasePath"), QStringLiteral("/api/v9/")));
    EXPECT_EQ(Utils::buildAgentPath(QStringLiteral(".ws.agent.x.json"), QStringLiteral("policy"), base),
              base + QStringLiteral("/policy/api.v9.agent.x.json"));
}

TEST(WriteToFile, ReplacesTheWholeFileForItsOwnerOnly)
{
    TempDir tmp;
    C::ScopedAgentSettingReader settings(basePath("/ws/"));
    const QString base = q(tmp.path());

    const auto first = Utils::writeToFile("{\"a\":1}", QStringLiteral(".ws.agent.status.json"),
                                          QStringLiteral("jsonoutput"), base);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.path, base + QStringLiteral("/jsonoutput/ws.agent.status.json"));
    EXPECT_EQ(readFile(tmp.file("jsonoutput/ws.agent.status.json")), "{\"a\":1}");
    // Private: a new folder 0700, a new file 0600.
    EXPECT_EQ(modeOf(tmp.file("jsonoutput")), 0700u);
    EXPECT_EQ(modeOf(tmp.file("jsonoutput/ws.agent.status.json")), 0600u);

    // A file that others could read is narrowed when it is replaced.
    ASSERT_EQ(::chmod(tmp.file("jsonoutput/ws.agent.status.json").c_str(), 0644), 0);
    const auto second = Utils::writeToFile("{}", QStringLiteral(".ws.agent.status.json"), QStringLiteral("jsonoutput"),
                                           base);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(readFile(tmp.file("jsonoutput/ws.agent.status.json")), "{}");
    EXPECT_EQ(modeOf(tmp.file("jsonoutput/ws.agent.status.json")), 0600u);
    EXPECT_EQ(entryCount(tmp.file("jsonoutput")), 1) << "no temporary file left behind";

    // A link planted under the name is replaced; its target is not written.
    const std::string victim = tmp.write("victim", "keep");
    ASSERT_EQ(::symlink(victim.c_str(), tmp.file("jsonoutput/planted.json").c_str()), 0);
    EXPECT_TRUE(Utils::writeToFile("new", QStringLiteral("planted.json"), QStringLiteral("jsonoutput"), base).ok);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(readFile(tmp.file("jsonoutput/planted.json")), "new");
}

TEST(WriteDatedCopy, KeepsTheNewestByTheTimeInTheirNames)
{
    Corvanta::Test::ScopedTz tz("UTC0");
    // 30 December 2024, 23:59:58 UTC: the copies cross a day, a month and a
    // year, so that the names' text order is not their time order.
    auto clock = std::make_shared<C::ManualClock>(C::Clock::SystemTime(std::chrono::seconds(1735603198)));
    C::ScopedClock scopedClock(clock);
    TempDir tmp;
    C::ScopedAgentSettingReader settings(basePath("/api/v2/"));
    const QString base = q(tmp.path());
    tmp.write("jsoninput/api.v2.agent.job.condition_garbage.json", "{}");
    tmp.write("jsoninput/api.v2.agent.other_01011999_00.00.00.json", "{}");

    const qint64 steps[] = {0, 1, 2, 86400, 86400 * 31, 1};
    for (qint64 step : steps) {
        clock->advance(std::chrono::seconds(step));
        const auto written = Utils::writeDatedCopy(QByteArray::number(step), QStringLiteral(".ws.agent.job.condition"),
                                                   QStringLiteral("jsoninput"), base, 3);
        ASSERT_TRUE(written.ok);
        EXPECT_TRUE(QFile::exists(written.path));
    }
    QStringList left = QDir(q(tmp.file("jsoninput"))).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(left, (QStringList{"api.v2.agent.job.condition_01012025_00.00.01.json",
                                 "api.v2.agent.job.condition_01022025_00.00.01.json",
                                 "api.v2.agent.job.condition_01022025_00.00.02.json",
                                 "api.v2.agent.job.condition_garbage.json",
                                 "api.v2.agent.other_01011999_00.00.00.json"}));
}

// The dated copies of one stem keep their count and, together, at most
// their byte budget: the newest always, older ones, newest first, until one
// no longer fits.
TEST(AgentPaths, DatedCopiesAreBoundedByBytesAsByCount)
{
    auto clock = std::make_shared<C::ManualClock>(C::Clock::SystemTime(std::chrono::seconds(1735603198)));
    C::ScopedClock scopedClock(clock);
    TempDir tmp;
    const QString base = q(tmp.path());
    const QString stem = QStringLiteral(".ws.agent.job.actionset");
    // Sparse: sizes without the disk they would take.
    const auto grow = [](const QString& path, qint64 size) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.resize(size));
    };
    const struct {
        const char* name;
        qint64 size;
        int left; // copies kept after this one was written
    } steps[] = {
        {"a small copy", 1000, 1},
        {"another small copy", 1000, 2},
        {"a copy of 40 MiB", 40LL << 20, 3},
        {"a second of 40 MiB: the older ones no longer fit beside it", 40LL << 20, 1},
        {"a small one after it", 1000, 2},
        {"a newest one larger than the budget alone", 70LL << 20, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock->advance(std::chrono::seconds(2));
        const auto written = Utils::writeDatedCopy(QByteArray("{}"), stem, QStringLiteral("jsoninput"), base, 20);
        ASSERT_TRUE(written.ok);
        grow(written.path, step.size);
        Utils::keepNewestDatedCopies(stem, QStringLiteral("jsoninput"), base, 20);
        EXPECT_TRUE(QFile::exists(written.path)) << "the newest is kept";
        const QFileInfoList left = QDir(q(tmp.file("jsoninput"))).entryInfoList(QDir::Files);
        EXPECT_EQ(left.size(), step.left);
        qint64 bytes = 0;
        for (const QFileInfo& f : left)
            bytes += f.size();
        EXPECT_TRUE(bytes <= Utils::DatedCopiesBytes || left.size() == 1) << bytes;
    }
}

TEST(JsonCopyText, IndentedUnlessThatWouldMakeItMoreThanFourTimesAsLarge)
{
    const auto nested = [](int depth, const QJsonValue& inner) {
        QJsonValue value = inner;
        for (int i = 0; i < depth; ++i)
            value = QJsonArray{value};
        return value;
    };
    QJsonObject policy;
    for (int i = 0; i < 200; ++i)
        policy.insert(QStringLiteral("entry%1").arg(i),
                      QJsonObject{{"conditionName", "n"}, {"parameters", nested(800, QJsonArray())}});
    QJsonObject ordinary{{"updateTime", "1700000000"}};
    QJsonObject config;
    for (int i = 0; i < 50; ++i)
        config.insert(QStringLiteral("k%1").arg(i),
                      QJsonObject{{"conditionName", "Disk space"},
                                  {"enabled", true},
                                  {"parameters", QJsonObject{{"threshold", 90}, {"unit", "PERCENT"},
                                                             {"include", QJsonArray{"/", "/home"}}}},
                                  {"triggerUids", QJsonArray{QJsonObject{{"jobUid", "u"}}}}});
    ordinary.insert("config", config);

    QJsonArray zeros;
    for (int i = 0; i < 600000; ++i)
        zeros.append(0);
    struct Case {
        const char* name;
        QJsonDocument document;
        bool indented;
    };
    const std::vector<Case> cases = {
        {"a policy of ordinary entries", QJsonDocument(ordinary), true},
        {"a small document", QJsonDocument(QJsonObject{{"a", 1}, {"b", QJsonArray{1, 2}}}), true},
        {"an empty object", QJsonDocument(QJsonObject()), true},
        {"arrays nested 800 deep", QJsonDocument(nested(800, QJsonArray()).toArray()), false},
        {"200 entries nested 800 deep", QJsonDocument(policy), false},
        {"strings holding brackets are no nesting",
         QJsonDocument(QJsonObject{{"text", QString(20000, QLatin1Char('[')) + "\"\\"}}), true},
        // Indented, two bytes per value would become some ten.
        {"more than a MiB of small values", QJsonDocument(QJsonObject{{"jobs", zeros}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray compact = c.document.toJson(QJsonDocument::Compact);
        const QByteArray copy = Utils::jsonCopyText(c.document);
        EXPECT_EQ(copy, c.indented ? c.document.toJson(QJsonDocument::Indented) : compact);
        EXPECT_LE(copy.size(), 4 * compact.size() + 4096);
        EXPECT_EQ(QJsonDocument::fromJson(copy), c.document);
    }
}

TEST(WriteToFile, RefusedNamesAndUnusableFoldersWriteNothingAnywhere)
{
    TempDir tmp;
    TempDir systemTemp;
    ScopedEnv tmpdir("TMPDIR", systemTemp.path().c_str());
    C::ScopedAgentSettingReader settings(basePath(nullptr));
    const QString base = q(tmp.path());

    for (const char* name : {"", "../escape.json", "a/b.json", "..", "x..y", "/abs.json"}) {
        QtMessageCapture qt;
        const auto r = Utils::writeToFile("x", QString::fromUtf8(name), QStringLiteral("out"), base);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(r.path.isEmpty()) << name;
        EXPECT_TRUE(qt.contains("Refusing to write a file named")) << name;
    }
    EXPECT_EQ(entryCount(tmp.path()), 0) << "a refused name does not even create the folder";

    // The folder is a regular file: the path still names the folder, the
    // write fails and says so, and nothing lands in the system temp folder.
    tmp.write("blocked", "i am a file");
    QtMessageCapture qt;
    const auto r = Utils::writeToFile("data", QStringLiteral("f.json"), QStringLiteral("blocked"), base);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.path, base + QStringLiteral("/blocked/f.json"));
    EXPECT_TRUE(qt.contains("Unable to open file: ")) << qt.text();
    EXPECT_EQ(Utils::buildAgentPath(QStringLiteral("f.json"), QStringLiteral("blocked"), base), r.path);
    EXPECT_EQ(entryCount(systemTemp.path()), 0);
    EXPECT_EQ(readFile(tmp.file("blocked")), "i am a file");
}

TEST(AgentFiles, ExistenceDigestsAndFlagFiles)
{
    TempDir tmp;
    const std::string regular = tmp.write("regular", "abc");
    const std::string empty = tmp.write("empty", "");
    ASSERT_EQ(::symlink(regular.c_str(), tmp.file("link").c_str()), 0);

    EXPECT_TRUE(Utils::fileExists(q(regular)));
    EXPECT_FALSE(Utils::fileExists(q(tmp.file("link"))));
    EXPECT_FALSE(Utils::fileExists(q(tmp.file("missing"))));

    EXPECT_EQ(Utils::fileHash(q(empty), QCryptographicHash::Sha256).toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Utils::fileHash(q(regular), QCryptographicHash::Md5).toHex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(Utils::fileHash(q(tmp.file("missing")), QCryptographicHash::Sha256).isEmpty());
    EXPECT_TRUE(Utils::fileHash(q(tmp.path()), QCryptographicHash::Sha256).isEmpty()) << "a folder has no digest";

    EXPECT_TRUE(Utils::writeFile(q(tmp.file("w")), "bytes"));
    EXPECT_EQ(Utils::readFile(q(tmp.file("w"))), "bytes");
    EXPECT_FALSE(Utils::writeFile(q(tmp.file("no/such/w")), "bytes"));
    EXPECT_TRUE(Utils::readFile(q(tmp.file("missing"))).isEmpty());

    ScopedRoot root;
    Corvanta::Test::makeDirs(root.dataDir());
    {
        QtMessageCapture qt;
        EXPECT_FALSE(Utils::removeFlagFile(QStringLiteral("dbg.flag")));
        EXPECT_TRUE(qt.messages().empty());
    }
    Corvanta::Test::writeFile(root.dataDir() + "/dbg.flag", "");
    EXPECT_TRUE(Utils::dataFileExists(QStringLiteral("dbg.flag")));
    EXPECT_TRUE(Utils::removeFlagFile(QStringLiteral("dbg.flag")));
    EXPECT_FALSE(Utils::dataFileExists(QStringLiteral("dbg.flag")));
}

TEST(PrivateTempDir, FolderInTheDataDirectory)
{
    ScopedRoot root;
    const std::string expected = root.dataDir() + "/tmp";

    EXPECT_EQ(Utils::getTempDir(), expected);
    EXPECT_TRUE(isDirectory(expected));
    EXPECT_EQ(modeOf(expected), 0700u);

    ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
    EXPECT_EQ(Utils::getTempDir(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);

    // A link planted in its place is not accepted.
    ASSERT_EQ(::rmdir(expected.c_str()), 0);
    TempDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), expected.c_str()), 0);
    Corvanta::Test::LogCapture log;
    EXPECT_EQ(Utils::getTempDir(), "");
    EXPECT_TRUE(log.contains("Cannot get temporary directory. Error: ")) << log.text();
}

TEST(UninstallLog, GoesToTheAgentLogFolder)
{
    const std::string testLogDir = Corvanta::Test::LogCapture::directory();
    // Re-initialising the logger waits a second on the process clock.
    C::ScopedClock clock(std::make_shared<C::ManualClock>());
    {
        ScopedRoot root;
        Utils::initUninstallLog();
        VRLOG_INFO("uninstall line {}", 42);
        flushLogFile();
        const std::string logs = root.dataDir() + "/logs";
        const std::string current = AgentLogger::instance().currentLogFile();
        EXPECT_EQ(current.rfind(logs + "/CorvantaAgent_uninstall_log_", 0), 0u) << current;
        const std::string text = readFile(current);
        EXPECT_NE(text.find("Added temp folder for logs: " + logs), std::string::npos) << text;
        EXPECT_NE(text.find("uninstall line 42"), std::string::npos) << text;
        AgentLogger::instance().stop();
    }
    // Back to the test log for the rest of the run.
    AgentLogger::instance().init(testLogDir, "test", false, "v1.0", 0, true, 0, 30, 100000000, 0, 2, false);
}

} // namespace
