#pragma once
// A translatable message for texts that go to the server: a translation key
// and named parameters. The agent never translates it; the server renders it
// in the reader's language from the JSON form written by toJson.

#include <string>
#include <utility>
#include <vector>

class QJsonObject;

namespace Corvanta::Common {

using LocalizerParams = std::vector<std::pair<std::string, std::string>>;

// Sets target["message"] = {"code": code, "params": {name: value, ...}}, all
// texts read as UTF-8; a repeated name keeps its last value; other members of
// target stay.
void writeLocalizedMessage(const std::string& code, const LocalizerParams& params, QJsonObject& target);

class Localizer {
public:
    Localizer();
    explicit Localizer(std::string code);

    // Appends one (name, value) pair after those already added.
    void addParam(std::string name, std::string value);
    void toJson(QJsonObject& target) const;

    std::string code;
    LocalizerParams params;
};

} // namespace Corvanta::Common
