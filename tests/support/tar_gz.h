#pragma once
// A .tar.gz package built in memory, as the server publishes program updates:
// regular files, and the folders and links a hostile package may carry.
// Header-only: the test binary that uses it links zlib through the layer
// libraries.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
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

// The 512-byte header of a member whose content is `size` bytes.
inline std::string tarHeader(const TarMember& m, std::uint64_t size)
{
    char h[512] = {};
    std::strncpy(h, m.name.c_str(), 99);
    std::snprintf(h + 100, 8, "%07o", 0755);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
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
    return std::string(h, 512);
}

// A .tar.gz written to `path` as it is made, its deflate blocks stored
// (never compressed), so that it is about as long on the wire as the tar:
// the regular-file `members`, then a member `zerosName` of `zeros` zero
// bytes (a package of some hundred MB without holding it). False when the
// file cannot be written.
inline bool storedTarGzWithZeros(const std::string& path, const std::vector<TarMember>& members,
                                 const std::string& zerosName, std::uint64_t zeros)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    z_stream z{};
    deflateInit2(&z, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    bool ok = true;
    std::string out(1 << 20, '\0');
    const auto put = [&](const char* data, std::size_t size, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            const std::size_t made = out.size() - z.avail_out;
            ok = ok && std::fwrite(out.data(), 1, made, file) == made;
        } while (z.avail_out == 0 || z.avail_in > 0);
    };
    const auto padded = [&](std::uint64_t size) {
        static const char nothing[512] = {};
        put(nothing, static_cast<std::size_t>((512 - size % 512) % 512), Z_NO_FLUSH);
    };
    for (const TarMember& m : members) {
        const std::string head = tarHeader(m, m.content.size());
        put(head.data(), head.size(), Z_NO_FLUSH);
        put(m.content.data(), m.content.size(), Z_NO_FLUSH);
        padded(m.content.size());
    }
    const std::string head = tarHeader(TarMember(zerosName, std::string()), zeros);
    put(head.data(), head.size(), Z_NO_FLUSH);
    const std::string block(1 << 20, '\0');
    for (std::uint64_t left = zeros; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        put(block.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    padded(zeros);
    const std::string end(1024, '\0');
    put(end.data(), end.size(), Z_FINISH);
    deflateEnd(&z);
    return std::fclose(file) == 0 && ok;
}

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
