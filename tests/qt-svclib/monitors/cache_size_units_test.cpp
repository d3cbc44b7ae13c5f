#include "qt-svclib/monitors/cache_size_units.h"

#include <gtest/gtest.h>

using namespace Corvanta::Common;

TEST(CacheSizeUnits, MultiplierByUnitWithDecimalFallback)
{
    const struct {
        const char* unit;
        qint32 multiplier;
    } cases[] = {{"KiB", 1024}, {"KB", 1000},   {"K", 1000},    {"MiB", 1048576}, {"MB", 1000000},
                 {"GB", 1000000000}, {"GiB", 1000}, {"kib", 1000}, {"", 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(cacheSizeMultiplier(QString::fromLatin1(c.unit)), c.multiplier) << c.unit;
}

TEST(CacheSizeUnits, NonDigitRunsSplitOffTheNumber)
{
    const QStringList parts = QStringLiteral("32 KiB (2 instances)").split(NonDigitRunPattern, Qt::SkipEmptyParts);
    EXPECT_EQ(parts, (QStringList{QStringLiteral("32"), QStringLiteral("2")}));
}
