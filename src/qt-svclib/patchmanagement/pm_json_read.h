#pragma once
// Small readers shared by the patch configuration records. They follow one
// rule: a key is read only when present, a value of the wrong JSON type
// raises the JSON library's type error, and nothing read before is undone.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace Corvanta::Common::PatchManagement::JsonRead {

// The member, or nullptr when the value is not an object or lacks the key.
inline const nlohmann::json* member(const nlohmann::json& value, const char* key)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member when present and not null.
inline const nlohmann::json* present(const nlohmann::json& value, const char* key)
{
    const nlohmann::json* found = member(value, key);
    return found && !found->is_null() ? found : nullptr;
}

// The text under key when present and not null; nothing is changed otherwise.
inline void text(const nlohmann::json& value, const char* key, std::string& field)
{
    if (const nlohmann::json* found = present(value, key))
        field = found->get<std::string>();
}

// The error a keyed access on a value that is no object raises.
[[noreturn]] inline void throwKeyedAccess(const nlohmann::json& value)
{
    throw nlohmann::json::type_error::create(
        305, std::string("cannot use operator[] with a string argument with ") + value.type_name(), &value);
}

[[noreturn]] inline void throwNotNumber(const nlohmann::json& value)
{
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
}

// A number (a float truncated toward zero) or a boolean (0 or 1).
template <typename T>
T number(const nlohmann::json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned())
        return static_cast<T>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return static_cast<T>(value.get<std::int64_t>());
    if (value.is_number_float())
        return static_cast<T>(value.get<double>());
    throwNotNumber(value);
}

} // namespace Corvanta::Common::PatchManagement::JsonRead
