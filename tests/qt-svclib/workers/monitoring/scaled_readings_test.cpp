// Numbers a tool prints, scaled by their unit: a value whose product is at
// the edge of 64 bits is written as it is, one past it is the reader's
// "unreadable" value (0), never an overflowed product.

#include "agent-common/scaled_numbers.h"
#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"
#include "qt-svclib/workers/monitoring/linux/process_data.h"
#include "qt-svclib/workers/monitoring/linux/processor_data.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

using namespace Corvanta::Collectors;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The greatest count that scaled by `unit` stays in 64 bits, and the text of
// the product.
QString largestFor(std::int64_t unit) { return QString::number(kMax / unit); }
QString productOf(std::int64_t unit) { return QString::number(kMax / unit * unit); }

QString dfLine(const QString& blocks, const QString& free)
{
    return QStringLiteral("Filesystem Type 1K-blocks Used Available Use% Mounted on\n"
                          "/dev/sda1 ext4 %1 1 %2 1% /\n")
        .arg(blocks, free);
}

QString psWorkingSet(const QString& kib)
{
    const QString fields[5] = {QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0.0"), kib,
                               QStringLiteral("root")};
    return psListRow(QStringLiteral("init"), fields, QStringLiteral("init"), 1.0)
        .value(QStringLiteral("workingSetSize"))
        .toString();
}

QString meminfoTotal(const QString& kib)
{
    // The "total" column of the free-style text made from /proc/meminfo.
    const QString text = freeTextFromMeminfo(QStringLiteral("MemTotal: %1 kB\nMemFree: 0 kB\n").arg(kib));
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() < 2)
        return QString();
    return lines.at(1).split(QLatin1Char(' '), Qt::SkipEmptyParts).value(1);
}

struct Row {
    const char* reader;
    std::function<QString(const QString&)> read; // the number's text in, the written value out
    std::int64_t unit;
};

} // namespace

TEST(ScaledReadings, EachReaderWritesTheProductAtTheBoundAndZeroPastIt)
{
    const Row rows[] = {
        {"lscpu cache size in K", [](const QString& n) { return QString::number(cacheSizeBytes(n + "K")); }, 1000},
        {"lscpu cache size in MiB",
         [](const QString& n) { return QString::number(cacheSizeBytes(n + " MiB (8 instances)")); }, 1048576},
        {"lscpu cache size in GB", [](const QString& n) { return QString::number(cacheSizeBytes(n + " GB")); },
         1000000000},
        {"df capacity",
         [](const QString& n) {
             return diskVolumePerfRows(dfLine(n, "1"), {"/"}).at(0).toObject().value("capacity").toString();
         },
         1024},
        {"df free space",
         [](const QString& n) {
             return diskVolumePerfRows(dfLine("1", n), {"/"}).at(0).toObject().value("freeSpace").toString();
         },
         1024},
        {"ps resident size", psWorkingSet, 1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reader);
        EXPECT_EQ(row.read(largestFor(row.unit)), productOf(row.unit));
        EXPECT_EQ(row.read(QString::number(kMax / row.unit + 1)), "0");
        // Digits past the 64-bit range themselves.
        EXPECT_EQ(row.read("55555555555555555555"), "0");
    }
}

TEST(ScaledReadings, MeminfoCountsPastSixtyFourBitsOfBytesAreNone)
{
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() / 1024;
    EXPECT_EQ(meminfoTotal(QString::number(largest)), QString::number(largest * 1024));
    EXPECT_EQ(meminfoTotal(QString::number(largest + 1)), "0");
}

TEST(ScaledReadings, TheFuzzFindingsCacheSizeIsUnreadable)
{
    // The lscpu line the fuzzer found: 55555555555555555 K overflowed the
    // product before.
    const LscpuSummary summary = parseLscpu(QStringLiteral("Architecture: x86_64\nL2 cache: 55555555555555555 K\n"
                                                           "L3 cache: 8 MiB\n"),
                                            1);
    ASSERT_EQ(summary.rows.size(), 1);
    const QJsonObject row = summary.rows.at(0).toObject();
    EXPECT_EQ(row.value("l2CacheSize").toString(), "0");
    EXPECT_EQ(row.value("l3CacheSize").toString(), "8388608");
}

TEST(ScaledNumbers, ProductsAtAndPastTheRange)
{
    using Corvanta::Common::scaledNumber;
    using Corvanta::Common::scaledWithin;
    EXPECT_EQ(scaledWithin(kMax, std::int64_t{1}), kMax);
    EXPECT_FALSE(scaledWithin(kMax, std::int64_t{2}));
    EXPECT_EQ(scaledWithin(std::numeric_limits<std::int64_t>::min(), std::int64_t{1}),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(scaledWithin(std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}));
    EXPECT_EQ(scaledWithin(std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1}),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(scaledWithin(std::numeric_limits<std::uint64_t>::max() / 2 + 1, std::uint64_t{2}));
    EXPECT_EQ(scaledNumber(" 12 ", 1024), 12288);
    EXPECT_EQ(scaledNumber("-3", 1000), -3000);
    EXPECT_FALSE(scaledNumber("12k", 1024));
    EXPECT_FALSE(scaledNumber("", 1024));
    EXPECT_FALSE(scaledNumber("9223372036854775808", 1));

    using Corvanta::Common::wholeNumber;
    EXPECT_EQ(wholeNumber(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(wholeNumber(9223372036854774784.0), 9223372036854774784LL); // the largest double below 2^63
    EXPECT_FALSE(wholeNumber(9223372036854775808.0));
    EXPECT_FALSE(wholeNumber(-1e300));
    EXPECT_FALSE(wholeNumber(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(wholeNumber(-42.9), -42);
}
