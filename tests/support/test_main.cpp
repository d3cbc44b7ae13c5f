// Common test main: runs the tests and fails the run when anything appeared
// under the real installation folder, which no test may ever touch.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <sys/stat.h>

namespace {

bool pathExists(const char* p)
{
    struct stat st;
    return ::lstat(p, &st) == 0;
}

class RealSystemGuard : public ::testing::Environment {
public:
    void SetUp() override { existedBefore_ = pathExists("/opt/CorvantaAgent"); }
    void TearDown() override
    {
        if (!existedBefore_ && pathExists("/opt/CorvantaAgent"))
            ADD_FAILURE() << "a test wrote under /opt/CorvantaAgent";
    }

private:
    bool existedBefore_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    // Tests never inherit a relocation root from the caller's shell.
    ::unsetenv("CORVANTA_ROOT");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RealSystemGuard);
    return RUN_ALL_TESTS();
}
