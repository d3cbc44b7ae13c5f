#pragma once
// A private temporary directory removed with everything in it at scope end.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace Corvanta::Test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string file(const std::string& relative) const;
    // Writes a file (creating parent folders); returns its full path.
    std::string write(const std::string& relative, const std::string& content, int mode = 0644) const;
    std::string read(const std::string& relative) const;

private:
    std::string path_;
};

// Reads a whole file; empty when missing.
std::string readFile(const std::string& path);
// The size of a regular file met in a folder's listing; 0 when it is none or
// is gone since (std::filesystem answers an error with the largest size there
// is, so a file the agent removed between the listing and the look would
// count as huge).
std::uintmax_t sizeOfListed(const std::filesystem::directory_entry& entry);
void writeFile(const std::string& path, const std::string& content);
void makeDirs(const std::string& path);

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

} // namespace Corvanta::Test

namespace Corvanta::Test {

// Links the named system programs into `directory` (created when missing),
// so a script under test can run with a PATH that holds only those tools and
// the test's own stand-ins: the machine's real crontab or systemctl are then
// never reached.
void linkSystemTools(const std::string& directory, std::initializer_list<const char*> tools);

} // namespace Corvanta::Test
