#include "agent-common/json_document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace Corvanta::Common {
namespace {

// Qt refuses deeper documents (after it may have deduplicated objects
// before the point); the refusal is told here instead, also because the
// writer of the other path recurses.
constexpr std::size_t kQtMaximumNesting = 1024;

struct KeyScan {
    bool mayRepeat = false;
    int tooDeepAt = -1; // offset Qt names for a document nested too deeply
};

KeyScan scanKeys(const QByteArray& text)
{
    KeyScan scan;
    // One entry per open container: for an object, the keys seen so far and
    // whether the next string is a key.
    struct Level {
        bool object = false;
        bool expectKey = false;
        std::set<std::string_view> keys;
    };
    std::vector<Level> levels;
    const char* const data = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        switch (c) {
        case '{':
        case '[':
            levels.push_back(Level{c == '{', c == '{', {}});
            if (levels.size() > kQtMaximumNesting) {
                scan.tooDeepAt = i + 1;
                return scan;
            }
            break;
        case '}':
        case ']':
            if (!levels.empty())
                levels.pop_back();
            break;
        case ',':
            if (!levels.empty() && levels.back().object)
                levels.back().expectKey = true;
            break;
        case '"': {
            const int start = i + 1;
            bool escaped = false;
            int end = start;
            while (end < size && data[end] != '"') {
                if (data[end] == '\\') {
                    escaped = true;
                    ++end;
                }
                ++end;
            }
            i = end;
            if (levels.empty() || !levels.back().object || !levels.back().expectKey)
                break;
            Level& level = levels.back();
            level.expectKey = false;
            // An escaped key may equal another one written differently.
            const std::string_view key(data + start, static_cast<std::size_t>(std::min(end, size) - start));
            if (escaped || !level.keys.insert(key).second)
                scan.mayRepeat = true;
            break;
        }
        default:
            break;
        }
    }
    return scan;
}

} // namespace

bool mayRepeatObjectKey(const QByteArray& text)
{
    return scanKeys(text).mayRepeat;
}

QJsonDocument parseJsonDocument(const QByteArray& text, QJsonParseError* error)
{
    const KeyScan scan = scanKeys(text);
    if (scan.tooDeepAt >= 0) {
        if (error) {
            error->error = QJsonParseError::DeepNesting;
            error->offset = scan.tooDeepAt;
        }
        return QJsonDocument();
    }
    if (!scan.mayRepeat)
        return QJsonDocument::fromJson(text, error);
    try {
        const nlohmann::json document = nlohmann::json::parse(text.constData(), text.constData() + text.size());
        return QJsonDocument::fromJson(QByteArray::fromStdString(document.dump()), error);
    } catch (const nlohmann::json::exception& e) {
        // Qt would lose memory on this text too (its objects are deduplicated
        // before the error at the end is found): the error is told here. A
        // number too large for nlohmann-json is refused as well.
        if (error) {
            const auto* parseError = dynamic_cast<const nlohmann::json::parse_error*>(&e);
            const std::size_t at = parseError ? parseError->byte : static_cast<std::size_t>(text.size());
            error->error = at > static_cast<std::size_t>(text.size()) ? QJsonParseError::UnterminatedObject
                                                                      : QJsonParseError::IllegalValue;
            error->offset = static_cast<int>(std::min<std::size_t>(at, static_cast<std::size_t>(text.size())));
        }
        return QJsonDocument();
    }
}

} // namespace Corvanta::Common
