#include "customfieldsadaptor/cf_message_scanner.h"

namespace CFAdaptor {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Chunks below this size are joined with what follows them.
constexpr int kJoinBelow = 64 * 1024;

} // namespace

MessageScanner::State MessageScanner::scan(const QByteArray& buffer)
{
    if (invalid_)
        return State::Invalid;
    if (end_ >= 0)
        return State::Complete;
    int used = 0;
    return feed(buffer.constData() + seen_, buffer.size() - seen_, used);
}

MessageScanner::State MessageScanner::feed(const char* data, int size, int& used)
{
    used = 0;
    if (invalid_)
        return State::Invalid;
    if (end_ >= 0)
        return State::Complete;
    for (; used < size; ++used) {
        const char c = data[used];
        if (!started_) {
            if (isSpace(c))
                continue;
            if (c != '{') {
                invalid_ = true;
                break;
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
                break;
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
                break;
            }
            open_.push_back(c);
            break;
        case '}':
        case ']':
            if (open_.back() != (c == '}' ? '{' : '[')) {
                invalid_ = true;
                break;
            }
            open_.pop_back();
            if (open_.empty()) {
                ++used;
                seen_ += used;
                end_ = seen_;
                return State::Complete;
            }
            break;
        default:
            break;
        }
        if (invalid_)
            break;
    }
    seen_ += used;
    return invalid_ ? State::Invalid : State::NeedMore;
}

void MessageScanner::reset()
{
    *this = MessageScanner();
}

void MessageReader::append(const QByteArray& bytes)
{
    int offset = 0;
    while (offset < bytes.size() && !invalid_) {
        int used = 0;
        const MessageScanner::State state =
            scanner_.feed(bytes.constData() + offset, bytes.size() - offset, used);
        if (state == MessageScanner::State::Invalid) {
            invalid_ = true;
            break;
        }
        const QByteArray chunk = used == bytes.size() ? bytes : bytes.mid(offset, used);
        if (!partial_.isEmpty() && partial_.last().size() < kJoinBelow)
            partial_.last().append(chunk);
        else
            partial_.append(chunk);
        pending_ += used;
        offset += used;
        if (state == MessageScanner::State::Complete) {
            QByteArray message;
            if (partial_.size() == 1) {
                message = partial_.takeFirst();
            } else {
                qint64 size = 0;
                for (const QByteArray& p : qAsConst(partial_))
                    size += p.size();
                message.reserve(static_cast<int>(size));
                for (const QByteArray& p : qAsConst(partial_))
                    message.append(p);
                partial_.clear();
            }
            complete_.append(message);
            scanner_.reset();
        }
    }
}

MessageReader::Result MessageReader::next(QByteArray& message)
{
    if (!complete_.isEmpty()) {
        message = complete_.takeFirst();
        pending_ -= message.size();
        return Result::Message;
    }
    return invalid_ ? Result::Invalid : Result::NeedMore;
}

} // namespace CFAdaptor
