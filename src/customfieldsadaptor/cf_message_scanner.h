#pragma once
// Where one message ends on the custom-field socket. Messages are JSON
// objects written back to back with no delimiter, so the reader must find
// the object's closing brace itself. The scanner follows strings, escapes
// and nesting and looks at every received byte once, however the bytes are
// split into reads; the complete object is then parsed once.

#include <QByteArray>
#include <QList>

#include <vector>

namespace CFAdaptor {

class MessageScanner {
public:
    enum class State {
        NeedMore, // no complete object yet
        Complete, // the object ends here (white space before it included)
        Invalid   // these bytes can never become an object: the stream is lost
    };

    // Deeper nesting is refused (the JSON parser refuses it too).
    static constexpr int kMaxDepth = 512;

    // Continues through `buffer` from where the previous call stopped; the
    // buffer must hold the bytes of the previous calls unchanged at its front.
    State scan(const QByteArray& buffer);
    // Bytes of the message from the buffer's start once Complete.
    int messageEnd() const { return end_; }
    // Continues with the next `size` bytes of the stream; `used` gets how
    // many of them belong to the message when it completes (all of them
    // otherwise).
    State feed(const char* data, int size, int& used);
    // After the caller took the complete message out.
    void reset();

private:
    int seen_ = 0; // bytes fed so far
    int end_ = -1;
    bool started_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    bool invalid_ = false;
    std::vector<char> open_; // '{' or '['
};

// Collects the bytes of one connection as they arrive and hands out its
// complete messages in order. Each byte is scanned once, when it arrives;
// the chunks of a message are joined only once it is complete.
class MessageReader {
public:
    enum class Result { NeedMore, Message, Invalid };

    void append(const QByteArray& bytes);
    // The next complete message (its bytes, white space before it included).
    // Invalid once bytes arrived that can never become a message (after the
    // complete messages before them were handed out).
    Result next(QByteArray& message);
    // Bytes held: complete messages not yet handed out and the message begun.
    qint64 pendingBytes() const { return pending_; }

private:
    QList<QByteArray> complete_;
    QList<QByteArray> partial_; // small chunks joined
    qint64 pending_ = 0;
    MessageScanner scanner_;
    bool invalid_ = false;
};

} // namespace CFAdaptor
