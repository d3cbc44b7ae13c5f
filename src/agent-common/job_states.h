#pragma once
// Vocabularies of jobs: the status and result texts of the job record, the
// state names of managed jobs, the run-as choices of scripts and the
// characters a script's command line must not hold.
//
// All tables are constant-initialised (no start-up code), so they hold their
// rows even when another unit's start-up code reads them first.

#include "agent-common/job_vocabulary.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Corvanta::Common {

struct JobCodeRow {
    const char* text;
    int code;
};

// Status texts of the job record and their numbers. Readers use the texts.
inline constexpr JobCodeRow JobStatusCodes[] = {
    {"COMPLETED", 0}, {"START_REQUESTED", 1}, {"STARTED", 2}, {"IN_PROCESS", 3},
    {"CANCELLED", 4}, {"CANCEL_REQUESTED", 5}, {"TRIGGERED", 6}, {"RESET", 7},
    {"WAITING_FOR_USER_RESPONSE", 8},
};

// Result texts of the job record, taken from the shared result constants.
inline constexpr JobCodeRow JobResultCodes[] = {{JobResultSuccess, 0}, {JobResultFailure, 1}};

// Exact, case-sensitive membership tests.
bool isKnownJobStatus(std::string_view text);
bool isKnownJobResult(std::string_view text);

// Managed-job states by number (the state classes' type numbers; they differ
// from the status numbers above).
inline constexpr const char* JobStateNames[] = {
    "START_REQUESTED", "STARTED", "IN_PROCESS", "CANCEL_REQUESTED", "CANCELLED",
    "COMPLETED",       "TRIGGERED", "RESET",    "INVALID",
};
inline constexpr int JobStateInvalid = 8;

// Name of a state number; "Invalid JostateEnum value passed in" outside 0..8.
std::string jobStateName(std::int32_t state);
// Number of the first state (in number order) named exactly so; 8 (INVALID)
// when none is.
std::int32_t jobStateFromName(std::string_view name);

// Run-as values of actions; any other non-empty value names a credential.
inline constexpr char RunAsSystem[] = "system";
inline constexpr char RunAsLoggedOnUser[] = "loggedonuser";

// Characters a script parameter text must not hold: & | ; $ > < ` !
inline constexpr wchar_t UnsafeCommandCharacters[] = L"&|;$><`!";

// True when the text holds none of UnsafeCommandCharacters.
bool hasNoUnsafeCharacters(const std::wstring& text);
bool hasNoUnsafeCharacters(const std::string& utf8Text);

} // namespace Corvanta::Common
