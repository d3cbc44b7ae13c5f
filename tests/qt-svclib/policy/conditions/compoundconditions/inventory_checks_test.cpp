#include "qt-svclib/policy/conditions/compoundconditions/inventory_checks.h"

#include "agentlib/policy/conditions/PolicySettings.h"

#include <gtest/gtest.h>

using namespace Corvanta::Conditions;
using Corvanta::AgentLib::ConditionData;
using Corvanta::AgentLib::DeviceRoleCondition;
using Corvanta::AgentLib::OperatingSystemCondition;
using Corvanta::AgentLib::SoftwareInstalledCondition;

namespace {

MonitoringView inventory(std::vector<std::string> names)
{
    MonitoringView view;
    view.softwareNames = [names] { return std::optional<std::vector<std::string>>(names); };
    return view;
}

MonitoringView osView(const QString& name, const QString& shortName)
{
    MonitoringView view;
    view.operatingSystem = [=] { return std::optional<QJsonObject>(QJsonObject{{"name", name}, {"shortName", shortName}}); };
    return view;
}

} // namespace

TEST(SoftwareSubCondition, IncludeExcludeAllAny)
{
    const MonitoringView installed = inventory({"openssl", "libssl3", "bash"});
    struct Case {
        const char* name;
        bool include;
        bool all;
        std::vector<std::wstring> patterns;
        bool matched;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"include any", true, false, {L"openssl*", L"nosuchpackage"}, true,
         "The following software : openssl*, nosuchpackage was installed."},
        {"include all", true, true, {L"openssl*", L"nosuchpackage"}, false, ""},
        {"exclude all", false, true, {L"nosuchpackage"}, true, "The following software : nosuchpackage was not installed."},
        {"exclude any, all installed", false, false, {L"bash"}, false, ""},
        {"case ignored", true, true, {L"LIBSSL*"}, true, "The following software : LIBSSL* was installed."},
        {"no patterns, all rule", true, true, {}, true, "The following software :  was installed."},
        {"no patterns, any rule", true, false, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionData data;
        data.match = c.all;
        SoftwareInstalledCondition condition(data);
        condition.include = c.include;
        condition.names = c.patterns;
        const auto result = SoftwareInstalledConditionEvaluator::evaluate(installed, condition);
        EXPECT_EQ(result.matched, c.matched);
        EXPECT_EQ(result.message, c.message);
        if (c.matched) {
            EXPECT_EQ(result.localizedMessage.key, c.include ? "agent_win_sw_was_installed" : "agent_win_sw_not_installed");
        }
    }
    // No monitoring worker: not matched.
    ConditionData data;
    data.match = true;
    SoftwareInstalledCondition condition(data);
    condition.include = false;
    condition.names = {L"x"};
    MonitoringView none;
    none.softwareNames = [] { return std::optional<std::vector<std::string>>(); };
    EXPECT_FALSE(SoftwareInstalledConditionEvaluator::evaluate(none, condition).matched);
    EXPECT_FALSE(SoftwareInstalledConditionEvaluator::evaluate(MonitoringView{}, condition).matched);
}

TEST(OperatingSystemSubCondition, OperatorTable)
{
    const MonitoringView debian = osView("Debian GNU/Linux 12 (bookworm)", "Debian");
    const MonitoringView ubuntu = osView("Ubuntu 22.04.4 LTS", "Ubuntu");
    struct Case {
        const char* name;
        const MonitoringView* os;
        std::string op;
        std::vector<std::wstring> values;
        bool matched;
    };
    const std::vector<Case> cases = {
        {"EQUALS exact short name", &ubuntu, "EQUALS", {L"Ubuntu"}, true},
        {"EQUALS is case-sensitive", &ubuntu, "EQUALS", {L"ubuntu"}, false},
        {"NOT_EQUALS empty list", &ubuntu, "NOT_EQUALS", {}, true},
        {"NOT_EQUALS listed", &ubuntu, "NOT_EQUALS", {L"Ubuntu"}, false},
        // Every value counts, not only the first.
        {"CONTAINS second value", &debian, "CONTAINS", {L"ubuntu", L"debian"}, true},
        {"CONTAINS ignores case", &debian, "CONTAINS", {L"DEBIAN"}, true},
        {"CONTAINS wildcard whole name", &ubuntu, "CONTAINS", {L"Ubuntu*LTS"}, true},
        {"CONTAINS wildcard must cover the name", &ubuntu, "CONTAINS", {L"Linux*"}, false},
        {"CONTAINS_NONE listed", &debian, "CONTAINS_NONE", {L"ubuntu", L"debian"}, false},
        {"CONTAINS_NONE absent", &debian, "CONTAINS_NONE", {L"ubuntu"}, true},
        {"unknown operator", &debian, "LIKE", {L"debian"}, false},
        {"regular-expression text is plain", &debian, "CONTAINS", {L"Deb(ian"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionData data;
        OperatingSystemCondition condition(data);
        condition.operatorName = c.op;
        condition.values = c.values;
        EXPECT_EQ(OperatingSystemConditionEvaluator::evaluate(*c.os, condition).matched, c.matched);
    }
    ConditionData data;
    OperatingSystemCondition condition(data);
    condition.operatorName = "NOT_EQUALS";
    MonitoringView empty;
    empty.operatingSystem = [] { return std::optional<QJsonObject>(QJsonObject{}); };
    EXPECT_FALSE(OperatingSystemConditionEvaluator::evaluate(empty, condition).matched);
    EXPECT_FALSE(OperatingSystemConditionEvaluator::evaluate(MonitoringView{}, condition).matched);
}

TEST(DeviceRoleSubCondition, NeverMatched)
{
    ConditionData data;
    data.match = true;
    DeviceRoleCondition condition(data);
    condition.include = true;
    EXPECT_FALSE(DeviceRoleConditionEvaluator::evaluate(condition).matched);
}
