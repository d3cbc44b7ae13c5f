#pragma once
// Where one message ends on the custom-field socket. Messages are JSON
// objects written back to back with no delimiter, so the reader must find
// the object's closing brace itself. The scanner follows strings, escapes
// and nesting and looks at every received byte once, however the bytes are
// split into reads; the complete object is then parsed once.

#include <QByteArray>

#include <vector>

namespace CFAdaptor {

class MessageScanner {
public:
    enum class State {
        NeedMore, // no complete object yet
        Complete, // messageEnd() bytes hold one object (white space before it included)
        Invalid   // these bytes can never become an object: the stream is lost
    };

    // Deeper nesting is refused (the JSON parser refuses it too).
    static constexpr int kMaxDepth = 512;

    // Continues through `buffer` from where the previous call stopped; the
    // buffer must hold the bytes of the previous calls unchanged at its front.
    State scan(const QByteArray& buffer);
    int messageEnd() const { return end_; }
    // After the caller removed the complete message from the buffer's front.
    void reset();

private:
    int pos_ = 0;
    int end_ = -1;
    bool started_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    bool invalid_ = false;
    std::vector<char> open_; // '{' or '['
};

} // namespace CFAdaptor
