#include "agent-common/timeconversion.h"

#include "support/log_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

using VemraAgentCommon::TimeConversion;
using boost::posix_time::time_from_string;

namespace {

enum class Engine { Database, Qt };

std::string engineName(Engine e) { return e == Engine::Database ? "database" : "Qt"; }

struct TimeConversionTest : ::testing::Test {
    Corvanta::Test::TempDir tzdata;
    Corvanta::Test::ScopedDistress distress;

    void SetUp() override { TimeConversion::resetForTesting(); }
    void TearDown() override { TimeConversion::resetForTesting(); }

    void use(Engine engine)
    {
        TimeConversion::resetForTesting();
        if (engine == Engine::Database)
            TimeConversion::setTzDatabasePath(tzdata.path());
        ASSERT_EQ(TimeConversion::isTzDataPathSet(), engine == Engine::Database);
    }
    static boost::posix_time::ptime convert(const std::string& from, const std::string& time, const std::string& to)
    {
        return TimeConversion().convertTime(from, time_from_string(time), to, "test");
    }
};

TEST_F(TimeConversionTest, ConvertsBetweenNamedZonesInBothEngines)
{
    struct Case {
        const char* from;
        const char* time;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"Etc/Universal", "2024-01-15 12:00:00", "Europe/Berlin", "2024-01-15 13:00:00"},
        {"Etc/Universal", "2024-01-15 12:00:00.750", "Europe/Berlin", "2024-01-15 13:00:00"},
        {"Europe/Berlin", "2024-07-15 12:00:00", "Etc/Universal", "2024-07-15 10:00:00"},
        // The hour before the spring change still has the winter offset.
        {"Europe/Berlin", "2024-03-31 01:30:00", "Etc/Universal", "2024-03-31 00:30:00"},
        {"Europe/Berlin", "2024-03-31 03:30:00", "Etc/Universal", "2024-03-31 01:30:00"},
        {"America/New_York", "2024-11-03 03:00:00", "Asia/Kolkata", "2024-11-03 13:30:00"},
        {"Etc/Universal", "2024-11-03 05:30:00", "America/New_York", "2024-11-03 01:30:00"},
    };
    for (const Engine engine : {Engine::Database, Engine::Qt}) {
        use(engine);
        for (const Case& c : cases) {
            SCOPED_TRACE(engineName(engine) + ": " + c.from + " " + c.time + " -> " + c.to);
            EXPECT_EQ(convert(c.from, c.time, c.to), time_from_string(c.expected));
        }
    }
}

TEST_F(TimeConversionTest, GapsAndOverlapsThrowWithTheirKind)
{
    struct Case {
        const char* time;
        int kind;
    };
    const Case cases[] = {{"2024-03-10 02:30:00", TimeConversion::ConverionError::Nonexistent},
                          {"2024-11-03 01:30:00", TimeConversion::ConverionError::Ambiguous}};
    for (const Engine engine : {Engine::Database, Engine::Qt}) {
        use(engine);
        for (const Case& c : cases) {
            SCOPED_TRACE(engineName(engine) + ": " + c.time);
            try {
                convert("America/New_York", c.time, "Etc/Universal");
                ADD_FAILURE() << "no error";
            } catch (const TimeConversion::ConverionError& e) {
                EXPECT_EQ(e.kind, c.kind);
                EXPECT_NE(std::string(e.what()).find(c.time), std::string::npos) << e.what();
            }
        }
    }
}

TEST_F(TimeConversionTest, UnknownZoneIsTheSameLookupErrorInBothEngines)
{
    for (const Engine engine : {Engine::Database, Engine::Qt}) {
        use(engine);
        for (const bool asSource : {true, false}) {
            SCOPED_TRACE(engineName(engine) + (asSource ? " source" : " target"));
            try {
                if (asSource)
                    convert("Nowhere/City", "2024-01-15 12:00:00", "Europe/Berlin");
                else
                    convert("Europe/Berlin", "2024-01-15 12:00:00", "Nowhere/City");
                ADD_FAILURE() << "no error";
            } catch (const TimeConversion::ConverionError& e) {
                ADD_FAILURE() << "conversion error instead of lookup error: " << e.what();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Nowhere/City not found in timezone database");
            }
        }
    }
}

TEST_F(TimeConversionTest, LocalZoneComesFromTheProcessZone)
{
    Corvanta::Test::ScopedTz tz("Europe/Berlin");
    for (const Engine engine : {Engine::Database, Engine::Qt}) {
        SCOPED_TRACE(engineName(engine));
        use(engine);
        EXPECT_EQ(TimeConversion::localTimeZoneName(), "Europe/Berlin");
        for (const char* local : {"_Local", ""}) {
            EXPECT_EQ(convert("Etc/Universal", "2024-01-15 12:00:00", local), time_from_string("2024-01-15 13:00:00"));
            EXPECT_EQ(convert(local, "2024-07-15 12:00:00", "Etc/Universal"),
                      time_from_string("2024-07-15 10:00:00"));
        }
    }
    // Only the engine without a database reports that it fell back.
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"FAILED_TO_UPDATE_COMPONENT_TZ_DATA"});
    ASSERT_EQ(distress->captures().size(), 1u);
    EXPECT_EQ(distress->captures()[0].message, "Failed to load tzdata timezone db. Switch to the second variant");
    EXPECT_EQ(distress->captures()[0].level, 2);
}

TEST_F(TimeConversionTest, LocalZoneFailureKeepsTheDatabaseForNamedZones)
{
    Corvanta::Test::ScopedTz tz("Nowhere/Bogus"); // neither engine knows it
    use(Engine::Database);
    Corvanta::Test::LogCapture log;

    EXPECT_EQ(TimeConversion::localTimeZoneName(), "Etc/Universal");
    EXPECT_EQ(TimeConversion::localTimeZoneName(), "Etc/Universal"); // determined once
    ASSERT_EQ(distress->captures().size(), 2u);
    EXPECT_EQ(distress->captures()[0].message, "Failed to load tzdata timezone db. Switch to the second variant");
    EXPECT_EQ(distress->captures()[1].message, "Failed to load tzdata timezone db. Switch to the UTC");
    EXPECT_TRUE(log.contains("Failed to load tzdata timezone db. Switch to the UTC"));

    EXPECT_TRUE(TimeConversion::isTzDataPathSet());
    EXPECT_EQ(convert("_Local", "2024-01-15 12:00:00", "Europe/Berlin"), time_from_string("2024-01-15 13:00:00"));
    // The database engine's own explanation shows it is still the one in use.
    try {
        convert("America/New_York", "2024-03-10 02:30:00", "_Local");
        ADD_FAILURE() << "no error";
    } catch (const TimeConversion::ConverionError& e) {
        EXPECT_NE(std::string(e.what()).find("is in a gap between"), std::string::npos) << e.what();
    }
}

TEST_F(TimeConversionTest, DatabasePathIsValidatedAndRecorded)
{
    Corvanta::Test::LogCapture log;
    const std::string missing = tzdata.file("missing");
    TimeConversion::setTzDatabasePath(missing);
    EXPECT_FALSE(TimeConversion::isTzDataPathSet());
    EXPECT_TRUE(log.contains("Failed to find TZ database: No such file or directory"));

    TimeConversion::setTzDatabasePath(tzdata.path());
    EXPECT_EQ(TimeConversion::tzDatabasePath(), tzdata.path());
    EXPECT_TRUE(log.contains("Set TZ database path to " + tzdata.path()));

    log.reset();
    TimeConversion::setTzDatabasePath(tzdata.path());
    EXPECT_TRUE(log.contains("Path already set to " + tzdata.path()));
    EXPECT_FALSE(log.contains("Set TZ database path"));

    TimeConversion::setTzDatabasePath(missing);
    EXPECT_EQ(TimeConversion::tzDatabasePath(), tzdata.path()); // the earlier folder stays
    EXPECT_TRUE(distress->captures().empty());
}

TEST(TzDataComponent, RecordForTheResourcesHost)
{
    const auto c = VemraAgentCommon::tzDataComponent("resources.example.com", std::string(64, 'a'));
    EXPECT_STREQ(c.code, "tz_data");
    EXPECT_EQ(c.name, "tz_data");
    EXPECT_EQ(c.url, "https://resources.example.com/Timezone/tzdata_2024.01.31.zip");
    EXPECT_EQ(c.version, "2024.01.31");
    EXPECT_EQ(c.sha256, std::string(64, 'a'));
    EXPECT_EQ(c.sizeInMb, 0);
    EXPECT_EQ(c.secondsToRetryDownload, 3600);
    EXPECT_STREQ(VemraAgentCommon::TzDataComponent::folder, "tzdata");
}

} // namespace
