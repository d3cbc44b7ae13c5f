// The agent's scripts and units are built in byte for byte and can be put on
// disk from there.
#include "agent-common/resource_reader.h"
#include "qt-shared/utils.h"
#include "qt-shared/utils_settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(EmbeddedAgentFiles, EqualTheSourcesAndDeploy)
{
    const std::string dir = CORVANTA_AGENT_RESOURCE_DIR;
    const std::pair<const char*, const char*> files[] = {
        {":/scripts/vemra-systemd-patcher.sh", "/scripts/vemra-systemd-patcher.sh"},
        {":/linux/corvanta-patcher.service", "/linux/corvanta-patcher.service"},
        {":/linux/corvanta-patcher.timer", "/linux/corvanta-patcher.timer"},
    };
    for (const auto& [resource, source] : files) {
        const std::string expected = Corvanta::Test::readFile(dir + source);
        ASSERT_FALSE(expected.empty()) << source;
        const auto bytes = Corvanta::Common::readResource(QString::fromUtf8(resource));
        ASSERT_TRUE(bytes.has_value()) << resource;
        EXPECT_TRUE(*bytes == QByteArray::fromStdString(expected)) << resource;
    }

    // A plain script name is looked up under ":/scripts/".
    Corvanta::Test::TempDir tmp;
    Corvanta::Common::ScopedAgentSettingReader settings(
        [](const QString&, const QVariant& defaultValue) { return defaultValue; });
    bool replaced = false;
    const std::string target = tmp.file("vemra-systemd-patcher.sh");
    ASSERT_TRUE(Utils::deployScriptFromResources(QStringLiteral("vemra-systemd-patcher.sh"),
                                                 QString::fromStdString(target), replaced));
    EXPECT_EQ(Corvanta::Test::readFile(target), Corvanta::Test::readFile(dir + "/scripts/vemra-systemd-patcher.sh"));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}
