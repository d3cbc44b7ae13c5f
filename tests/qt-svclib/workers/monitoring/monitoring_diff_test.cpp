// Differencing of monitoring documents against the built-in data semantic map.

#include "qt-svclib/workers/monitoring/monitoring_diff.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <vector>

namespace {

using namespace Corvanta::Monitoring;

QJsonObject builtInMap()
{
    QFile file(QStringLiteral(CORVANTA_SOURCE_DIR "/src/qt-svclib/resources/monitoring_map.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject parse(const char* json)
{
    QJsonParseError error{};
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return d.object();
}

QJsonArray parseArray(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// A document with one node holding one data set with one datapoint.
QJsonDocument document(const QString& name, const QJsonValue& data)
{
    QJsonObject point{{"monTime", 1700000000001.0}, {"action", "insert"}, {"data", data}};
    QJsonObject dataset{{"dataspecName", name}, {"datapoints", QJsonArray{point}}};
    QJsonObject node{{"nodeId", "42"}, {"submitTime", 1700000000001.0}, {"datasets", QJsonArray{dataset}}};
    return QJsonDocument(QJsonObject{{"nodes", QJsonArray{node}}});
}

QJsonArray datasetsOf(const QJsonDocument& diff)
{
    return diff.object().value("nodes").toArray().first().toObject().value("datasets").toArray();
}

QJsonObject firstPoint(const QJsonDocument& diff)
{
    return datasetsOf(diff).first().toObject().value("datapoints").toArray().first().toObject();
}

struct DiffCase {
    const char* what;
    const char* dataset;
    const char* last;     // the data of the current datapoint
    const char* previous; // nullptr: no previous snapshot
    const char* expected; // the diff's data; nullptr: the data set is left out
    const char* action;   // the datapoint's action when kept
    bool justRegistered = false;
};

QJsonValue value(const char* json)
{
    const QByteArray text(json);
    return text.startsWith('[') ? QJsonValue(parseArray(json)) : QJsonValue(parse(json));
}

class DiffTable : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffTable, ReportsOnlyWhatTheServerMustBeTold)
{
    const DiffCase& c = GetParam();
    const QJsonDocument last = document(QString::fromLatin1(c.dataset), value(c.last));
    const QJsonDocument previous =
        c.previous ? document(QString::fromLatin1(c.dataset), value(c.previous)) : QJsonDocument();
    DiffOptions options;
    options.agentJustRegistered = c.justRegistered;
    const QJsonDocument diff = compareDocuments(last, previous, builtInMap(), options);

    // The node always stays, with what kept data.
    ASSERT_EQ(diff.object().value("nodes").toArray().size(), 1) << c.what;
    if (!c.expected) {
        EXPECT_TRUE(datasetsOf(diff).isEmpty()) << c.what << ": " << diff.toJson().toStdString();
        return;
    }
    ASSERT_EQ(datasetsOf(diff).size(), 1) << c.what;
    const QJsonObject point = firstPoint(diff);
    EXPECT_EQ(point.value("data"), value(c.expected)) << c.what << ": " << diff.toJson().toStdString();
    EXPECT_EQ(point.value("action").toString(), QString::fromLatin1(c.action)) << c.what;
    EXPECT_EQ(point.value("monTime").toDouble(), 1700000000001.0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DiffTable,
    ::testing::Values(
        DiffCase{"single record unchanged", "os", R"({"name":"Debian","build":"12"})", R"({"name":"Debian","build":"12"})",
                 nullptr, nullptr},
        DiffCase{"single record without previous snapshot", "os", R"({"name":"Debian","build":"12"})", nullptr,
                 R"({"name":"Debian","build":"12"})", "insert"},
        DiffCase{"single record, one changed column", "os", R"({"name":"Debian","build":"13"})",
                 R"({"name":"Debian","build":"12"})", R"({"name":"Debian","build":"13"})", "insert"},
        DiffCase{"number and its text compare equal", "os", R"({"ram":"2048"})", R"({"ram":2048})", nullptr, nullptr},
        DiffCase{"processor clock dropped below the previous maximum",
                 "processor", R"({"name":"cpu","maxClockSpeed":2000,"currentClockSpeed":1800})",
                 R"({"name":"cpu","maxClockSpeed":3000,"currentClockSpeed":3000})", nullptr, nullptr},
        DiffCase{"unchanged rows of an item-action data set", "diskDrive",
                 R"([{"name":"sda","size":"100","_action_":"insert"}])",
                 R"([{"name":"sda","size":"100","_action_":"insert"}])", nullptr, nullptr},
        DiffCase{"changed row is marked update", "diskDrive", R"([{"name":"sda","size":"200","_action_":"insert"}])",
                 R"([{"name":"sda","size":"100","_action_":"insert"}])",
                 R"([{"name":"sda","size":"200","_action_":"update"}])", "update"},
        DiffCase{"new row and deleted row", "diskDrive", R"([{"name":"sdb","size":"1","_action_":"insert"}])",
                 R"([{"name":"sda","size":"100","_action_":"insert"}])",
                 R"([{"name":"sdb","size":"1","_action_":"insert"},{"name":"sda","size":"100","_action_":"delete"}])",
                 "update"},
        DiffCase{"numeric key columns match their previous rows", "portStatus",
                 R"([{"portNo":22,"service":"ssh","_action_":"insert"}])",
                 R"([{"portNo":22,"service":"ssh","_action_":"insert"}])", nullptr, nullptr},
        DiffCase{"numeric key against its text", "portStatus", R"([{"portNo":22,"service":"ssh","_action_":"insert"}])",
                 R"([{"portNo":"22","service":"ssh","_action_":"insert"}])", nullptr, nullptr},
        DiffCase{"a port differing only in protocol is unchanged", "portStatus",
                 R"([{"portNo":"53","protocol":"udp","_action_":"insert"}])",
                 R"([{"portNo":"53","protocol":"tcp","_action_":"insert"}])", nullptr, nullptr},
        DiffCase{"ignoredDelta: rise by exactly the threshold", "memory",
                 R"([{"tag":"System","availableBytes":"15000000"}])", R"([{"tag":"System","availableBytes":"10000000"}])",
                 nullptr, nullptr},
        DiffCase{"ignoredDelta: rise beyond the threshold", "memory", R"([{"tag":"System","availableBytes":"15000001"}])",
                 R"([{"tag":"System","availableBytes":"10000000"}])", R"([{"tag":"System","availableBytes":"15000001"}])",
                 "insert"},
        DiffCase{"ignoredDelta: fall beyond the threshold", "memory", R"([{"tag":"System","availableBytes":"4999999"}])",
                 R"([{"tag":"System","availableBytes":"10000000"}])", R"([{"tag":"System","availableBytes":"4999999"}])",
                 "insert"},
        DiffCase{"ignoredDelta: fall within the threshold", "memory", R"([{"tag":"System","availableBytes":"6000000"}])",
                 R"([{"tag":"System","availableBytes":"10000000"}])", nullptr, nullptr},
        DiffCase{"unchanged row passing the perf filter is still reported", "memory",
                 R"([{"tag":"_average_","utilizationPercentage":"40"}])",
                 R"([{"tag":"_average_","utilizationPercentage":"40"}])",
                 R"([{"tag":"_average_","utilizationPercentage":"40"}])", "insert"},
        DiffCase{"removed columns never count", "networkInterface",
                 R"([{"interfaceName":"eth0","rxBytes":"9","txBytes":"9","_action_":"insert"}])",
                 R"([{"interfaceName":"eth0","_action_":"insert"}])", nullptr, nullptr},
        DiffCase{"an unchanged row the collector marked update is reported", "diskDrive",
                 R"([{"name":"sda","size":"100","_action_":"update"}])",
                 R"([{"name":"sda","size":"100","_action_":"insert"}])",
                 R"([{"name":"sda","size":"100","_action_":"update"}])", "update"},
        DiffCase{"alwaysInsert reports every row, never a deletion", "macRunningProcess",
                 R"([{"processId":"1","_action_":"update"}])",
                 R"([{"processId":"1","_action_":"insert"},{"processId":"2","_action_":"insert"}])",
                 R"([{"processId":"1","_action_":"insert"}])", "insert"},
        DiffCase{"skipped comparison: array goes out as update", "softwareInventory",
                 R"([{"location":"vim","_action_":"insert"}])", R"([{"location":"vim","_action_":"insert"}])",
                 R"([{"location":"vim","_action_":"insert"}])", "update"},
        DiffCase{"skipped comparison right after registration keeps insert", "softwareInventory",
                 R"([{"location":"vim","_action_":"insert"}])", nullptr, R"([{"location":"vim","_action_":"insert"}])",
                 "insert", true},
        DiffCase{"skipped comparison with an empty array is dropped", "softwareInventory", "[]", nullptr, nullptr,
                 nullptr},
        DiffCase{"no definition: every row is new", "unknownSet", R"([{"a":"1"}])", nullptr, R"([{"a":"1"}])",
                 "insert"}));

TEST(Diff, DiskVolumeWithoutItemActionSendsTheWholeCurrentListWhenAVolumeWentAway)
{
    QJsonObject map = parse(R"({"datasets":{"diskVolume":{"keyColumns":["name"],"itemActionFieldExists":false}}})");
    const QJsonDocument last = document("diskVolume", parseArray(R"([{"name":"/","size":"1"},{"name":"/home","size":"2"}])"));
    const QJsonDocument previous = document(
        "diskVolume", parseArray(R"([{"name":"/","size":"1"},{"name":"/home","size":"2"},{"name":"/mnt","size":"3","_action_":"insert"}])"));
    const QJsonObject point = firstPoint(compareDocuments(last, previous, map));
    EXPECT_EQ(point.value("data").toArray(),
              parseArray(R"([{"name":"/","size":"1"},{"name":"/home","size":"2"}])"));
    EXPECT_EQ(point.value("action").toString(), "update");
}

TEST(Diff, DatapointsArePairedByPosition)
{
    QJsonObject points0{{"monTime", 1.0}, {"action", "insert"}, {"data", parse(R"({"a":"1"})")}};
    QJsonObject points1{{"monTime", 1.0}, {"action", "insert"}, {"data", parse(R"({"b":"2"})")}};
    QJsonObject dataset{{"dataspecName", "x"}, {"datapoints", QJsonArray{points0, points1}}};
    QJsonDocument last(QJsonObject{{"nodes", QJsonArray{QJsonObject{{"datasets", QJsonArray{dataset}}}}}});
    QJsonObject prevDataset{{"dataspecName", "x"}, {"datapoints", QJsonArray{points0}}};
    QJsonDocument previous(QJsonObject{{"nodes", QJsonArray{QJsonObject{{"datasets", QJsonArray{prevDataset}}}}}});
    const QJsonArray kept =
        datasetsOf(compareDocuments(last, previous, builtInMap())).first().toObject().value("datapoints").toArray();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept.first().toObject().value("data").toObject(), parse(R"({"b":"2"})"));
}

TEST(Diff, ComparisonTexts)
{
    struct Case {
        QJsonValue value;
        QString text;
    };
    const std::vector<Case> cases{{QJsonValue(" x "), "x"},          {QJsonValue(2.4), "2"},
                                  {QJsonValue(2.6), "3"},            {QJsonValue(true), "true"},
                                  {QJsonValue(QJsonArray{1, "a"}), R"([1,"a"])"},
                                  {QJsonValue(QJsonObject{}), "UNDEFINED_VALUE"},
                                  {QJsonValue(), "UNDEFINED_VALUE"}};
    for (const Case& c : cases)
        EXPECT_EQ(valueText(c.value), c.text) << c.text.toStdString();
}

TEST(Diff, RowFilter)
{
    const QJsonObject row = parse(R"({"tag":"_average_","capacity":"5","n":5})");
    struct Case {
        const char* filter;
        bool matches;
    };
    const std::vector<Case> cases{{"", false},
                                  {"tag=_average_", true},
                                  {"tag=_average_,capacity=", true},
                                  {"tag=other", false},
                                  {"n=5", false}, // a number never equals the wanted text
                                  {"capacity", true},
                                  {"missing=", false},
                                  {"tag=_average_,", false},
                                  {"tag=a=b", true}}; // not exactly two pieces: only presence
    for (const Case& c : cases)
        EXPECT_EQ(matchesRowFilter(row, QString::fromLatin1(c.filter)), c.matches) << c.filter;
}

TEST(BootData, ServerCopyBecomesTheComparisonBase)
{
    const QJsonDocument boot(parse(R"({"resultCode":"OK","extra":1,"node":{"nodeId":"42","submitTime":5,"datasets":[
        {"dataspecName":"portStatus","datapoints":[{"data":[{"portNo":22},{"portNo":"80","_action_":"update"}]}]},
        {"dataspecName":"networkInterface","datapoints":[{"data":[{"interfaceName":"eth0","receiveBps":"1"},{"interfaceName":"lo"}]}]},
        {"dataspecName":"os","datapoints":[{"data":{"name":"Debian"}}]}]}})"));
    bool empty = true;
    const QJsonDocument base = baseFromBootData(boot, builtInMap(), QJsonValue(1700000000001.0), empty);
    EXPECT_FALSE(empty);
    const QJsonObject object = base.object();
    EXPECT_FALSE(object.contains("node"));
    EXPECT_FALSE(object.contains("resultCode"));
    EXPECT_EQ(object.value("extra").toInt(), 1);
    const QJsonObject node = object.value("nodes").toArray().first().toObject();
    EXPECT_EQ(node.value("submitTime").toDouble(), 1700000000001.0);
    const QJsonArray datasets = node.value("datasets").toArray();
    EXPECT_EQ(datasets.at(0).toObject().value("datapoints").toArray().first().toObject().value("data").toArray(),
              parseArray(R"([{"portNo":"22","_action_":"insert"},{"portNo":"80","_action_":"update"}])"));
    // The row passing the filter ("receiveBps=") is dropped.
    EXPECT_EQ(datasets.at(1).toObject().value("datapoints").toArray().first().toObject().value("data").toArray(),
              parseArray(R"([{"interfaceName":"lo","_action_":"insert"}])"));
    EXPECT_EQ(datasets.at(2).toObject().value("datapoints").toArray().first().toObject().value("data").toObject(),
              parse(R"({"name":"Debian"})"));
}

TEST(BootData, LocalCopyIsTakenAsItIsAndAnEmptyServerCopyIsReported)
{
    const QJsonDocument local(parse(R"({"nodes":[{"nodeId":"42","submitTime":7,"datasets":[]}]})"));
    bool empty = false;
    EXPECT_EQ(baseFromBootData(local, builtInMap(), QJsonValue(1.0), empty), local);
    EXPECT_FALSE(empty);

    const QJsonDocument server(parse(R"({"resultCode":"OK","node":{"nodeId":"42","datasets":[]}})"));
    baseFromBootData(server, builtInMap(), QJsonValue(1.0), empty);
    EXPECT_TRUE(empty);
}

TEST(BootData, RowsTheServerHoldsButTheMachineLostAreDeleted)
{
    bool empty = false;
    const QJsonDocument base = baseFromBootData(
        QJsonDocument(parse(R"({"node":{"nodeId":"42","datasets":[{"dataspecName":"diskDrive","datapoints":[
            {"data":[{"name":"sda","size":"1"},{"name":"sdb","size":"2"}]}]}]}})")),
        builtInMap(), QJsonValue(1.0), empty);
    const QJsonDocument last = document("diskDrive", parseArray(R"([{"name":"sda","size":"1","_action_":"insert"}])"));
    const QJsonObject point = firstPoint(compareDocuments(last, base, builtInMap()));
    EXPECT_EQ(point.value("data").toArray(), parseArray(R"([{"name":"sdb","size":"2","_action_":"delete"}])"));
}

TEST(FindRows, PicksTheDataOfOneDataset)
{
    const QJsonObject doc = parse(R"({"nodes":[{"datasets":[
        {"dataspecName":"loggedOnUser","datapoints":[
            {"data":[{"userName":"ann","n":1},{"userName":"bob"}]},
            {"data":[{"userName":"bob","n":"1"}]}]},
        {"dataspecName":"os","datapoints":[{"data":{"name":"Debian"}}]}]}]})");
    struct Case {
        const char* what;
        QJsonObject document;
        const char* name;
        const char* filter;
        QJsonValue expected;
    };
    const QJsonValue first = parseArray(R"([{"userName":"ann","n":1},{"userName":"bob"}])");
    const QJsonValue second = parseArray(R"([{"userName":"bob","n":"1"}])");
    const std::vector<Case> cases{
        {"empty document", QJsonObject(), "loggedOnUser", "", QJsonValue::Null},
        {"empty first node", parse(R"({"nodes":[{}]})"), "loggedOnUser", "", QJsonValue::Null},
        {"missing data set", doc, "diskDrive", "", QJsonValue::Null},
        {"empty filter: first datapoint", doc, "loggedOnUser", "", first},
        {"filter without '=': first datapoint", doc, "loggedOnUser", "userName", first},
        {"value on a first row", doc, "loggedOnUser", "userName=bob", second},
        {"value only on a later row is not found", doc, "loggedOnUser", "userName=carl", QJsonValue::Null},
        {"a numeric value does not match its text", doc, "loggedOnUser", "n=1", second},
        {"part without '=' is a presence test", doc, "loggedOnUser", "userName=ann,n", first},
        {"single-record data set", doc, "os", "", parse(R"({"name":"Debian"})")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findRows(c.document, QString::fromLatin1(c.name), QString::fromLatin1(c.filter)), c.expected)
            << c.what;
}

TEST(DiffLargeSnapshot, FiveThousandRowsAgainstTheirPreviousSnapshot)
{
    // Only the changed rows leave; how fast this runs is measured by hand,
    // never asserted on a shared machine.
    QJsonArray rows, previousRows;
    for (int i = 0; i < 5000; ++i) {
        QJsonObject row{{"processId", QString::number(i)}, {"name", QStringLiteral("p%1").arg(i)},
                        {"privateBytes", "1000"}, {"_action_", "insert"}};
        previousRows.append(row);
        if (i % 100 == 0)
            row.insert("name", "changed");
        rows.append(row);
    }
    const QJsonDocument last = document("linuxRunningProcess", rows);
    const QJsonDocument previous = document("linuxRunningProcess", previousRows);
    const QJsonDocument diff = compareDocuments(last, previous, builtInMap());
    EXPECT_EQ(firstPoint(diff).value("data").toArray().size(), 50);
}

} // namespace
