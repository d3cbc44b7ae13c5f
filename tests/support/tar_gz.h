#pragma once
// A .tar.gz package built in memory, as the server publishes program updates:
// regular files, and the folders and links a hostile package may carry.
// Header-only: the test binary that uses it links zlib through the layer
// libraries.

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Test {

struct TarMember {
    TarMember(std::string name, std::string content, char type = '0', std::string link = {},
              std::string sizeField = {})
        : name(std::move(name)), content(std::move(content)), type(type), link(std::move(link)),
          sizeField(std::move(sizeField))
    {
    }
    std::string name;
    std::string content;
    char type;        // '0' regular file (mode 0755), '1' hard link, '2' symbolic link, '5' folder,
                      // 'L' a GNU long name for the next member (its content)
    std::string link; // a link's target
    // The header's size field as written (octal digits) where it must lie
    // about the content; empty: the content's size.
    std::string sizeField;
};

inline std::string tarGz(const std::vector<TarMember>& members)
{
    std::string tar;
    for (const TarMember& m : members) {
        const std::size_t size = m.type == '0' || m.type == 'L' ? m.content.size() : 0;
        char h[512] = {};
        std::strncpy(h, m.name.c_str(), 99);
        std::snprintf(h + 100, 8, "%07o", 0755);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(size));
        if (!m.sizeField.empty())
            std::strncpy(h + 124, m.sizeField.c_str(), 11);
        std::snprintf(h + 136, 12, "%011o", 1700000000u);
        h[156] = m.type;
        std::strncpy(h + 157, m.link.c_str(), 99);
        std::memcpy(h + 257, "ustar\0" "00", 8);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h)
            sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        tar.append(h, 512);
        if (size) {
            tar += m.content;
            tar.append((512 - size % 512) % 512, '\0');
        }
    }
    tar.append(1024, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(tar.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(tar.data());
    z.avail_in = static_cast<uInt>(tar.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace Corvanta::Test
