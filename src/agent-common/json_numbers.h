#pragma once
// Integers from nlohmann-json values without undefined behaviour.
//
// get<T>() of an integer type converts a floating-point number with a plain
// cast, which is undefined for a number outside T's range (1e20 as a 32-bit
// value): a document from outside decides which numbers arrive. jsonInteger
// reads like get<T>() (a float loses its fraction, integers convert as
// before) but refuses a float outside T's range with the library's type
// error 302, which every reader of such documents already handles.

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <type_traits>

namespace Corvanta::Common {

template <typename T>
T jsonInteger(const nlohmann::json& value)
{
    static_assert(std::is_integral_v<T>, "an integer type");
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^(bits-1) or 2^bits, exact as a double. The fraction is dropped
        // toward zero, so (-1, 0) gives 0 for an unsigned type.
        const double half = -static_cast<double>(std::numeric_limits<std::make_signed_t<T>>::min());
        const bool inside = std::is_signed_v<T> ? (number >= -half && number < half)
                                                : (number > -1.0 && number < 2.0 * half);
        if (!inside)
            throw nlohmann::json::type_error::create(
                302, "number " + value.dump() + " out of the range of a " + std::to_string(sizeof(T) * 8) + "-bit integer",
                &value);
        return static_cast<T>(number);
    }
    return value.get<T>();
}

} // namespace Corvanta::Common
