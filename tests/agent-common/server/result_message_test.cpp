// Result messages in JSON and property trees, approval state names, and the
// "node not approved" answer.

#include "agent-common/server/result_message.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

using Corvanta::Common::ResultMessage;
using Corvanta::Common::WideDataTree;
using Corvanta::Test::LogCapture;

namespace {

TEST(ResultMessageJson, Forms)
{
    struct Case {
        const char* name;
        ResultMessage message;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"no parameters", {"x", {}}, "null", R"({"message":{"code":"x","params":null}})"},
        {"later name wins", {"c", {{"a", "1"}, {"b", "2"}, {"a", "3"}}}, "null",
         R"({"message":{"code":"c","params":{"a":"3","b":"2"}}})"},
        {"dotted name stays one member", {"c", {{"a.b", "v"}}}, "null",
         R"({"message":{"code":"c","params":{"a.b":"v"}}})"},
        {"other members stay, message replaced", {"new", {}}, R"({"keep":1,"message":{"code":"old"}})",
         R"({"keep":1,"message":{"code":"new","params":null}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json j = nlohmann::json::parse(c.before);
        ResultMessage::toJson(c.message, j);
        EXPECT_EQ(j.dump(), c.after);
    }

    const nlohmann::json converted = ResultMessage{"y", {{"k", "v"}}};
    EXPECT_EQ(converted.dump(), R"({"message":{"code":"y","params":{"k":"v"}}})");

    nlohmann::json notAnObject = nlohmann::json::array();
    EXPECT_THROW(ResultMessage::toJson({"x", {}}, notAnObject), nlohmann::json::type_error);
}

TEST(ResultMessageTree, CodeAndParameters)
{
    WideDataTree tree;
    tree.put("message.stale", std::wstring(L"old"));
    ResultMessage::toPropertyTree({"plain", {}}, tree);
    EXPECT_EQ(tree.get<std::wstring>("message.code"), L"plain");
    EXPECT_FALSE(tree.get_child_optional("message.params"));
    EXPECT_FALSE(tree.get_child_optional("message.stale"));

    ResultMessage::toPropertyTree({"CODE_2", {{"a.b", "nested"}, {"k", "1"}, {"k", "2"}}}, tree);
    EXPECT_EQ(tree.get<std::wstring>("message.code"), L"CODE_2");
    EXPECT_EQ(tree.get<std::wstring>("message.params.a.b"), L"nested");
    EXPECT_EQ(tree.get<std::wstring>("message.params.k"), L"2");
    EXPECT_EQ(tree.get_child("message.params").count("k"), 1u);
}

TEST(ResultMessageTree, ParameterValuesDecodedFromUtf8)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"ascii", "abc", L"abc"},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::wstring{0xE9, 0x20AC, 0x1F600}},
        {"stray continuation byte", "a\x80" "b", L"ab"},
        {"broken sequence takes the breaking byte", "A\xC3(B", L"AB"},
        {"overlong lead", "a\xC0\xAF" "b", L"ab"},
        {"overlong three-byte form", "a\xE0\x80\xAF" "b", L"ab"},
        {"surrogate", "a\xED\xA0\x80" "b", L"ab"},
        {"above U+10FFFF", "a\xF4\x90\x80\x80" "b", L"ab"},
        {"invalid lead byte", "a\xFF" "b", L"ab"},
        {"cut at the end", "ab\xE2\x82", L"ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WideDataTree tree;
        ResultMessage::toPropertyTree({"x", {{"p", c.utf8}}}, tree);
        EXPECT_EQ(tree.get<std::wstring>("message.params.p"), c.wide);
    }
}

TEST(NodeApproval, StateNames)
{
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateName(0), "UNKNOWN");
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateName(1), "PENDING");
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateName(2), "APPROVED");
    EXPECT_THROW(Corvanta::Common::nodeApprovalStateName(3), std::out_of_range);
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateFromName("UNKNOWN"), 0);
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateFromName("PENDING"), 1);
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateFromName("APPROVED"), 2);
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateFromName("approved"), 3);
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateFromName("REJECTED"), 3);
    EXPECT_EQ(Corvanta::Common::nodeApprovalStateFromName(""), 3);
}

TEST(NodeApproval, NotApprovedAnswer)
{
    struct Case {
        int status;
        std::string body;
        bool notApproved;
        bool parseErrorLogged;
    };
    const Case cases[] = {
        {403, R"({"errorMessage":"Node is not approved."})", true, false},
        {403, R"({"resultCode":"X","errorMessage":"Node is not approved."})", true, false},
        {403, R"({"errorMessage":"node is not approved."})", false, false},
        {403, R"({"errorMessage":"Node is not approved"})", false, false},
        {401, R"({"errorMessage":"Node is not approved."})", false, false},
        {200, R"({"errorMessage":"Node is not approved."})", false, false},
        {403, "", false, false},
        {403, "<html>", false, true},
        {403, R"(["Node is not approved."])", false, false},
        {403, R"({"errorMessage":5})", false, false},
        {403, R"({"details":{"errorMessage":"Node is not approved."}})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        LogCapture log;
        EXPECT_EQ(Corvanta::Common::isNodeNotApprovedResponse(c.status, c.body), c.notApproved);
        EXPECT_EQ(log.contains("Unable to parse response body: "), c.parseErrorLogged);
    }
}

} // namespace
