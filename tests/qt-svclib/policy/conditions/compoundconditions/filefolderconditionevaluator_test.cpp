#include "qt-svclib/policy/conditions/compoundconditions/filefolderconditionevaluator.h"

#include "agentlib/policy/conditions/PolicySettings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Corvanta::Conditions;
using Corvanta::AgentLib::ConditionData;
using Corvanta::AgentLib::FileFolderCondition;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using ::testing::HasSubstr;

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class FileFolder : public ::testing::Test {
protected:
    FileFolder()
    {
        dir.write("etc/hostname", "box\n");
        dir.write("var/log/app/deep/trace.log", "x");
        dir.write("var/log/sys.log", "x");
        dir.write("elsewhere/secret/hidden.txt", "x");
        evaluator.searchRoot = dir.path();
    }
    std::string at(const std::string& relative) const { return dir.path() + "/" + relative; }
    bool exists(const std::string& entry) { return evaluator.patternExists(wide(entry)); }

    TempDir dir;
    FileFolderConditionEvaluator evaluator;
};

} // namespace

TEST_F(FileFolder, DirectionAndRuleTable)
{
    const std::string present = at("etc/hostname");
    const std::string missing = at("nonexistent/file");
    struct Case {
        const char* name;
        bool include;
        bool all;
        std::vector<std::string> entries;
        bool matched;
    };
    const std::vector<Case> cases = {
        {"include all, one missing", true, true, {present, missing}, false},
        {"include any, one present", true, false, {present, missing}, true},
        {"include all, all present", true, true, {present}, true},
        {"include any, none present", true, false, {missing}, false},
        {"exclude all, absent", false, true, {missing}, true},
        {"exclude all, one present", false, true, {missing, present}, false},
        {"exclude any, one present", false, false, {missing, present}, true},
        {"exclude any, all present", false, false, {present}, false},
        {"empty include all", true, true, {}, true},
        {"empty include any", true, false, {}, false},
        {"empty exclude all", false, true, {}, true},
        {"empty exclude any", false, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionData data;
        data.match = c.all;
        FileFolderCondition condition(data);
        condition.include = c.include;
        for (const auto& e : c.entries)
            condition.names.push_back(wide(e));
        const ConditionEvaluationResult result = evaluator.evaluate(condition);
        EXPECT_EQ(result.matched, c.matched);
        EXPECT_TRUE(result.message.empty());
        std::ostringstream printed;
        printed << result;
        EXPECT_EQ(printed.str(), c.matched ? "true" : "false");
    }
}

TEST_F(FileFolder, PatternsSearchBelowTheirFolder)
{
    EXPECT_TRUE(exists(at("etc/host*")));              // by full path
    EXPECT_TRUE(exists("hostname*"));                  // by name, from the search root
    EXPECT_TRUE(exists(at("var/log/*.log")));          // "*" crosses "/"
    EXPECT_TRUE(exists(at("var/log/*/deep/trace.log")));
    EXPECT_TRUE(exists(at("etc/HOST*")));              // case ignored below the root
    EXPECT_FALSE(exists(at("ETC/host*")));             // the root is opened as written
    EXPECT_FALSE(exists(at("etc/nothing*")));
    EXPECT_TRUE(exists(at("etc/hostname")));           // literal
    EXPECT_FALSE(exists(at("etc/hostname?")));         // "?" is literal without "*"
    EXPECT_TRUE(exists(at("etc/hostnam?*")));
}

TEST_F(FileFolder, LinksAreNeverEnteredAndLoopsEnd)
{
    ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("var/log/link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink(at("var").c_str(), at("var/log/app/loop").c_str()), 0);
    LogCapture log;
    // hidden.txt is reached only through the link.
    EXPECT_FALSE(exists(at("var/*hidden.txt")));
    EXPECT_TRUE(exists(at("var/*link-to-dir"))); // the link itself matches by path
    EXPECT_FALSE(exists(at("var/*no-such-file")));
}

TEST_F(FileFolder, UnreadableFolderIsSkipped)
{
    // Root reads every folder: the search then runs in a child as "nobody".
    dir.write("var/a-locked/inner.txt", "x");
    ASSERT_EQ(::chmod(at("var/a-locked").c_str(), 0), 0);
    const passwd* nobody = ::getpwnam("nobody");
    const bool asRoot = ::geteuid() == 0;
    if (asRoot && !nobody)
        GTEST_SKIP() << "no unprivileged account";
    const auto search = [this] {
        return (exists(at("var/*trace.log")) ? 1 : 0) | (exists(at("var/*inner.txt")) ? 2 : 0);
    };
    if (!asRoot) {
        LogCapture log;
        EXPECT_EQ(search(), 1);
        EXPECT_THAT(log.text(), HasSubstr("File system search exception: "));
    } else {
        for (const char* folder : {"", "/var", "/var/log", "/var/log/app", "/var/log/app/deep"})
            ::chmod((dir.path() + folder).c_str(), 0755);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
                ::_exit(100);
            ::_exit(search());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1); // the later folder's match found, the locked one skipped
    }
    ::chmod(at("var/a-locked").c_str(), 0700);
}

TEST_F(FileFolder, MissingRootIsLoggedAndNotFound)
{
    LogCapture log;
    EXPECT_FALSE(exists(at("missing/*.conf")));
    EXPECT_THAT(log.text(), HasSubstr("File system search exception: " + at("missing")));
}

TEST_F(FileFolder, EntryLimitEndsTheSearch)
{
    for (int i = 0; i < 30; ++i)
        dir.write("many/f" + std::to_string(i), "");
    evaluator.entryLimit = 10;
    LogCapture log;
    EXPECT_FALSE(exists(at("many/*never")));
    EXPECT_THAT(log.text(), HasSubstr("File system search limit reached: " + at("many/*never")));
    evaluator.entryLimit = FileFolderConditionEvaluator::DEFAULT_ENTRY_LIMIT;
    EXPECT_TRUE(exists(at("many/*f29")));
}
