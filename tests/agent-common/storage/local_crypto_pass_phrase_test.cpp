#include "agent-common/storage/local_crypto_pass_phrase.h"

#include "base/root_paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Corvanta::Common;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;

namespace {

class PassPhraseTest : public ::testing::Test {
protected:
    void SetUp() override { setRootOverride(root.path()); }
    void TearDown() override { clearRootOverride(); }

    static mode_t modeOf(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    TempDir root;
};

TEST_F(PassPhraseTest, CreatedOnFirstUseAsRootOnlyFileAndKept)
{
    LogCapture log;
    const std::string file = localCryptoPassPhraseFile();
    EXPECT_EQ(file, root.path() + "/opt/CorvantaAgent/programfiles/config/local_crypto.key");

    const std::string phrase = localCryptoPassPhrase();
    ASSERT_EQ(phrase.size(), LocalCryptoPassPhraseLength);
    EXPECT_EQ(phrase.find_first_not_of(LocalCryptoPassPhraseAlphabet), std::string::npos);
    EXPECT_EQ(Corvanta::Test::readFile(file), phrase);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root.path() + "/opt/CorvantaAgent/programfiles/config"), 0700u);
    EXPECT_EQ(localCryptoPassPhrase(), phrase);
    EXPECT_FALSE(log.contains(phrase));

    // Another installation gets another secret.
    TempDir other;
    setRootOverride(other.path());
    EXPECT_NE(localCryptoPassPhrase(), phrase);
}

TEST_F(PassPhraseTest, DeployedValueIsUsedAsItIs)
{
    root.write("opt/CorvantaAgent/programfiles/config/local_crypto.key", "given pass phrase\n", 0600);
    EXPECT_EQ(localCryptoPassPhrase(), "given pass phrase");
}

TEST_F(PassPhraseTest, LinksAndEmptyFilesAreRefusedAndLeftAlone)
{
    const std::string target = root.write("elsewhere/target", "not a secret");
    const std::string dir = root.path() + "/opt/CorvantaAgent/programfiles/config";
    Corvanta::Test::makeDirs(dir);
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/local_crypto.key").c_str()), 0);
    std::string secret;
    EXPECT_FALSE(loadOrCreateSecret(dir + "/local_crypto.key", 16, "ab", secret));
    EXPECT_EQ(localCryptoPassPhrase(), "");
    EXPECT_EQ(Corvanta::Test::readFile(target), "not a secret");

    const std::string empty = root.write("empty.key", "");
    EXPECT_FALSE(loadOrCreateSecret(empty, 16, "ab", secret));
    EXPECT_EQ(Corvanta::Test::readFile(empty), "");
}

TEST_F(PassPhraseTest, ConcurrentFirstUsersAgreeOnOneValue)
{
    const std::string path = root.path() + "/race/secret.key";
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { EXPECT_TRUE(loadOrCreateSecret(path, 64, "abcdef", seen[i])); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(Corvanta::Test::readFile(path), seen.front());
    // No temporary files are left behind.
    std::set<std::string> names;
    if (DIR* dir = ::opendir((root.path() + "/race").c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        }
        ::closedir(dir);
    }
    EXPECT_EQ(names, std::set<std::string>{"secret.key"});
}

} // namespace
