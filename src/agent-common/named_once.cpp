#include "agent-common/named_once.h"

namespace Corvanta::Common {

bool NamedOnce::add(std::string_view value)
{
    const std::string text(value);
    if (named_.count(text) != 0)
        return false;
    if (named_.size() >= bound_) {
        ++unnamed_;
        return false;
    }
    named_.insert(text);
    return true;
}

} // namespace Corvanta::Common
