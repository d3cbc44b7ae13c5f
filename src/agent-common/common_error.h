#pragma once
// The exception a remote-call handler throws to answer its caller with a
// coded failure: the call then gets the result "ERROR" with the keyword
// arguments "error" (the code) and "errorMessage" (the message).

#include <stdexcept>
#include <string>

namespace Corvanta::Common {

class Error : public std::runtime_error {
public:
    Error(std::string code, std::string message)
        : std::runtime_error(message), code_(std::move(code)), message_(std::move(message))
    {
    }
    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string code_;
    std::string message_;
};

} // namespace Corvanta::Common
