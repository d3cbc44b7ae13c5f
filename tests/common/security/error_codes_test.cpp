#include "security/error_codes.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

using Corvanta::Common::Security::reportSecurityStatus;

TEST(SecurityStatusRegistry, ReportLogsTheRowAndReturnsItsCode)
{
    const struct {
        int position;
        int code;
        const char* line;
        char severity;
    } cases[] = {
        {2, 0, "VemraSecurity::SECURITY_READ_OK[2:0]: Successful execution on read.", 'I'},
        {19, -205, "VemraSecurity::SECURE_READ_MISSING[19:-205]: Read found no data.", 'E'},
        {21, -301, "VemraSecurity::SECURE_DELETE_NOCB[21:-301]: Delete occured, no callback to invoke.", 'E'},
        {-1, -404, "VemraSecurity::UNREGISTERED[-1:-404]: Error code is not registered.", 'E'},
        {22, -404, "VemraSecurity::UNREGISTERED[22:-404]: Error code is not registered.", 'E'},
    };
    for (const auto& c : cases) {
        Corvanta::Test::LogCapture log;
        EXPECT_EQ(reportSecurityStatus(c.position), c.code) << c.position;
        const std::string text = log.text();
        const auto at = text.find(c.line);
        ASSERT_NE(at, std::string::npos) << text;
        const auto lineStart = text.rfind('\n', at) + 1;
        EXPECT_NE(text.substr(lineStart, at - lineStart).find(std::string(" ") + c.severity + " "), std::string::npos)
            << text;
    }
}
