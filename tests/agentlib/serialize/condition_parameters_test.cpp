// The parameter records of the condition families, each fixture row read in
// the JSON form and in the tree form (where every scalar is text).

#include "agentlib/serialize/serialize_Condition.h"

#include "agentlib/core/awptree.h"
#include "agentlib/json_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QJsonDocument>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace Corvanta::AgentLib;
using Corvanta::Common::Serialize::serialize_from;
using Corvanta::Test::LogCapture;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

// A row: the fixture's case, what each form must throw (part of the text;
// empty: nothing) and what each form leaves in the record (also after a
// throw, to see what was read before it).
template <typename Record>
struct Row {
    const char* name;
    std::function<void(const Record&)> fromJson;
    std::function<void(const Record&)> fromTree;
    std::string jsonError = {};
    std::string treeError = {};
};

class Fixture {
public:
    explicit Fixture(const char* file)
    {
        const std::string text =
            Corvanta::Test::readFile(std::string(CORVANTA_SOURCE_DIR) + "/tests/agentlib/serialize/fixtures/" + file);
        json_ = json::parse(text);
        ordered_ = nlohmann::ordered_json::parse(text);
    }

    template <typename Record>
    void run(const std::vector<Row<Record>>& rows) const
    {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            ASSERT_TRUE(json_.contains(row.name));
            {
                SCOPED_TRACE("json");
                ConditionData data;
                Record record(data);
                check(record, row.jsonError, row.fromJson, [&] { serialize_from(json_.at(row.name), record); });
            }
            {
                SCOPED_TRACE("tree");
                ConditionData data;
                Record record(data);
                const awptree tree = Corvanta::Test::treeFromJson(ordered_.at(row.name));
                check(record, row.treeError, row.fromTree, [&] { serialize_from(tree, record); });
            }
        }
    }

private:
    template <typename Record>
    static void check(const Record& record, const std::string& error, const std::function<void(const Record&)>& expect,
                      const std::function<void()>& read)
    {
        std::string thrown;
        try {
            read();
        } catch (const std::exception& e) {
            thrown = e.what();
            if (thrown.empty())
                thrown = "(empty text)";
        }
        if (error.empty()) {
            EXPECT_EQ(thrown, "");
        } else {
            EXPECT_THAT(thrown, HasSubstr(error));
        }
        if (expect)
            expect(record);
    }

    json json_;
    nlohmann::ordered_json ordered_;
};

using Names = std::vector<std::wstring>;

} // namespace

TEST(ConditionParameters, NameLists)
{
    const Fixture fixture("list_conditions.json");
    fixture.run<SoftwareInstalledCondition>({
        {"no parameters",
         [](const auto& r) {
             EXPECT_FALSE(r.include);
             EXPECT_TRUE(r.names.empty());
         },
         [](const auto& r) { EXPECT_TRUE(r.names.empty()); }},
        // Both lists: "include" wins in both forms.
        {"include and exclude",
         [](const auto& r) {
             EXPECT_TRUE(r.include);
             EXPECT_EQ(r.names, Names{L"a"});
         },
         [](const auto& r) {
             EXPECT_TRUE(r.includeFlag());
             EXPECT_EQ(r.names, Names{L"a"});
         }},
        {"exclude only",
         [](const auto& r) {
             EXPECT_FALSE(r.include);
             EXPECT_EQ(r.names, (Names{L"b", L"c"}));
         },
         [](const auto& r) { EXPECT_EQ(r.names, (Names{L"b", L"c"})); }},
        {"include with other elements", [](const auto& r) { EXPECT_EQ(r.names, (Names{L"a", L"b"})); },
         [](const auto& r) { EXPECT_EQ(r.names, (Names{L"a", L"5", L"null", L"b"})); }},
        {"include as one string", nullptr, [](const auto& r) { EXPECT_TRUE(r.include); },
         "json_object_deserializer::with_wide_optional exception parsing key \"include\": as_array expected json "
         "array=== with json={\"include\":\"a\"}"},
        {"parameters as an array", nullptr, nullptr, "as_object expected json object"},
    });
    fixture.run<FileFolderCondition>({
        {"include and exclude", [](const auto& r) { EXPECT_EQ(r.names, Names{L"a"}); },
         [](const auto& r) { EXPECT_EQ(r.names, Names{L"a"}); }},
    });
    fixture.run<DeviceRoleCondition>({
        {"exclude only", [](const auto& r) { EXPECT_FALSE(r.include); },
         [](const auto& r) { EXPECT_EQ(r.names.size(), 2u); }},
    });
    fixture.run<OperatingSystemCondition>({
        {"operator only",
         [](const auto& r) {
             EXPECT_TRUE(r.values.empty());
             EXPECT_EQ(r.operatorName, "EQ");
         },
         [](const auto& r) { EXPECT_EQ(r.operatorName, "EQ"); }},
        {"values and operator", [](const auto& r) { EXPECT_EQ(r.values, (Names{L"Debian", L"Ubuntu"})); },
         [](const auto& r) { EXPECT_EQ(r.values, (Names{L"Debian", L"Ubuntu"})); }},
    });
    const auto text = [](const QJsonObject& o) {
        return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    };
    fixture.run<CustomFieldsCondition>({
        {"no parameters", [&](const auto& r) { EXPECT_EQ(text(r.parameters), "{}"); }, nullptr},
        {"custom fields", [&](const auto& r) { EXPECT_EQ(text(r.parameters), R"({"field":"f1","value":3})"); },
         [&](const auto& r) { EXPECT_EQ(text(r.parameters), R"({"field":"f1","value":"3"})"); }},
        // The tree writer writes an unnamed child as a member with an empty name.
        {"parameters as an array", [&](const auto& r) { EXPECT_EQ(text(r.parameters), "{}"); },
         [&](const auto& r) { EXPECT_EQ(text(r.parameters), R"({"":"1"})"); }},
    });
    fixture.run<CompoundCondition>({
        {"custom fields", [](const auto& r) { EXPECT_EQ(r.evaluationTime, 0); },
         [](const auto& r) { EXPECT_EQ(r.evaluationTime, 0); }},
    });
}

TEST(ConditionParameters, PerformanceAndHardware)
{
    const Fixture fixture("perf_hardware_conditions.json");
    fixture.run<PerfStatsCondition>({
        {"no parameters", [](const auto& r) { EXPECT_EQ(r.threshold, 0u); },
         [](const auto& r) { EXPECT_EQ(r.threshold, 0u); }},
        {"perf lists",
         [](const auto& r) {
             EXPECT_EQ(r.threshold, 90u);
             EXPECT_EQ(r.unit, "%");
             EXPECT_EQ(r.type, "CPU");
             EXPECT_EQ(r.duration, 5);
             EXPECT_EQ(r.operatorName, "GT");
             EXPECT_TRUE(r.excludeErrors);
             EXPECT_TRUE(r.include);
             EXPECT_EQ(r.names, (Names{L"x", L"y"}));
             EXPECT_EQ(r.includeNames, (Names{L"x", L"y"}));
             EXPECT_EQ(r.excludeNames, Names{L"z"});
         },
         [](const auto& r) {
             EXPECT_EQ(r.threshold, 90u);
             EXPECT_TRUE(r.excludeErrors);
             EXPECT_TRUE(r.include);
             EXPECT_EQ(r.names, (Names{L"x", L"y"}));
             EXPECT_EQ(r.includeNames, (Names{L"x", L"y"}));
             EXPECT_EQ(r.excludeNames, Names{L"z"});
         }},
        {"perf without threshold", [](const auto& r) { EXPECT_EQ(r.unit, ""); },
         [](const auto& r) { EXPECT_EQ(r.unit, ""); }, "key 'threshold' not found", "No such node (threshold)"},
        {"perf threshold 85.9", [](const auto& r) { EXPECT_EQ(r.threshold, 85u); }, nullptr, "",
         "conversion of data to type"},
        {"perf threshold true", [](const auto& r) { EXPECT_EQ(r.threshold, 1u); }, nullptr, "",
         "conversion of data to type"},
        {"perf threshold text", nullptr, [](const auto& r) { EXPECT_EQ(r.threshold, 85u); },
         "type must be number, but is string"},
        {"perf duration text", nullptr, [](const auto& r) { EXPECT_EQ(r.duration, 5); },
         "exception parsing key \"duration\""},
    });
    fixture.run<SMARTStatusCondition>({
        {"smart True", [](const auto& r) { EXPECT_FALSE(r.checkPredFail); },
         [](const auto& r) { EXPECT_FALSE(r.checkPredFail); }},
        {"smart true", [](const auto& r) { EXPECT_TRUE(r.checkPredFail); },
         [](const auto& r) { EXPECT_TRUE(r.checkPredFail); }},
        {"smart boolean", nullptr, [](const auto& r) { EXPECT_TRUE(r.checkPredFail); },
         "type must be string, but is boolean"},
    });
    fixture.run<RaidStatusCondition>({
        {"raid states",
         [](const auto& r) {
             EXPECT_EQ(r.controller, 1);
             EXPECT_EQ(r.virtualDrive, 1);
             EXPECT_EQ(r.physicalDrive, 0);
             EXPECT_EQ(r.batteryBackupUnit, 2);
             EXPECT_TRUE(r.bbuMonitor);
             EXPECT_EQ(r.bbuThreshold, 45);
         },
         [](const auto& r) {
             EXPECT_EQ(r.controller, 1);
             EXPECT_EQ(r.physicalDrive, 0);
             EXPECT_TRUE(r.bbuMonitor);
             EXPECT_EQ(r.bbuThreshold, 45);
         }},
        {"raid monitor text", nullptr, [](const auto& r) { EXPECT_TRUE(r.bbuMonitor); },
         "type must be boolean, but is string"},
    });
    fixture.run<BatteryStatusCondition>({
        {"no parameters", [](const auto& r) { EXPECT_EQ(r.appliedCondition, 0); }, nullptr},
        {"battery",
         [](const auto& r) {
             EXPECT_EQ(r.threshold, 20u);
             EXPECT_EQ(r.duration, 3);
             EXPECT_EQ(r.operatorName, "LT");
             EXPECT_EQ(r.appliedCondition, 2);
         },
         [](const auto& r) { EXPECT_EQ(r.appliedCondition, 2); }},
        {"battery unknown condition", [](const auto& r) { EXPECT_EQ(r.appliedCondition, 0); },
         [](const auto& r) { EXPECT_EQ(r.appliedCondition, 0); }},
        {"battery without appliedCondition",
         [](const auto& r) {
             EXPECT_EQ(r.threshold, 20u);
             EXPECT_EQ(r.duration, 3);
             EXPECT_EQ(r.operatorName, "LT");
         },
         [](const auto& r) { EXPECT_EQ(r.operatorName, "LT"); }, "key 'appliedCondition' not found",
         "No such node (appliedCondition)"},
    });
}

TEST(ConditionParameters, ServicesAndEventLog)
{
    const Fixture fixture("service_conditions.json");
    fixture.run<StateChangeCondition>({
        {"no parameters", [](const auto& r) { EXPECT_EQ(r.state, 0); }, [](const auto& r) { EXPECT_EQ(r.state, 0); }},
        {"state exclude only",
         [](const auto& r) {
             EXPECT_FALSE(r.include);
             EXPECT_EQ(r.names, Names{L"sshd"});
             EXPECT_EQ(r.state, 2);
         },
         [](const auto& r) { EXPECT_EQ(r.names, Names{L"sshd"}); }},
        {"state include and exclude",
         [](const auto& r) {
             EXPECT_TRUE(r.include);
             EXPECT_EQ(r.names, Names{L"nginx"});
             EXPECT_EQ(r.state, 4);
             EXPECT_TRUE(r.ignoreIfServiceIsManual);
             EXPECT_EQ(r.duration, 30);
         },
         [](const auto& r) {
             EXPECT_TRUE(r.include);
             EXPECT_EQ(r.names, Names{L"nginx"});
             EXPECT_EQ(r.state, 4);
             EXPECT_TRUE(r.ignoreIfServiceIsManual);
         }},
        {"state Started", [](const auto& r) { EXPECT_EQ(r.state, 0); }, [](const auto& r) { EXPECT_EQ(r.state, 0); }},
        {"state missing", [](const auto& r) { EXPECT_EQ(r.names, Names{L"a"}); },
         [](const auto& r) { EXPECT_TRUE(r.names.empty()); }, "key 'state' not found", "No such node (state)"},
        {"state flag yes", nullptr,
         [](const auto& r) {
             EXPECT_FALSE(r.ignoreIfServiceIsManual);
             EXPECT_TRUE(r.ignoreIfServiceIsDisabled);
         },
         "exception parsing key \"ignoreIfServiceIsDisabled\""},
    });
    fixture.run<EventLogCondition>({
        {"event ids",
         [](const auto& r) {
             EXPECT_EQ(r.eventIds, (std::vector<std::int32_t>{4625, 16, 0, 7}));
             EXPECT_EQ(r.source, "Security");
             EXPECT_EQ(r.message, L"logon failed");
             EXPECT_EQ(r.textValues, (Names{L"a", L"b"}));
             EXPECT_TRUE(r.contain);
             EXPECT_TRUE(r.includeAll);
             EXPECT_TRUE(r.occurrenceSelected);
             EXPECT_EQ(r.occurrenceDuration, 10);
             EXPECT_EQ(r.occurrenceThreshold, 3);
         },
         [](const auto& r) {
             // The tree form reads decimal identifiers only; the list is
             // replaced only once all of them were read.
             EXPECT_TRUE(r.eventIds.empty());
         },
         "", "conversion of data to type"},
        {"event case",
         [](const auto& r) {
             EXPECT_FALSE(r.contain);
             EXPECT_FALSE(r.includeAll);
         },
         [](const auto& r) {
             EXPECT_FALSE(r.contain);
             EXPECT_FALSE(r.includeAll);
             EXPECT_TRUE(r.eventIds.empty());
             EXPECT_TRUE(r.textValues.empty());
         }},
        {"event id numbers", nullptr, [](const auto& r) { EXPECT_EQ(r.eventIds, (std::vector<std::int32_t>{4625})); },
         "json_array_deserializer::with exception parsing index[0]"},
        {"event tree ids", [](const auto& r) { EXPECT_EQ(r.eventIds, (std::vector<std::int32_t>{4625, 12})); },
         [](const auto& r) { EXPECT_EQ(r.eventIds, (std::vector<std::int32_t>{4625, 12})); }},
    });
}

TEST(ConditionParameters, SecurityPatchesAndSystemState)
{
    const Fixture fixture("security_conditions.json");
    fixture.run<WSCStatusCondition>({
        // Open choice: a JSON boolean or the text "true".
        {"security flags",
         [](const auto& r) {
             EXPECT_TRUE(r.avMissing);
             EXPECT_TRUE(r.avDisabled);
             EXPECT_FALSE(r.avOutdated);
             EXPECT_FALSE(r.avMultiple);
             EXPECT_FALSE(r.avIgnoreMsDefender);
             EXPECT_EQ(r.duration, 4);
             EXPECT_EQ(r.unit, "Hours");
         },
         [](const auto& r) {
             EXPECT_TRUE(r.avMissing);
             EXPECT_TRUE(r.avDisabled);
             EXPECT_FALSE(r.avOutdated);
         }},
        {"security flag number", nullptr, nullptr, "type must be boolean, but is number"},
    });
    fixture.run<BitLockerCondition>({
        {"no parameters", [](const auto& r) { EXPECT_EQ(r.targetStatus, "UNDEFINED"); }, nullptr},
        {"encryption",
         [](const auto& r) {
             EXPECT_EQ(r.targetStatus, "ENCRYPTED");
             EXPECT_TRUE(r.excludeBootVolumes);
             EXPECT_TRUE(r.excludeRecoveryVolumes);
             EXPECT_FALSE(r.excludeRemovableVolumes);
             EXPECT_TRUE(r.exclude.empty()); // objects are not names
         },
         [](const auto& r) {
             EXPECT_EQ(r.duration, 2);
             EXPECT_TRUE(r.excludeBootVolumes);
             EXPECT_EQ(r.exclude, (Names{L"/boot", L""}));
         }},
        {"encryption boot text", nullptr, [](const auto& r) { EXPECT_TRUE(r.excludeBootVolumes); },
         "type must be boolean, but is string"},
        {"encryption recovery boolean", nullptr, [](const auto& r) { EXPECT_TRUE(r.excludeRecoveryVolumes); },
         "type must be string, but is boolean"},
    });
    fixture.run<CvssCondition>({
        {"cvss LT",
         [](const auto& r) {
             EXPECT_EQ(r.operatorName, "GT");
             EXPECT_DOUBLE_EQ(r.threshold, 7.5);
             EXPECT_EQ(r.duration, 172800);
         },
         [](const auto& r) {
             EXPECT_EQ(r.operatorName, "GT");
             EXPECT_DOUBLE_EQ(r.threshold, 7.5);
             EXPECT_EQ(r.duration, 172800);
         }},
        {"cvss GE",
         [](const auto& r) {
             EXPECT_EQ(r.operatorName, "GE");
             EXPECT_TRUE(r.includeRejected);
         },
         [](const auto& r) { EXPECT_EQ(r.operatorName, "GE"); }},
        {"cvss gt", [](const auto& r) { EXPECT_EQ(r.operatorName, "GT"); },
         [](const auto& r) { EXPECT_EQ(r.operatorName, "GT"); }},
        {"cvss none", [](const auto& r) { EXPECT_EQ(r.operatorName, "GT"); },
         [](const auto& r) { EXPECT_EQ(r.operatorName, "GT"); }},
        {"cvss threshold text", nullptr, [](const auto& r) { EXPECT_DOUBLE_EQ(r.threshold, 0); },
         "type must be number, but is string"},
    });
    {
        // The operator line: one per refused operator, none for GE or an absent one.
        const std::pair<const char*, bool> cases[] = {{"cvss LT", true}, {"cvss gt", true}, {"cvss GE", false},
                                                      {"cvss none", false}};
        const json doc = json::parse(Corvanta::Test::readFile(std::string(CORVANTA_SOURCE_DIR) +
                                                             "/tests/agentlib/serialize/fixtures/security_conditions.json"));
        for (const auto& [name, logged] : cases) {
            LogCapture log;
            ConditionData data;
            CvssCondition record(data);
            serialize_from(doc.at(name), record);
            EXPECT_EQ(log.contains("Unsupported CVSS condition operator: ["), logged) << name;
            if (logged) {
                EXPECT_THAT(log.text(), HasSubstr("]. Default operator [GT] will be used"));
            }
        }
    }
    fixture.run<PatchLastInstalledCondition>({
        {"no parameters",
         [](const auto& r) {
             EXPECT_EQ(r.patchType, "");
             EXPECT_FALSE(r.vemraUpdateEngineOnly);
             EXPECT_EQ(r.threshold, 30);
         },
         [](const auto& r) { EXPECT_EQ(r.patchType, ""); }},
        {"patch",
         [](const auto& r) {
             EXPECT_EQ(r.patchType, "OS");
             EXPECT_EQ(r.threshold, 14);
             EXPECT_TRUE(r.vemraUpdateEngineOnly);
         },
         [](const auto& r) { EXPECT_EQ(r.threshold, 14); }},
        {"patch empty", nullptr,
         [](const auto& r) {
             EXPECT_EQ(r.patchType, "OS");
             EXPECT_EQ(r.threshold, 30);
             EXPECT_TRUE(r.vemraUpdateEngineOnly);
         },
         "json_object_deserializer::with_wide_mandatory not found mandatory key patchType"},
        {"patch engine only false", [](const auto& r) { EXPECT_FALSE(r.vemraUpdateEngineOnly); },
         [](const auto& r) { EXPECT_FALSE(r.vemraUpdateEngineOnly); }},
    });
    fixture.run<PendingRebootCondition>({
        // Open choice: the JSON form marks the sub-objects it read.
        {"reboot",
         [](const auto& r) {
             EXPECT_TRUE(r.hasPendingRebootDuration);
             EXPECT_EQ(r.pendingRebootDuration, 2);
             EXPECT_EQ(r.pendingRebootDurationType, "Days");
             EXPECT_TRUE(r.hasUserIdleDuration);
             EXPECT_EQ(r.userIdleDuration, 15);
             EXPECT_EQ(r.userIdleDurationType, "Minutes");
         },
         [](const auto& r) { EXPECT_EQ(r.pendingRebootDurationType, "Days"); }, "", "No such node (durationType)"},
        {"no parameters", [](const auto& r) { EXPECT_FALSE(r.hasPendingRebootDuration); },
         [](const auto& r) { EXPECT_FALSE(r.hasUserIdleDuration); }},
    });
    fixture.run<BackupJobStuckCondition>({
        {"no parameters", [](const auto& r) { EXPECT_EQ(r.durationSeconds, 3600); },
         [](const auto& r) { EXPECT_EQ(r.durationSeconds, 259200); }},
        // Below one hour every running backup would be stuck at once.
        {"backup hours 0", [](const auto& r) { EXPECT_EQ(r.durationSeconds, 3600); },
         [](const auto& r) { EXPECT_EQ(r.durationSeconds, 3600); }},
        {"backup hours 5", [](const auto& r) { EXPECT_EQ(r.durationSeconds, 18000); },
         [](const auto& r) { EXPECT_EQ(r.durationSeconds, 18000); }},
        {"backup empty", [](const auto& r) { EXPECT_EQ(r.durationSeconds, 3600); },
         [](const auto& r) { EXPECT_EQ(r.durationSeconds, 259200); }},
    });
}

TEST(ConditionParameters, TreeValuesDropSurrogates)
{
    awptree tree;
    tree.put_child("parameters.include", awptree());
    awptree name;
    name.data() = std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b" + static_cast<wchar_t>(0x110000) + L"c";
    tree.get_child("parameters.include").push_back({std::string(), name});
    tree.put("parameters.source", std::wstring(L"x") + static_cast<wchar_t>(0xDFFF) + L"y");
    ConditionData data;
    SoftwareInstalledCondition software(data);
    serialize_from(tree, software);
    EXPECT_EQ(software.names, Names{L"abc"});
    EventLogCondition events(data);
    serialize_from(tree, events);
    EXPECT_EQ(events.source, "xy");
}

TEST(ConditionParameters, FactoryReadsTheRecordOfItsType)
{
    const json doc = {{"conditionUid", "a4f64d2f-6cb6-4ad0-b101-e7be7e496b59"},
                      {"conditionName", "cvss"},
                      {"enabled", true},
                      {"parameters", {{"threshold", 9.1}}}};
    const Condition condition("k", doc);
    ASSERT_TRUE(condition.m_CvssCondition);
    EXPECT_DOUBLE_EQ(condition.m_CvssCondition->threshold, 9.1);
    EXPECT_EQ(condition.m_CvssCondition->operatorName, "GT");
    // A reader that fails leaves no condition at all.
    const json noState = {{"conditionUid", "69a87e2e-9115-4a83-bad2-3d10cbd03dee"},
                          {"conditionName", "st"},
                          {"enabled", true},
                          {"parameters", {{"include", {"cron"}}}}};
    EXPECT_THROW(Condition("s", noState), std::exception);
    json withState = noState;
    withState["parameters"]["state"] = "STARTED";
    const Condition state("s", withState);
    ASSERT_TRUE(state.m_StateChangeConditions[0]);
    EXPECT_EQ(state.m_StateChangeConditions[0]->state, 1);
    EXPECT_EQ(state.m_StateChangeConditions[0]->names, Names{L"cron"});
    EXPECT_EQ(&state.m_StateChangeConditions[0]->data, &state.m_data);
}
