// The agent carries the command-line tool as a resource and installs it for
// scripts: the embedded bytes must be those of the tool built with it.
#include "agent-common/resources/common_resources.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

TEST(EmbeddedCli, EqualsTheBuiltToolByteForByte)
{
    const std::string built = Corvanta::Test::readFile(CORVANTA_CLI_PATH);
    ASSERT_FALSE(built.empty()) << CORVANTA_CLI_PATH;
    QFile embedded(Corvanta::Common::CliResourcePath);
    ASSERT_TRUE(embedded.open(QIODevice::ReadOnly));
    const QByteArray bytes = embedded.readAll();
    ASSERT_EQ(static_cast<std::size_t>(bytes.size()), built.size());
    EXPECT_TRUE(bytes == QByteArray::fromStdString(built));
}
