#pragma once
// Message keys of activities and jobs, by message-code number. The key becomes
// the "code" of the message a job or activity carries.

#include <cstdint>
#include <string>

namespace Corvanta::AgentLib::Core {

// Rows 0 to 47, in number order; constant-initialised.
inline constexpr const char* ActivityMessageCodes[] = {
    "agent_act_pm_unknown",                                      // 0
    "agent_act_mm_blocking",                                     // 1
    "agent_act_3pp_applying_started3",                           // 2
    "agent_act_3pp_applying_started_automation",                 // 3
    "agent_act_3pp_applying_in_progress",                        // 4
    "agent_act_3pp_applying_wait_user",                          // 5
    "agent_act_3pp_applying_user_timeout",                       // 6
    "agent_act_3pp_applying_user_last_timeout",                  // 7
    "agent_act_3pp_applying_completed",                          // 8
    "agent_act_3pp_apply_interrupted2",                          // 9
    "agent_act_3pp_repeating_apply_canceled",                    // 10
    "agent_act_pm_scan_started",                                 // 11
    "agent_act_pm_scan_started_automation",                      // 12
    "agent_act_pm_scan_staggered",                               // 13
    "agent_act_pm_scan_staggered_missed",                        // 14
    "agent_act_pm_scan_in_process",                              // 15
    "agent_act_pm_scan_canceled",                                // 16
    "agent_act_pm_scan_complete",                                // 17
    "agent_act_pm_reboot_post_scan",                             // 18
    "agent_act_pm_scan_interrupted",                             // 19
    "agent_act_pm_scan_failed_err",                              // 20
    "agent_act_pm_update_started",                               // 21
    "agent_act_pm_update_started_automation",                    // 22
    "agent_act_pm_update_staggered",                             // 23
    "agent_act_pm_update_staggered_missed",                      // 24
    "agent_act_pm_update_in_process",                            // 25
    "agent_act_pm_update_complete",                              // 26
    "agent_act_pm_update_complete_reboot",                       // 27
    "agent_act_pm_update_failed",                                // 28
    "agent_act_pm_update_failed_err",                            // 29
    "agent_act_pm_unable_create_job",                            // 30
    "agent_act_pm_need_reboot",                                  // 31
    "agent_act_pm_reboot_sched_policy",                          // 32
    "agent_act_pm_req_reboot_not_sched",                         // 33
    "agent_act_pm_usr_did_not_respond_1",                        // 34
    "agent_act_pm_update_pre_script_failed",                     // 35
    "agent_cond_actions",                                        // 36
    "agent_act_pm_already_completed",                            // 37
    "agent_act_pm_usr_confirmed_reboot_no_prompt_1",             // 38
    "agent_act_pm_usr_confirmed_reboot",                         // 39
    "agent_act_3pp_updatescan_some",                             // 40
    "agent_act_3pp_updatescan_none",                             // 41
    "agent_act_pm_usr_postponed_reboot",                         // 42
    "agent_act_pm_usr_postponed_reboot_no_prompt",               // 43
    "agent_act_pm_invalid_credentials_during_updade",            // 44
    "agent_act_pm_credentials_retrieval_failure_during_update",  // 45
    "agent_patch_script_failure",                                // 46
    "agent_invalid_json_failure",                                // 47
};

// The key of a message code. A number without a row raises the distress
// "ERROR_MSG_CODE_NOT_FOUND" and yields row 0, "agent_act_pm_unknown": the
// lookup always returns a key.
std::string activityMessageKey(std::int32_t code);

} // namespace Corvanta::AgentLib::Core
