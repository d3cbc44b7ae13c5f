#pragma once
// Outcomes of the secure value store. Codes repeat (three rows are 0, two are
// -404), so a row is addressed by its position.

#include <cstdint>

namespace Corvanta::Common::Security {

struct SecurityStatusRow {
    std::int32_t code;
    const char* name;
    const char* text;
};

inline constexpr SecurityStatusRow SecurityStatusRegistry[] = {
    {-404, "RESERVED", "Error code is reserved and should not be registered."},
    {-404, "UNREGISTERED", "Error code is not registered."},
    {0, "SECURITY_READ_OK", "Successful execution on read."},
    {0, "SECURE_WRITE_OK", "Successful execution on write."},
    {0, "SECURE_DELETE_OK", "Successful execution on delete."},
    {-100, "SECURE_WRITE_PARAMKEY", "Invalid Parameter: Key cannot be empty on write."},
    {-101, "SECURE_WRITE_PARAMVALUE", "Invalid Parameter: Value cannot be empty on write."},
    {-102, "SECURE_WRITE_PARAMCB", "Invalid Parameter: Callback cannot be empty on write."},
    {-103, "SECURE_WRITE_CBINVOKED", "Secure write failed, callback was invoked."},
    {-104, "SECURE_WRITE_FAILED_NOCB", "Secure write failed, no callback to invoke."},
    {-105, "SECURE_WRITE_SECONDARY_METHOD_OK", "Secondary method succeeded on write."},
    {-106, "SECURE_WRITE_SECONDARY_METHOD_FAILED", "Secondary method failed on write."},
    {-107, "SECURE_WRITE_FAILED_DEFAULTINVOKED", "Default option succeeded on write."},
    {-108, "SECURE_WRITE_FAILED_DEFAULTFAILED", "Default option failed on write."},
    {-200, "SECURE_READ_PARAMKEY", "Invalid Parameter: Key cannot be empty on read."},
    {-201, "SECURE_READ_FAILED_NOCB", "Secure read failed, no callback to invoke."},
    {-202, "SECURE_READ_SECONDARY_METHOD_OK", "Secondary method succeeded on read."},
    {-203, "SECURE_READ_SECONDARY_METHOD_FAILED", "Secondary method failed on read."},
    {-204, "SECURE_READ_FOUND_INSECURE_DATA", "Default option succeeded on read."},
    {-205, "SECURE_READ_MISSING", "Read found no data."},
    {-300, "SECURE_DELETE_PARAMKEY", "Invalid Parameter: Key cannot be empty on delete."},
    {-301, "SECURE_DELETE_NOCB", "Delete occured, no callback to invoke."},
};

inline constexpr int SecurityStatusUnregistered = 1;

// Logs "VemraSecurity::<name>[<position>:<code>]: <text>" (error severity for
// a non-zero code, info for 0) and returns the code. A position outside the
// registry (negative, or above the last row) reports the row "UNREGISTERED".
std::int32_t reportSecurityStatus(int position);

} // namespace Corvanta::Common::Security
