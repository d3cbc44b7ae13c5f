#include "qt-svclib/workers/ipc/tray_package.h"

#include <QDir>
#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Corvanta::TrayLink {
namespace {

const char* const kAllowed[] = {"vrbar", "vrbar.app.manifest"};
constexpr std::uint64_t kMaxMember = 512ull * 1024 * 1024;

std::uint64_t octal(const char* field, std::size_t len)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len && field[i]; ++i) {
        if (field[i] == ' ')
            continue;
        if (field[i] < '0' || field[i] > '7')
            break;
        v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    return v;
}

bool readFully(gzFile in, char* buf, std::size_t n)
{
    while (n > 0) {
        const int take = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        const int got = gzread(in, buf, static_cast<unsigned>(take));
        if (got <= 0)
            return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

struct GzCloser {
    gzFile f;
    ~GzCloser()
    {
        if (f)
            gzclose(f);
    }
};

bool extractInto(const QString& archive, const QString& folder, QString& error, std::vector<std::string>& written)
{
    const QByteArray path = QFile::encodeName(archive);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = QStringLiteral("cannot open the package");
        return false;
    }
    GzCloser in{gzdopen(fd, "rb")};
    if (!in.f) {
        ::close(fd);
        error = QStringLiteral("cannot read the package");
        return false;
    }
    const std::string dir = QFile::encodeName(folder).toStdString();
    char header[512];
    for (;;) {
        if (!readFully(in.f, header, sizeof(header))) {
            error = QStringLiteral("truncated or corrupt package");
            return false;
        }
        if (std::all_of(header, header + 512, [](char c) { return c == 0; }))
            return !written.empty() || (error = QStringLiteral("empty package"), false);
        std::string name(header, strnlen(header, 100));
        const std::string prefix(header + 345, strnlen(header + 345, 155));
        if (!prefix.empty())
            name = prefix + "/" + name;
        while (name.rfind("./", 0) == 0)
            name.erase(0, 2);
        const char type = header[156];
        const std::uint64_t size = octal(header + 124, 12);
        // The folder entry "./" some tar programs write carries nothing.
        if (name.empty() && type == '5')
            continue;
        const bool allowed = std::any_of(std::begin(kAllowed), std::end(kAllowed),
                                         [&](const char* a) { return name == a; });
        if (!allowed) {
            error = QStringLiteral("unexpected member \"%1\"").arg(QString::fromStdString(name));
            return false;
        }
        if (type != '0' && type != '\0') {
            error = QStringLiteral("member \"%1\" is not a regular file").arg(QString::fromStdString(name));
            return false;
        }
        if (size > kMaxMember || std::find(written.begin(), written.end(), name) != written.end()) {
            error = QStringLiteral("member \"%1\" refused").arg(QString::fromStdString(name));
            return false;
        }
        const std::string out = dir + "/" + name;
        const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (ofd < 0) {
            error = QStringLiteral("cannot create %1").arg(QString::fromStdString(out));
            return false;
        }
        written.push_back(name);
        std::uint64_t left = size;
        std::vector<char> buf(65536);
        bool ok = true;
        while (left > 0 && ok) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            ok = readFully(in.f, buf.data(), take) && ::write(ofd, buf.data(), take) == static_cast<ssize_t>(take);
            left -= take;
        }
        // A close that fails may mean bytes that never reached the disk.
        ok = ::close(ofd) == 0 && ok;
        const std::size_t pad = static_cast<std::size_t>((512 - size % 512) % 512);
        if (!ok || (pad && !readFully(in.f, buf.data(), pad))) {
            error = QStringLiteral("cannot extract %1").arg(QString::fromStdString(name));
            return false;
        }
    }
}

} // namespace

bool extractTrayPackage(const QString& archive, const QString& folder, QString& error)
{
    std::vector<std::string> written;
    if (extractInto(archive, folder, error, written))
        return true;
    for (const std::string& n : written)
        QFile::remove(folder + QLatin1Char('/') + QString::fromStdString(n));
    return false;
}

bool installTrayPackage(const QString& archive, const QString& programFolder, QString& error)
{
    if (!QDir().mkpath(programFolder)) {
        error = QStringLiteral("cannot create %1").arg(programFolder);
        return false;
    }
    std::string tmpl = QFile::encodeName(programFolder).toStdString() + "/.vrbar-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        error = QStringLiteral("cannot create a private folder");
        return false;
    }
    const QString work = QFile::decodeName(tmpl.c_str());
    bool ok = extractTrayPackage(archive, work, error);
    if (ok) {
        for (const char* name : kAllowed) {
            const QString from = work + QLatin1Char('/') + QLatin1String(name);
            if (!QFile::exists(from))
                continue;
            ::chmod(QFile::encodeName(from).constData(), std::strcmp(name, "vrbar") == 0 ? 0755 : 0644);
            const QString to = programFolder + QLatin1Char('/') + QLatin1String(name);
            if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
                error = QStringLiteral("cannot move %1 into place: %2").arg(to, QString::fromLocal8Bit(std::strerror(errno)));
                ok = false;
                break;
            }
        }
    }
    QDir(work).removeRecursively();
    return ok;
}

} // namespace Corvanta::TrayLink
