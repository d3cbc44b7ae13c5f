#pragma once
// A text that goes to the server (activity and job messages): a translation
// key and named parameters in the order they were added. The agent never
// translates it; the server renders it in the reader's language from the JSON
// form that writeLocalizedMessage puts into an activity or job result.

#include <string>
#include <utility>
#include <vector>

class QJsonObject;

struct LocalizedMessage {
    using Param = std::pair<std::string, std::string>;

    LocalizedMessage()
    {
        key.reserve(50);
        params.reserve(3);
    }

    // Appends one (name, value) pair after those already added; the value is
    // taken over.
    void addParam(const std::string& name, std::string value) { params.emplace_back(name, std::move(value)); }

    std::string key;           // UTF-8
    std::vector<Param> params; // UTF-8 names and values
};

// Sets target["message"] = {"code": key, "params": {name: value, ...}}, all
// texts read as UTF-8; a repeated name keeps its last value; the other members
// of target stay.
void writeLocalizedMessage(const LocalizedMessage& message, QJsonObject& target);
