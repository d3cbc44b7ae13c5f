#pragma once
// How the patch policy treats one patch. A new option is "MANUAL"; the tests
// compare exactly (case-sensitive).

#include <string>

namespace Corvanta::Common::PatchManagement {

class PatchApprovalOption {
public:
    static constexpr char Manual[] = "MANUAL";
    static constexpr char Approved[] = "APPROVED";
    static constexpr char Reject[] = "REJECT";
    static constexpr char Ignore[] = "IGNORE";

    PatchApprovalOption() = default;
    static PatchApprovalOption makeDefault() { return PatchApprovalOption(); }

    bool isManual() const { return value_ == Manual; }
    bool isApproved() const { return value_ == Approved; }
    bool isReject() const { return value_ == Reject; }
    bool isIgnore() const { return value_ == Ignore; }

    void setManual() { value_ = Manual; }
    void setApproved() { value_ = Approved; }
    void setReject() { value_ = Reject; }
    void setIgnore() { value_ = Ignore; }

    const std::string& value() const { return value_; }

    // The same vocabulary on plain texts, for the worker that settles a
    // patch's approval in a text: exact tests, copies and the reset.
    static bool isManual(const std::string& text) { return text == Manual; }
    static bool isApproved(const std::string& text) { return text == Approved; }
    static bool isReject(const std::string& text) { return text == Reject; }
    static bool isIgnore(const std::string& text) { return text == Ignore; }
    static std::string manualText() { return Manual; }
    static std::string approvedText() { return Approved; }
    static std::string rejectText() { return Reject; }
    static std::string ignoreText() { return Ignore; }
    static void reset(std::string& text) { text = Manual; }

private:
    std::string value_ = Manual;
};

} // namespace Corvanta::Common::PatchManagement
