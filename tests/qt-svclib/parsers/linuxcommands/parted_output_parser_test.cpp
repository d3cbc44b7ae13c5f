#include "qt-svclib/parsers/linuxcommands/parted_output_parser.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

TEST(PartedOutputParser, HeaderColumnsAndRows)
{
    const QString msdos =
        "Number  Start          End             Size            Type      File system     Flags";
    ASSERT_TRUE(PartedOutputParser::isHeaderLine(msdos));
    EXPECT_FALSE(PartedOutputParser::isHeaderLine("Number  Start  Size"));
    const QList<PartedColumn> columns = PartedOutputParser::parseHeader(msdos);
    ASSERT_EQ(columns.size(), 7);
    EXPECT_EQ(columns.at(5).name, "File system");
    EXPECT_EQ(columns.at(5).position, 65);
    EXPECT_EQ(columns.at(5).width, 16);
    EXPECT_TRUE(columns.at(6).last);
    EXPECT_FALSE(columns.at(5).last);

    const auto row = PartedOutputParser::parseRow(
        columns, " 1      1048576B       2097151B        1048576B        primary   ext4            boot, lba");
    EXPECT_TRUE(PartedOutputParser::isBootable(row));
    EXPECT_TRUE(PartedOutputParser::isPrimary(row));
    EXPECT_EQ(PartedOutputParser::getStartOffset(row), "1048576");
    EXPECT_EQ(PartedOutputParser::getField(row, "Flags").value_or(""), "boot, lba"); // the last takes the rest
    EXPECT_EQ(PartedOutputParser::getField(row, "File system").value_or(""), "ext4");

    const auto noFlags = PartedOutputParser::parseRow(
        columns, " 2      2097152B       1999399501823B  1999397404672B  primary   xfs");
    EXPECT_FALSE(PartedOutputParser::isBootable(noFlags));
    EXPECT_EQ(PartedOutputParser::getField(noFlags, "File system").value_or("?"), "xfs");

    const auto tiny = PartedOutputParser::parseRow(columns, "1");
    EXPECT_TRUE(tiny.isEmpty());
    EXPECT_EQ(PartedOutputParser::getStartOffset(tiny), "0");
    EXPECT_FALSE(PartedOutputParser::isPrimary(tiny));
}

TEST(PartedOutputParser, GptHeaderWithoutTypeAndTrailingBlanks)
{
    Corvanta::Test::LogCapture log;
    const QList<PartedColumn> columns = PartedOutputParser::parseHeader(
        "Number  Start       End            Size           File system  Name                  Flags   ");
    EXPECT_EQ(columns.size(), 6);
    EXPECT_TRUE(log.contains("Expected field Type not found in parted output"));
    EXPECT_TRUE(columns.last().last); // trailing blanks still end at the line's end
    const auto row = PartedOutputParser::parseRow(
        columns, " 1      1048576B    537919487B     536870912B     fat32        EFI System Partition  boot, esp, hidden");
    EXPECT_FALSE(PartedOutputParser::isPrimary(row));
    EXPECT_TRUE(PartedOutputParser::isBootable(row));
    EXPECT_EQ(PartedOutputParser::getField(row, "Flags").value_or(""), "boot, esp, hidden");
    EXPECT_FALSE(PartedOutputParser::getField(row, "Name")); // not an expected column
}
