#include "qt-svclib/parsers/linuxcommands/top_output_parser.h"

#include "support/log_capture.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QList<QByteArray> lines(const char* text)
{
    return QByteArray(text).split('\n');
}

} // namespace

TEST(TopOutputParser, IdleFromEveryLayout)
{
    const struct {
        const char* output;
        std::uint16_t iterations;
        double idle;
    } cases[] = {
        {"%Cpu(s):  1.5 us,  0.5 sy,  0.0 ni, 97.9 id,  0.0 wa\n%Cpu(s):  1.5 us,  0.5 sy,  0.0 ni, 97.9 id\n", 2, 97.9},
        {"%Cpu(s):  1,5 us,  0,5 sy,  0,0 ni, 97,9 id,  0,0 wa\n%Cpu(s):  1,5 us,  0,5 sy,  0,0 ni, 97,9 id\n", 2, 97.9},
        {"%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,100.0 id\n%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,100.0 id\n", 2, 100.0},
        {"%Cpu(s):  12.0/25.0  37[|||||||||||                    ]\n"
         "%Cpu(s):  12.0/25.0  37[|||||||||||                    ]\n",
         2, 63.0},
        // Four processors, two iterations: only the last four lines count.
        {"%Cpu0  :  0.0 us, 0.0 sy, 0.0 ni,  0.0 id\n%Cpu1  :  0.0 us, 0.0 sy, 0.0 ni,  0.0 id\n"
         "%Cpu2  :  0.0 us, 0.0 sy, 0.0 ni,  0.0 id\n%Cpu3  :  0.0 us, 0.0 sy, 0.0 ni,  0.0 id\n"
         "%Cpu0  : 10.0 us, 0.0 sy, 0.0 ni, 90.0 id\n%Cpu1  : 20.0 us, 0.0 sy, 0.0 ni, 80.0 id\n"
         "%Cpu2  :  0.0 us, 0.0 sy, 0.0 ni,100.0 id\n%Cpu3  : 30.0 us, 0.0 sy, 0.0 ni, 70.0 id\n",
         2, 85.0},
        {"Cpu(s):  3.0%us,  1.0%sy,  0.0%ni, 96.0%id\nCpu(s):  3.0%us,  1.0%sy,  0.0%ni, 96.0%id\n", 2, 96.0},
    };
    for (const auto& c : cases) {
        const auto [ok, idle] = TopOutputParser::parseCpuLines(lines(c.output), c.iterations);
        EXPECT_TRUE(ok) << c.output;
        EXPECT_NEAR(idle, c.idle, 1e-9) << c.output;
    }
}

TEST(TopOutputParser, FailuresAreLogged)
{
    Corvanta::Test::LogCapture log;
    EXPECT_FALSE(TopOutputParser::parseCpuLines(lines("%Cpu(s):  1.5 us, 0.0 ni, 97.9 id\n"), 2).first);
    EXPECT_TRUE(log.contains("No correct number of CPU lines found in top output, number of lines: 1"));
    EXPECT_FALSE(TopOutputParser::parseCpuLines({}, 2).first);
    EXPECT_TRUE(log.contains("number of lines: 0"));
    // Over 100 is no figure; there is no bar either.
    EXPECT_FALSE(TopOutputParser::parseCpuLines(lines("%Cpu(s): 0.0 ni, 197.9 id\n%Cpu(s): 0.0 ni, 197.9 id\n"), 2).first);
    EXPECT_TRUE(log.contains("CPU line found in top output with unexpected format"));
}

TEST(TopOutputParser, TokenRules)
{
    EXPECT_EQ(TopOutputParser::idleFromLabelledLine({"Cpu(s):", "0.0", "ni", "99.0", "id"}), 99.0);
    EXPECT_EQ(TopOutputParser::idleFromLabelledLine({"Cpu(s):", "0", "nice", "99", "5", "idle"}), 99.5);
    EXPECT_FALSE(TopOutputParser::idleFromLabelledLine({"99.0", "id", "0.0", "ni"})); // nice after idle
    EXPECT_FALSE(TopOutputParser::idleFromLabelledLine({"0.0", "ni", "1", "2", "3", "id"}));
    EXPECT_EQ(TopOutputParser::busyFromGraphLine({"Cpu(s):", "5.0/2.0", "7[||", "]"}), 7.0);
    EXPECT_FALSE(TopOutputParser::busyFromGraphLine({"Cpu(s):", "5.0"}));
    EXPECT_EQ(TopOutputParser::toPercent("100"), 100.0);
    EXPECT_FALSE(TopOutputParser::toPercent("100.1"));
    EXPECT_FALSE(TopOutputParser::toPercent("-1"));
    EXPECT_FALSE(TopOutputParser::toPercent("x"));

    QFile recorded(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/monitoring/data/top_n2_debian12.txt"));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const auto [ok, idle] = TopOutputParser::parseCpuLines(recorded.readAll().split('\n'), 2);
    EXPECT_TRUE(ok);
    EXPECT_EQ(idle, 100.0);
}
