#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace Corvanta::Test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvanta-test-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempDir::write(const std::string& relative, const std::string& content, int mode) const
{
    const std::string full = file(relative);
    makeDirs(boost::filesystem::path(full).parent_path().string());
    writeFile(full, content);
    ::chmod(full.c_str(), static_cast<mode_t>(mode));
    return full;
}

std::string TempDir::read(const std::string& relative) const { return readFile(file(relative)); }

std::uintmax_t sizeOfListed(const std::filesystem::directory_entry& entry)
{
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec)
        return 0;
    const std::uintmax_t size = entry.file_size(ec);
    return ec ? 0 : size;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void makeDirs(const std::string& path)
{
    boost::system::error_code ec;
    boost::filesystem::create_directories(path, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name)
{
    const char* old = std::getenv(name.c_str());
    had_ = old != nullptr;
    if (old)
        old_ = old;
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

} // namespace Corvanta::Test

namespace Corvanta::Test {

void linkSystemTools(const std::string& directory, std::initializer_list<const char*> tools)
{
    makeDirs(directory);
    for (const char* tool : tools) {
        for (const char* base : {"/usr/bin/", "/bin/"}) {
            const std::string p = std::string(base) + tool;
            if (::access(p.c_str(), X_OK) == 0) {
                ::symlink(p.c_str(), (directory + "/" + tool).c_str());
                break;
            }
        }
    }
}

} // namespace Corvanta::Test
