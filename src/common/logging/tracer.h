#pragma once
// A numbered marker that ties the debug lines of one HTTP request (or one job
// status line) to the statement that issued it.

#include <string>

namespace Corvanta::Common::Monitoring {

class Tracer {
public:
    Tracer(std::string file, int line, const std::string& location, std::string tag);

    const std::string& file() const { return file_; }
    int line() const { return line_; }
    const std::string& tag() const { return tag_; }
    unsigned long long number() const { return number_; }
    // "[tag:file.cpp:12:7]" or "[file.cpp:12:7]" without a tag.
    const std::string& marker() const { return marker_; }
    const std::wstring& wideMarker() const { return wideMarker_; }

private:
    std::string file_;
    int line_;
    std::string tag_;
    unsigned long long number_;
    std::string marker_;
    std::wstring wideMarker_;
};

} // namespace Corvanta::Common::Monitoring

Corvanta::Common::Monitoring::Tracer makeTracer(const std::string& file, int line, const std::string& tag);
#define VR_TRACER(tag) ::makeTracer(__FILE__, __LINE__, (tag))
