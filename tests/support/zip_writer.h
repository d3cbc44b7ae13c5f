#pragma once
// A .zip archive written with libzip, as the server publishes components and
// packages: regular files, folders (a name ending in '/') and symbolic links
// (the content is the target). Header-only: the test binary that uses it
// links libzip through the layer libraries.

#include <zip.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Corvanta::Test {

struct ZipMember {
    std::string name;
    std::string content;
    bool link = false;
};

// Writes `members` to `path` (replacing it); "" on success, else what failed.
inline std::string writeZip(const std::string& path, const std::vector<ZipMember>& members)
{
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        return "zip_open " + path + " failed: " + std::to_string(err);
    for (const ZipMember& m : members) {
        if (!m.name.empty() && m.name.back() == '/') {
            if (zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                zip_discard(za);
                return "zip_dir_add " + m.name + " failed";
            }
            continue;
        }
        // libzip takes the copy over, but frees it only when it holds bytes:
        // an empty member gets no copy.
        char* copy = nullptr;
        if (!m.content.empty()) {
            copy = static_cast<char*>(std::malloc(m.content.size()));
            std::memcpy(copy, m.content.data(), m.content.size());
        }
        zip_source_t* source = zip_source_buffer(za, copy, m.content.size(), copy != nullptr);
        const zip_int64_t index =
            source ? zip_file_add(za, m.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            if (source)
                zip_source_free(source);
            else
                std::free(copy);
            zip_discard(za);
            return "zip_file_add " + m.name + " failed";
        }
        if (m.link)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    if (zip_close(za) != 0) {
        const std::string why = zip_strerror(za);
        zip_discard(za);
        return "zip_close " + path + " failed: " + why;
    }
    return {};
}

} // namespace Corvanta::Test
