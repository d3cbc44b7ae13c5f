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

private:
    std::string value_ = Manual;
};

} // namespace Corvanta::Common::PatchManagement
