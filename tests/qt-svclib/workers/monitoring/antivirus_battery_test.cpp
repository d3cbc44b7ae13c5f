// The antivirus products data set (SentinelOne and the override file) and the
// battery data sets from power-supply trees.

#include "monitoring_test_support.h"

#include "agent-common/stopwatch.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>

namespace Corvanta::Test {
namespace {

class AntivirusData : public ::testing::Test {
protected:
    AntivirusData() { Common::setRootOverride(root.path()); }
    ~AntivirusData() override { Common::clearRootOverride(); }

    void overrideFile(const QByteArray& content)
    {
        root.write("opt/CorvantaAgent/programdata/customization/av_override.json", content.toStdString());
    }
    QJsonArray collect(bool reset = false)
    {
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument("42");
        const QJsonObject result =
            part.collectThirdPartyAVSoftwareData(document, QDateTime::fromMSecsSinceEpoch(1, Qt::UTC), reset);
        EXPECT_EQ(datasetData(document, "thirdPartyAVSoftware").toArray(), result.value("items").toArray());
        return result.value("items").toArray();
    }
    static QByteArray records(int count, const char* status = "Up-to-Date", const char* state = "ON")
    {
        QJsonArray list;
        for (int i = 0; i < count; ++i)
            list.append(QJsonObject{{"av_name", QStringLiteral("AV%1").arg(i)},
                                    {"av_version", "1"},
                                    {"av_status", status},
                                    {"av_state", state}});
        return QJsonDocument(QJsonObject{{"av_override", list}}).toJson();
    }

    TempDir root;
    MonitoringWorkerPrivate part;
};

TEST_F(AntivirusData, NoProductsGiveAnEmptyDataSet)
{
    part.sentinelOneStatus = [](QString&, QString&, QString&, QString&) { return false; };
    EXPECT_TRUE(collect().isEmpty());
}

TEST_F(AntivirusData, SentinelOneFirstThenTheOverrideRecords)
{
    part.sentinelOneStatus = [](QString& name, QString& status, QString& version, QString& state) {
        name = "SentinelOne";
        status = "Up-to-Date";
        version = "23.4";
        state = "ON";
        return true;
    };
    overrideFile(R"({"av_override":[{"av_name":"ClamAV","av_version":"1.0","av_status":"up-to-date","av_state":"on"}]})");
    const QJsonArray rows = collect(true);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).toObject(), (QJsonObject{{"name", "SentinelOne"}, {"version", "23.4"},
                                                  {"definitionStatus", "Up-to-Date"}, {"productState", "ON"},
                                                  {"manual", "false"}, {"_action_", "update"}}));
    EXPECT_EQ(rows.at(1).toObject(), (QJsonObject{{"name", "ClamAV"}, {"version", "1.0"},
                                                  {"definitionStatus", "Up-to-Date"}, {"productState", "ON"},
                                                  {"manual", "true"}, {"_action_", "update"}}));
}

TEST_F(AntivirusData, OverrideFileCases)
{
    part.sentinelOneStatus = [](QString&, QString&, QString&, QString&) { return false; };
    struct Case {
        const char* what;
        QByteArray content;
        int rows;
        const char* logLine;
    };
    QByteArray exact = records(1);
    exact.append(QByteArray(1048576 - exact.size(), ' '));
    const std::vector<Case> cases{
        {"state not in the list", records(1, "Up-to-Date", "disabled"), 0,
         "Unable to parse AV Override product state: disabled"},
        {"status not in the list", records(1, "stale", "ON"), 0, "Unable to parse AV Override definition status: stale"},
        {"twelve records", records(12), 10, "AV Override json has more than 10 records, ignoring others."},
        {"exactly 1 MiB", exact, 1, "AV Override json found."},
        {"one byte more", exact + " ", 0, "AV Override json is over 1MB size, ignoring it."},
        {"a JSON array", "[1,2]", 0, "AV Override json found."},
        {"not JSON", "{\n\"av_override\": [", 0, "Unable to parse AV Override json data"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        overrideFile(c.content);
        EXPECT_EQ(collect().size(), c.rows) << c.what;
        EXPECT_TRUE(log.contains(c.logLine)) << c.what;
    }
    // An empty name still counts toward the ten.
    QJsonArray list = QJsonDocument::fromJson(records(11)).object().value("av_override").toArray();
    list.replace(0, QJsonObject{{"av_name", ""}});
    overrideFile(QJsonDocument(QJsonObject{{"av_override", list}}).toJson());
    EXPECT_EQ(collect().size(), 9);
}

TEST_F(AntivirusData, ResetScheduleOnTheProcessClock)
{
    auto clock = std::make_shared<Common::ManualClock>();
    Common::ScopedClock scoped(clock);
    Common::StopWatch daily, always;
    EXPECT_FALSE(MonitoringWorkerPrivate::thirdPartyAVResetDue(daily, 86400)); // the first pass never resets
    EXPECT_TRUE(MonitoringWorkerPrivate::thirdPartyAVResetDue(always, 0));
    EXPECT_TRUE(MonitoringWorkerPrivate::thirdPartyAVResetDue(always, 0));
    clock->advance(std::chrono::seconds(86399));
    EXPECT_FALSE(MonitoringWorkerPrivate::thirdPartyAVResetDue(daily, 86400));
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(MonitoringWorkerPrivate::thirdPartyAVResetDue(daily, 86400));
    EXPECT_FALSE(MonitoringWorkerPrivate::thirdPartyAVResetDue(daily, 86400));
}

class BatteryData : public ::testing::Test {
protected:
    void supply(const char* name, const std::string& uevent)
    {
        host.write(std::string("/sys/class/power_supply/") + name + "/uevent", uevent);
    }
    QJsonArray staticRows()
    {
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument("42");
        part.collectBatteryData(document, QDateTime::fromMSecsSinceEpoch(1, Qt::UTC));
        present = !MonitoringDocumentHelpers::findDataset(document, "battery").isEmpty();
        return datasetData(document, "battery").toArray();
    }
    QJsonArray performanceRows()
    {
        QJsonDocument document = MonitoringDocumentHelpers::emptyDocument("42");
        part.collectBatteryPerfStatsData(document, QDateTime::fromMSecsSinceEpoch(1, Qt::UTC));
        return datasetData(document, "battery").toArray();
    }

    HostTree host;
    MonitoringWorkerPrivate part;
    bool present = false;
};

TEST_F(BatteryData, ChargeAndEnergyBatteriesAndTheMainsAdapter)
{
    supply("AC", "POWER_SUPPLY_NAME=AC\nPOWER_SUPPLY_ONLINE=1\n");
    supply("BAT0", "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_STATUS=Charging\nPOWER_SUPPLY_PRESENT=1\n"
                   "POWER_SUPPLY_TECHNOLOGY=Li-ion\nPOWER_SUPPLY_CYCLE_COUNT=42\n"
                   "POWER_SUPPLY_CHARGE_FULL_DESIGN=4400000\nPOWER_SUPPLY_CHARGE_FULL=4000000\n"
                   "POWER_SUPPLY_CAPACITY=87\nPOWER_SUPPLY_MANUFACTURER=SMP\nPOWER_SUPPLY_SERIAL_NUMBER=123\n");
    supply("BAT1", "POWER_SUPPLY_NAME=BAT1\nPOWER_SUPPLY_STATUS=Full\nPOWER_SUPPLY_PRESENT=0\n"
                   "POWER_SUPPLY_ENERGY_FULL_DESIGN=57000000\nPOWER_SUPPLY_ENERGY_FULL=50000000\n"
                   "POWER_SUPPLY_CAPACITY=100\n");
    const QJsonArray rows = staticRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).toObject(),
              (QJsonObject{{"name", "BAT0"}, {"designCapacity", "4400000"}, {"maxCapacity", "4000000"},
                           {"isPresent", "true"}, {"cycleCount", "42"}, {"manufacturer", "SMP"},
                           {"serialNumber", "123"}, {"technology", "Li-ion"}, {"_action_", "insert"}}));
    EXPECT_EQ(rows.at(1).toObject(), (QJsonObject{{"name", "BAT1"}, {"designCapacity", "Data not Available"},
                                                  {"maxCapacity", "Data not Available"}, {"isPresent", "false"},
                                                  {"_action_", "insert"}}));
    const QJsonArray perf = performanceRows();
    ASSERT_EQ(perf.size(), 2);
    EXPECT_EQ(perf.at(0).toObject(), (QJsonObject{{"name", "BAT0"}, {"currentCapacity", "87"},
                                                  {"status", "Charging"}, {"isCharging", "true"}}));
    EXPECT_EQ(perf.at(1).toObject().value("isCharging").toString(), "false");
}

TEST_F(BatteryData, MainsOnlyGivesAnEmptyDataSetNoClassFolderNone)
{
    staticRows();
    EXPECT_FALSE(present);
    supply("AC", "POWER_SUPPLY_NAME=AC\nPOWER_SUPPLY_ONLINE=1\n");
    EXPECT_TRUE(staticRows().isEmpty());
    EXPECT_TRUE(present);
}

TEST_F(BatteryData, TheWholeUeventIsLoggedOncePerCollector)
{
    supply("BAT0", "POWER_SUPPLY_NAME=BAT0\n");
    LogCapture log;
    staticRows();
    staticRows();
    performanceRows();
    performanceRows();
    const std::string text = log.text();
    std::size_t count = 0;
    for (std::size_t at = text.find("Battery info in "); at != std::string::npos; at = text.find("Battery info in ", at + 1))
        ++count;
    // This process may have logged already in another test; at most once each.
    EXPECT_LE(count, 2u);
}

} // namespace
} // namespace Corvanta::Test
