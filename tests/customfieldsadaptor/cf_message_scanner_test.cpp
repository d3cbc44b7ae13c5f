// Finding the end of one message on the custom-field socket however its
// bytes are split, and refusing bytes that can never become one.

#include "customfieldsadaptor/cf_message_scanner.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using CFAdaptor::MessageScanner;
using State = MessageScanner::State;

namespace {

// Feeds `text` in chunks of `step` bytes; the state after the last chunk and
// where the message ended.
std::pair<State, int> scanInSteps(const QByteArray& text, int step)
{
    MessageScanner scanner;
    QByteArray buffer;
    State state = State::NeedMore;
    for (int i = 0; i < text.size() && state == State::NeedMore; i += step) {
        buffer.append(text.mid(i, step));
        state = scanner.scan(buffer);
    }
    return {state, state == State::Complete ? scanner.messageEnd() : -1};
}

TEST(MessageScanner, FindsTheEndOfOneObjectWhateverTheSplit)
{
    const QByteArray message = R"({"cmd":"set","fields":[{"attributeName":"a}b","value":"x\"]}\\"}],"cmdParams":[]})";
    ASSERT_TRUE(QJsonDocument::fromJson(message).isObject());
    struct Case {
        const char* what;
        QByteArray text;
        State state;
        int end;
    } cases[] = {
        {"one message", message, State::Complete, static_cast<int>(message.size())},
        {"white space before it", "  \n" + message, State::Complete, static_cast<int>(message.size()) + 3},
        {"the next message's start after it", message + "{\"cmd\"", State::Complete, static_cast<int>(message.size())},
        {"not yet closed", message.left(message.size() - 1), State::NeedMore, -1},
        {"only white space", " \r\n\t", State::NeedMore, -1},
        {"an array", "[1,2]", State::Invalid, -1},
        {"a bare word", "null", State::Invalid, -1},
        {"a mismatched close", R"({"a":[1}]})", State::Invalid, -1},
        {"a raw line break inside a string", "{\"a\":\"x\ny\"}", State::Invalid, -1},
    };
    for (const Case& c : cases) {
        for (int step : {1, 3, 7, 1000}) {
            const auto [state, end] = scanInSteps(c.text, step);
            EXPECT_EQ(state, c.state) << c.what << " in steps of " << step;
            EXPECT_EQ(end, c.end) << c.what << " in steps of " << step;
        }
    }
}

TEST(MessageScanner, NestingDeeperThanTheLimitIsRefused)
{
    const int limit = MessageScanner::kMaxDepth;
    QByteArray deep = "{\"a\":" + QByteArray(limit - 1, '[');
    MessageScanner scanner;
    EXPECT_EQ(scanner.scan(deep), State::NeedMore);
    deep.append('[');
    EXPECT_EQ(scanner.scan(deep), State::Invalid);
}

TEST(MessageScanner, MessagesBackToBackAreTakenOneAfterTheOther)
{
    const QByteArray first = R"({"cmd":"get","fields":[{"attributeName":"one"}]})";
    const QByteArray second = R"({"cmd":"get","fields":[{"attributeName":"two"}]})";
    QByteArray buffer = first + second.left(10);
    MessageScanner scanner;
    ASSERT_EQ(scanner.scan(buffer), State::Complete);
    EXPECT_EQ(QJsonDocument::fromJson(buffer.left(scanner.messageEnd())).object().value("cmd").toString(), "get");
    // Complete stays complete until the message is taken out.
    EXPECT_EQ(scanner.scan(buffer), State::Complete);
    buffer.remove(0, scanner.messageEnd());
    scanner.reset();
    EXPECT_EQ(scanner.scan(buffer), State::NeedMore);
    buffer.append(second.mid(10));
    ASSERT_EQ(scanner.scan(buffer), State::Complete);
    EXPECT_EQ(buffer.left(scanner.messageEnd()), second);
}

TEST(MessageReader, HandsOutCompleteMessagesInOrderAndHoldsOnlyWhatIsPending)
{
    const QByteArray one = R"({"cmd":"get","fields":[{"attributeName":"one"}]})";
    const QByteArray two = R"( {"cmd":"get","fields":[{"attributeName":"t}wo"}]})";
    const QByteArray all = one + two + "{\"cmd\":";
    for (int step : {1, 5, 64, 100000}) {
        CFAdaptor::MessageReader reader;
        for (int i = 0; i < all.size(); i += step)
            reader.append(all.mid(i, step));
        EXPECT_EQ(reader.pendingBytes(), all.size()) << step;
        QByteArray got;
        ASSERT_EQ(reader.next(got), CFAdaptor::MessageReader::Result::Message) << step;
        EXPECT_EQ(got, one);
        ASSERT_EQ(reader.next(got), CFAdaptor::MessageReader::Result::Message) << step;
        EXPECT_EQ(got, two);
        EXPECT_EQ(reader.next(got), CFAdaptor::MessageReader::Result::NeedMore);
        EXPECT_EQ(reader.pendingBytes(), 7) << "the begun message";
    }
    // Bytes that can never be a message: the messages before them still come out.
    CFAdaptor::MessageReader broken;
    broken.append(one + "]" + two);
    QByteArray got;
    EXPECT_EQ(broken.next(got), CFAdaptor::MessageReader::Result::Message);
    EXPECT_EQ(broken.next(got), CFAdaptor::MessageReader::Result::Invalid);
    EXPECT_EQ(broken.pendingBytes(), 0);
}

} // namespace
