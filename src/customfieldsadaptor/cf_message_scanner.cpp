#include "customfieldsadaptor/cf_message_scanner.h"

namespace CFAdaptor {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

MessageScanner::State MessageScanner::scan(const QByteArray& buffer)
{
    if (invalid_)
        return State::Invalid;
    if (end_ >= 0)
        return State::Complete;
    const char* data = buffer.constData();
    const int size = buffer.size();
    for (; pos_ < size; ++pos_) {
        const char c = data[pos_];
        if (!started_) {
            if (isSpace(c))
                continue;
            if (c != '{') {
                invalid_ = true;
                return State::Invalid;
            }
            started_ = true;
            open_.push_back('{');
            continue;
        }
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            else if (static_cast<unsigned char>(c) < 0x20) {
                invalid_ = true; // control characters must be escaped in a string
                return State::Invalid;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString_ = true;
            break;
        case '{':
        case '[':
            if (static_cast<int>(open_.size()) >= kMaxDepth) {
                invalid_ = true;
                return State::Invalid;
            }
            open_.push_back(c);
            break;
        case '}':
        case ']':
            if (open_.back() != (c == '}' ? '{' : '[')) {
                invalid_ = true;
                return State::Invalid;
            }
            open_.pop_back();
            if (open_.empty()) {
                end_ = ++pos_;
                return State::Complete;
            }
            break;
        default:
            break;
        }
    }
    return State::NeedMore;
}

void MessageScanner::reset()
{
    *this = MessageScanner();
}

} // namespace CFAdaptor
