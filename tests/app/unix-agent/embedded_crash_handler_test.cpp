// The agent carries the crash handler as a resource; the distress monitor
// copies that resource into the data directory when crash reporting starts.
#include "agent-common/monitoring/distressmonitor.h"
#include "agent-common/resources/common_resources.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(EmbeddedCrashHandler, IsExtractedAsTheBuiltProgram)
{
    const std::string built = Corvanta::Test::readFile(CORVANTA_CRASH_HANDLER_PATH);
    ASSERT_FALSE(built.empty()) << CORVANTA_CRASH_HANDLER_PATH;

    Corvanta::Test::TempDir data;
    Corvanta::Common::DistressMonitor monitor; // takes the handler from the resources
    const std::string target = data.file(Corvanta::Common::CrashHandlerFileName.toStdString());
    ASSERT_TRUE(monitor.extractCrashHandler(target));
    EXPECT_TRUE(Corvanta::Test::readFile(target) == built) << "embedded bytes differ from the built handler";
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0550u);
}
