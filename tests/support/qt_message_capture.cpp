#include "support/qt_message_capture.h"

#include <QString>

#include <mutex>

namespace Corvanta::Test {
namespace {
std::mutex g_mutex;
std::vector<QtMessageCapture::Message>* g_messages = nullptr;

void record(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_messages)
        g_messages->push_back({type, text.toStdString()});
}
} // namespace

QtMessageCapture::QtMessageCapture()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        delete g_messages;
        g_messages = new std::vector<Message>();
    }
    previous_ = qInstallMessageHandler(record);
}

QtMessageCapture::~QtMessageCapture()
{
    qInstallMessageHandler(previous_);
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_messages;
    g_messages = nullptr;
}

std::vector<QtMessageCapture::Message> QtMessageCapture::messages() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_messages ? *g_messages : std::vector<Message>();
}

int QtMessageCapture::count(const std::string& needle) const
{
    int n = 0;
    for (const auto& m : messages())
        n += m.text.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

int QtMessageCapture::indexOf(const std::string& needle) const
{
    const auto all = messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].text.find(needle) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

void QtMessageCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_messages)
        g_messages->clear();
}

std::string QtMessageCapture::text() const
{
    std::string all;
    for (const auto& m : messages())
        all += m.text + "\n";
    return all;
}

} // namespace Corvanta::Test
