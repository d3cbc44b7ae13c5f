// Checks and conversion of a new custom-field value by type and advanced
// settings, with the exact refusal texts.

#include "customfieldsadaptor/cf_records.h"

#include "base/clock.h"
#include "support/scoped_tz.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>

using namespace CFAdaptor;

namespace {

struct Case {
    const char* type;
    const char* settings; // advancedSettings as JSON, "" for none
    const char* input;
    // The stored value as compact JSON (wrapped in an array), or nullptr when refused.
    const char* stored;
    const char* error;
};

const char* const kDatePrefix = "Value should be unsigned integer (seconds since start of UNIX epoch) or ISO equivalent ";

QString storedText(const QJsonValue& v)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
}

// Today (pinned) is 2024-03-15 12:00:00 UTC.
const qint64 kPinnedNow = 1710504000;

class CFValidation : public ::testing::Test {
protected:
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(kPinnedNow)));
    Corvanta::Common::ScopedClock pin{clock};

    void run(const Case* cases, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const Case& c = cases[i];
            CFAttribute a;
            a.attributeType = c.type;
            a.valueOptions = {{"a", "Ay"}, {"b", "Bee"}};
            if (*c.settings)
                a.advancedSettings = QJsonDocument::fromJson(QByteArray(c.settings)).object();
            a.rawValue = QStringLiteral("previous");
            QString error = QStringLiteral("stale");
            const bool ok = a.setValue(QString::fromUtf8(c.input), error);
            const std::string where = std::string(c.type) + " " + c.settings + " <" + c.input + ">";
            EXPECT_EQ(ok, c.stored != nullptr) << where << " error: " << error.toStdString();
            EXPECT_EQ(error, QString::fromUtf8(c.error)) << where;
            if (c.stored)
                EXPECT_EQ(storedText(a.rawValue), QString::fromUtf8(c.stored)) << where;
            else
                EXPECT_EQ(a.rawValue, QJsonValue(QStringLiteral("previous"))) << where;
        }
    }
};

TEST_F(CFValidation, TypesAndFilters)
{
    const std::string t200(200, 'x');
    const std::string stored200 = "[\"" + t200 + "\"]";
    const std::string t201(201, 'x');
    const std::string t10001(10001, 'x');
    const std::string enc201 = std::string(200, 'a') + "1";
    const std::string id101(101, 'i');
    const std::string wysiwygLong(200001, 'w');
    const std::string rangeNumeric = R"({"numericRange":{"min":-5.4,"max":10.6}})";

    const Case cases[] = {
        {"CHECKBOX", "", "Yes", "[true]", ""},
        {"CHECKBOX", "", "NO", "[false]", ""},
        {"CHECKBOX", "", "TRUE", "[true]", ""},
        {"CHECKBOX", "", "0", "[false]", ""},
        {"CHECKBOX", "", "2", nullptr, "Acceptable values: 0, false, 1, true"},

        {"NUMERIC", "", "+42", "[42]", ""},
        {"NUMERIC", "", "-2147483648", "[-2147483648]", ""},
        {"NUMERIC", "", "2147483648", nullptr, "Value should be Integer between -2147483648 and 2147483647"},
        {"NUMERIC", "", "1.0", nullptr, "Value should be Integer between -2147483648 and 2147483647"},
        {"NUMERIC", "", "99999999999999999999", nullptr, "Value should be Integer between -2147483648 and 2147483647"},
        {"NUMERIC", rangeNumeric.c_str(), "11", "[11]", ""},
        {"NUMERIC", rangeNumeric.c_str(), "12", nullptr, "Value should be Integer between -5 and 11"},
        {"NUMERIC", rangeNumeric.c_str(), "-6", nullptr, "Value should be Integer between -5 and 11"},
        {"NUMERIC", R"({"numericRange":{"min":null,"max":3}})", "-2000000000", "[-2000000000]", ""},
        {"NUMERIC", R"({"numericRange":{"min":null,"max":3}})", "4", nullptr, "Value should be Integer between -2147483648 and 3"},

        {"DECIMAL", "", "7", "[7]", ""},
        {"DECIMAL", "", "1234567.123456", "[1234567.123456]", ""},
        {"DECIMAL", "", "-1234567.5", "[-1234567.5]", ""},
        {"DECIMAL", "", "12345678.1", nullptr, "Value should be Float between -9999999.999999 and 9999999.999999"},
        {"DECIMAL", "", "1.1234567", nullptr, "Value should be Float between -9999999.999999 and 9999999.999999"},
        {"DECIMAL", "", ".", nullptr, "Value should be Float between -9999999.999999 and 9999999.999999"},
        {"DECIMAL", "", "1e5", nullptr, "Value should be Float between -9999999.999999 and 9999999.999999"},
        {"DECIMAL", R"({"numericRange":{"min":0,"max":1.5}})", "1.6", nullptr,
         "Value should be Float between 0.000000 and 1.500000"},
        {"DECIMAL", R"({"numericRange":{"min":0,"max":1.5}})", "1.5", "[1.5]", ""},

        {"TEXT", "", t200.c_str(), stored200.c_str(), ""},
        {"TEXT", "", t201.c_str(), nullptr, "Value length should be less than 200 characters"},
        {"TEXT_MULTILINE", "", t10001.c_str(), nullptr, "Value length should be less than 10000 characters"},

        {"EMAIL", "", "Ann.Lee@Example.org", "[\"Ann.Lee@Example.org\"]", ""},
        {"EMAIL", "", "ann@localhost", nullptr,
         "Value should be in basic RFC 5322 format (Latin letters in lower/upper cases, digits, @, _ and .)"},

        {"URL", "", "https://www.example.com/path?q=1", "[\"https://www.example.com/path?q=1\"]", ""},
        {"URL", "", "http://www.example.com/path", nullptr, "Invalid URL or IP address"},
        {"URL", "", "ftp://example.com", nullptr, "Invalid URL or IP address"},
        {"URL", "", "HTTPS://example.com/x", nullptr, "URL or IP address should start with 'scheme://'"},

        {"IP_ADDRESS", "", "192.168.1.255", "[\"192.168.1.255\"]", ""},
        {"IP_ADDRESS", "", "192.168.1.256", nullptr, "Value should be in IPv4 or IPv6 format"},
        {"IP_ADDRESS", "", "2001:db8::1", "[\"2001:db8::1\"]", ""},
        {"IP_ADDRESS", "", "fe80:0:0:0:0:0:0:1", "[\"fe80:0:0:0:0:0:0:1\"]", ""},
        {"IP_ADDRESS", R"({"ipAddressType":"IPV4"})", "2001:db8::1", nullptr, "Value should be in IPv4 format"},
        {"IP_ADDRESS", R"({"ipAddressType":"IPV6"})", "10.0.0.1", nullptr, "Value should be in IPv6 format"},
        {"IP_ADDRESS", R"({"ipAddressType":"ALL"})", "10.0.0.1", "[\"10.0.0.1\"]", ""},

        {"PHONE", "", "+1 2345678901", "[\"+1 2345678901\"]", ""},
        {"PHONE", "", "+1 2345678901234", nullptr, "Value should be in E.164 phone number format"},
        {"PHONE", "", "12345678", nullptr, "Value should be in E.164 phone number format"},

        {"DROPDOWN", "", "b", "[\"b\"]", ""},
        {"DROPDOWN", "", "B", nullptr, "Acceptable values: a, b"},
        {"MULTI_SELECT", "", "b;a", "[\"b, a\"]", ""},
        {"MULTI_SELECT", "", "a;b b", "[\"a, b, b\"]", ""},
        {"MULTI_SELECT", "", "a, c", nullptr, "Acceptable values: a, b"},
        {"MULTI_SELECT", "", " ;, ", nullptr, "Acceptable values: a, b"},
        {"MULTI_SELECT", "", "", nullptr, "Acceptable values: a, b"},
        {"NODE_DROPDOWN", "", "a", nullptr, "Field is read-only"},
        {"CLIENT_LOCATION_MULTI_SELECT", "", "a", nullptr, "Field is read-only"},
        {"ATTACHMENT", "", "{}", nullptr, "Field is read-only"},

        {"TIME", "", "86400", "[86400000]", ""},
        {"TIME", "", "86401", nullptr, "Value should be between 0 and 86400"},
        {"TIME", "", "01:02:03", "[3723000]", ""},
        {"TIME", "", "25:00:00", nullptr,
         "Value should be unsigned integer (seconds since start of the day) or in ISO Time (HH:mm:ss) format"},
        {"TIME", "", "99999999999999999", nullptr,
         "Value should be unsigned integer (seconds since start of the day) or in ISO Time (HH:mm:ss) format"},

        {"DATE", "", "0", "[0]", ""},
        {"DATE", "", "2024-02-29", "[1709164800000]", ""},
        {"DATE", "", "2023-02-30", nullptr,
         "Value should be unsigned integer (seconds since start of UNIX epoch) or in ISO Date (yyyy-MM-dd) format"},
        {"DATE", "", "-5", nullptr,
         "Value should be unsigned integer (seconds since start of UNIX epoch) or in ISO Date (yyyy-MM-dd) format"},
        {"DATE_TIME", "", "2024-03-10T23:30:00", "[1710113400000]", ""},
        {"DATE_TIME", "", "2024-03-10 23:30:00", nullptr,
         "Value should be unsigned integer (seconds since start of UNIX epoch) or in ISO DateTime "
         "(yyyy-MM-ddTHH:mm:ss) format"},

        {"TEXT_ENCRYPTED", R"({"complexityRules":{"mustContainOneInteger":true}})", enc201.c_str(), nullptr,
         "Value length should be less than 200 characters"},
        {"TEXT_ENCRYPTED", R"({"maxCharacters":8,"complexityRules":{}})", "123456789", nullptr,
         "Value length should be less than 8 characters"},
        {"TEXT_ENCRYPTED", R"({"maxCharacters":8})", "123456789", "[\"123456789\"]", ""},
        {"TEXT_ENCRYPTED", R"({"complexityRules":{"greaterOrEqualThanSixCharacters":true,"mustContainOneInteger":true}})",
         "abcde", nullptr, "Value should contains 6 or more symbols"},
        {"TEXT_ENCRYPTED", R"({"complexityRules":{"greaterOrEqualThanSixCharacters":true,"mustContainOneInteger":true}})",
         "abcdef", nullptr, "Value should contains one or more digits"},
        {"TEXT_ENCRYPTED", R"({"complexityRules":{"mustContainOneInteger":true,"mustContainOneLowercaseLetter":true}})",
         "ABC1", nullptr, "Value should contains one or more lower case symbols"},
        {"TEXT_ENCRYPTED", R"({"complexityRules":{"mustContainOneLowercaseLetter":true,"mustContainOneUppercaseLetter":true}})",
         "abc", nullptr, "Value should contains one or more upper case symbols"},
        // Unicode digits and letters count.
        {"TEXT_ENCRYPTED",
         R"({"complexityRules":{"mustContainOneInteger":true,"mustContainOneLowercaseLetter":true,"mustContainOneUppercaseLetter":true}})",
         "\xD9\xA3\xC3\xA9\xC3\x89", "[\"\xD9\xA3\xC3\xA9\xC3\x89\"]", ""},

        {"IDENTIFIER", R"({"identifier":{"prefix":"X-"}})", "abc", "[\"X-abc\"]", ""},
        {"IDENTIFIER", R"({"identifier":{"prefix":"X-","suffix":"-Y"}})", "abc", "[\"X-abc-Y\"]", ""},
        {"IDENTIFIER", R"({"identifier":{"prefix":"X-"}})", "a bc", nullptr, "Value cannot contain spaces"},
        {"IDENTIFIER", "", id101.c_str(), nullptr, "Value length (101) should be less than 100 characters"},

        {"WYSIWYG", "", "<p>Hello</p>\n\n<b>big</b> world", "[{\"html\":\"<p>Hello</p>\\n\\n<b>big</b> world\",\"text\":\"Hello big world\"}]", ""},
        {"WYSIWYG", "", "plain   text\twith\nbreaks", "[{\"html\":\"plain   text\\twith\\nbreaks\",\"text\":\"plain text with breaks\"}]", ""},
        {"WYSIWYG", "", wysiwygLong.c_str(), nullptr, "Value length (200001) should be less than 200000 characters"},

        {"NOSUCHTYPE", "", "x", nullptr, ""},
    };
    run(cases, std::size(cases));
}

TEST_F(CFValidation, DateFiltersWithTodayPinned)
{
    const std::string exclude = R"({"dateFilters":{"type":"EXCLUDE","selected":["2024-03-01 00:00:00","  ","2024-03-05"]}})";
    const std::string include = R"({"dateFilters":{"type":"INCLUDE","selected":["2024-03-01","2024-03-05 10:00"]}})";
    const std::string range = R"({"dateFilters":{"type":"RANGE","selected":["2024-03-10","2024-03-01"]}})";
    const std::string past = R"({"dateFilters":{"type":"PAST_DATES_ONLY"}})";
    const std::string future = R"({"dateFilters":{"type":"FUTURE_DATES_ONLY"}})";
    const std::string errExclude = std::string(kDatePrefix) + "outside the exclude list: 2024-03-01, 2024-03-05";
    const std::string errInclude = std::string(kDatePrefix) + "inside the include list: 2024-03-01, 2024-03-05";
    const std::string errRange = std::string(kDatePrefix) + "between 2024-03-01 and 2024-03-10";
    const std::string errPast = std::string(kDatePrefix) + "less than 2024-03-15";
    const std::string errFuture = std::string(kDatePrefix) + "bigger than 2024-03-15";

    const Case cases[] = {
        {"DATE", exclude.c_str(), "2024-03-05", nullptr, errExclude.c_str()},
        {"DATE", exclude.c_str(), "2024-03-02", "[1709337600000]", ""},
        {"DATE_TIME", exclude.c_str(), "2024-03-01T23:59:59", nullptr, errExclude.c_str()},
        {"DATE", include.c_str(), "2024-03-05", "[1709596800000]", ""},
        {"DATE", include.c_str(), "2024-03-06", nullptr, errInclude.c_str()},
        {"DATE_TIME", include.c_str(), "2024-03-06T00:00:00", "[1709683200000]", ""},
        {"DATE", range.c_str(), "2024-03-10", "[1710028800000]", ""},
        {"DATE", range.c_str(), "2024-03-01", "[1709251200000]", ""},
        {"DATE", range.c_str(), "2024-03-11", nullptr, errRange.c_str()},
        {"DATE", range.c_str(), "1709164800", nullptr, errRange.c_str()},
        {"DATE", R"({"dateFilters":{"type":"RANGE","selected":["2024-03-10"]}})", "2024-03-10", nullptr,
         "Wrong date filter. Check it in UI please"},
        {"DATE", past.c_str(), "2024-03-15", nullptr, errPast.c_str()},
        {"DATE", past.c_str(), "2024-03-14", "[1710374400000]", ""},
        {"DATE_TIME", past.c_str(), "2024-03-15T00:00:01", nullptr, errPast.c_str()},
        {"DATE", future.c_str(), "2024-03-15", nullptr, errFuture.c_str()},
        {"DATE", future.c_str(), "2024-03-16", "[1710547200000]", ""},
    };
    run(cases, std::size(cases));

    // The same answers far from UTC: every date is a UTC date.
    Corvanta::Test::ScopedTz kiritimati("Pacific/Kiritimati");
    run(cases, std::size(cases));
    Corvanta::Test::ScopedTz honolulu("Pacific/Honolulu");
    run(cases, std::size(cases));
}

TEST_F(CFValidation, WholeTableFarFromUtc)
{
    Corvanta::Test::ScopedTz kiritimati("Pacific/Kiritimati");
    const Case cases[] = {
        {"DATE", "", "2024-02-29", "[1709164800000]", ""},
        {"DATE_TIME", "", "2024-03-10T23:30:00", "[1710113400000]", ""},
        {"TIME", "", "01:02:03", "[3723000]", ""},
        {"DATE", "", "0", "[0]", ""},
    };
    run(cases, std::size(cases));
    CFAttribute t;
    t.attributeType = "TIME";
    t.rawValue = 3723000;
    EXPECT_EQ(t.valueToString(), "3723");
}

TEST_F(CFValidation, AdvancedFiltersPassWithoutSettingsOrRule)
{
    CFAttribute a;
    a.attributeType = "NUMERIC";
    QString error;
    EXPECT_TRUE(a.checkValueForMatchAdvancedFilters(QVariant(qint64(5000000000LL)), error, false, false));
    a.advancedSettings = QJsonObject{{"other", 1}};
    EXPECT_TRUE(a.checkValueForMatchAdvancedFilters(QVariant(qint64(5000000000LL)), error, false, false));
    a.attributeType = "TEXT";
    a.advancedSettings = QJsonObject{{"numericRange", QJsonObject{{"max", 1}}}};
    EXPECT_TRUE(a.checkValueForMatchAdvancedFilters(QVariant(QStringLiteral("99")), error, false, false));
    EXPECT_TRUE(error.isEmpty());
}

} // namespace
