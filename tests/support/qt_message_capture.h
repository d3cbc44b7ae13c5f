#pragma once
// Records the messages written through Qt's message channel (qDebug, qInfo,
// qWarning, ...) from any thread while it lives, instead of printing them.
//
//   Corvanta::Test::QtMessageCapture qt;
//   ... code under test ...
//   EXPECT_TRUE(qt.contains("All workers NOT Ready"));

#include <QtGlobal>

#include <string>
#include <vector>

namespace Corvanta::Test {

class QtMessageCapture {
public:
    struct Message {
        QtMsgType type;
        std::string text;
    };

    QtMessageCapture();
    ~QtMessageCapture();
    QtMessageCapture(const QtMessageCapture&) = delete;
    QtMessageCapture& operator=(const QtMessageCapture&) = delete;

    std::vector<Message> messages() const;
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    // Messages that contain needle.
    int count(const std::string& needle) const;
    // Index of the first message containing needle, -1 when none.
    int indexOf(const std::string& needle) const;
    void clear();
    // Everything recorded, one message a line (for failure output).
    std::string text() const;

private:
    QtMessageHandler previous_;
};

} // namespace Corvanta::Test
