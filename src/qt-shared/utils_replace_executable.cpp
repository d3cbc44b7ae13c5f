// Replacing a program file from a downloaded .tar.gz package.

#include "qt-shared/utils.h"

#include "agent-common/commonutils_system.h"
#include "logging/vr_log.h"

#include <QFileInfo>
#include <QtDebug>

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Streams the gzip-compressed bytes through inflate, handing out the raw
// tar stream in pieces.
class GzipStream {
public:
    explicit GzipStream(const QByteArray& data)
    {
        std::memset(&z_, 0, sizeof(z_));
        ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
        z_.avail_in = static_cast<uInt>(data.size());
    }
    ~GzipStream() { inflateEnd(&z_); }

    // Fills exactly n bytes; false at a premature end or a corrupt stream.
    bool read(char* out, std::size_t n)
    {
        while (n > 0) {
            if (pos_ == buf_.size()) {
                if (!refill())
                    return false;
            }
            const std::size_t take = std::min(n, buf_.size() - pos_);
            std::memcpy(out, buf_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return true;
    }
    bool skip(std::size_t n)
    {
        char scratch[4096];
        while (n > 0) {
            const std::size_t take = std::min(n, sizeof(scratch));
            if (!read(scratch, take))
                return false;
            n -= take;
        }
        return true;
    }

private:
    bool refill()
    {
        if (!ok_ || ended_)
            return false;
        buf_.resize(65536);
        z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_out = static_cast<uInt>(buf_.size());
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            ended_ = true;
        else if (rc != Z_OK) {
            ok_ = false;
            return false;
        }
        buf_.resize(buf_.size() - z_.avail_out);
        pos_ = 0;
        return !buf_.empty() || (!ended_ && refill());
    }

    z_stream z_;
    bool ok_ = false;
    bool ended_ = false;
    std::string buf_;
    std::size_t pos_ = 0;
};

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

// Longest GNU long name taken (PATH_MAX).
constexpr std::uint64_t kMaxLongNameBytes = 4096;

struct Member {
    std::string path;
    char type;
    std::uint64_t size;
};

// A member path is taken only when it names a file at the top of the
// archive: no absolute path, no "..".
std::string topLevelName(const std::string& path)
{
    std::string p = path;
    while (p.rfind("./", 0) == 0)
        p.erase(0, 2);
    if (p.empty() || p.front() == '/' || p.find('/') != std::string::npos || p == "..")
        return {};
    return p;
}

// Extracts the wanted regular members into dir; returns which were written.
// A wanted name that arrives as anything but a regular file is an error.
bool extractMembers(const QByteArray& package, const std::string& dir, const std::vector<std::string>& wanted,
                    std::vector<std::string>& written, std::string& error)
{
    GzipStream in(package);
    char header[512];
    std::string longName;
    for (;;) {
        if (!in.read(header, sizeof(header))) {
            error = "truncated or corrupt archive";
            return false;
        }
        if (std::all_of(header, header + 512, [](char c) { return c == 0; }))
            return true; // end of archive
        Member m;
        const std::string name(header, strnlen(header, 100));
        const std::string prefix(header + 345, strnlen(header + 345, 155));
        m.path = longName.empty() ? (prefix.empty() ? name : prefix + "/" + name) : longName;
        longName.clear();
        m.type = header[156];
        m.size = octal(header + 124, 12);
        const std::size_t padded = static_cast<std::size_t>((m.size + 511) / 512 * 512);
        if (m.type == 'L') { // GNU long name for the next member
            // The name's size comes from the archive: no longer than a path
            // may be, so that a forged size cannot make the reader allocate
            // gigabytes.
            if (m.size > kMaxLongNameBytes) {
                error = "member name longer than " + std::to_string(kMaxLongNameBytes) + " bytes";
                return false;
            }
            std::string buf(padded, '\0');
            if (!in.read(&buf[0], padded)) {
                error = "truncated archive";
                return false;
            }
            longName.assign(buf.c_str());
            continue;
        }
        const std::string top = topLevelName(m.path);
        const bool isWanted = !top.empty() && std::find(wanted.begin(), wanted.end(), top) != wanted.end();
        if (!isWanted) {
            if (!in.skip(padded)) {
                error = "truncated archive";
                return false;
            }
            continue;
        }
        if (m.type != '0' && m.type != '\0') {
            error = "member " + top + " is not a regular file";
            return false;
        }
        const std::string out = dir + "/" + top;
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) {
            error = "cannot create " + out + ": " + std::strerror(errno);
            return false;
        }
        std::uint64_t left = m.size;
        char buf[65536];
        bool ok = true;
        while (left > 0 && ok) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof(buf)));
            ok = in.read(buf, take) && ::write(fd, buf, take) == static_cast<ssize_t>(take);
            left -= take;
        }
        // A close that fails may mean bytes that never reached the disk.
        ok = ::close(fd) == 0 && ok;
        if (!ok || !in.skip(padded - static_cast<std::size_t>(m.size))) {
            error = "cannot extract " + top;
            return false;
        }
        written.push_back(top);
    }
}

class WorkDir {
public:
    explicit WorkDir(const std::string& parent)
    {
        std::string tmpl = parent + "/.replace-XXXXXX";
        if (::mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~WorkDir()
    {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool selinuxEnabled()
{
    bool failed = false;
    const QByteArray out = Utils::runCommand(QStringLiteral("sestatus"), {}, 60000, nullptr, true, &failed);
    if (failed)
        return false;
    for (const QByteArray& raw : out.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("SELinux status"))
            return line.endsWith("enabled");
    }
    return false;
}

} // namespace

bool Utils::replaceExecutable(const QString& targetPath, const QByteArray& package, const QString& expectedSha256)
{
    qInfo().noquote() << QStringLiteral("Start replace executable '%1' with buffer size %2").arg(targetPath).arg(package.size());
    if (package.isEmpty()) {
        qWarning() << "Buffer is empty";
        return false;
    }
    // The digest is checked before a single byte is unpacked.
    if (expectedSha256.isEmpty()) {
        qWarning() << "MISSING SHA-256! Please check component entry to make sure SHA-256 is defined!";
        return false;
    }
    const std::string raw = CommonUtils::sha256(std::string(package.constData(), static_cast<std::size_t>(package.size())));
    const QString actual = QString::fromLatin1(QByteArray(raw.data(), static_cast<int>(raw.size())).toHex());
    qInfo().noquote() << "Comparing SHA-256 Expected: " << expectedSha256 << " Downloaded: " << actual;
    if (actual != expectedSha256) {
        qWarning().noquote() << "SHA-256 Mismatch! Expected: " << expectedSha256 << " Downloaded: " << actual;
        return false;
    }

    const QFileInfo target(targetPath);
    const std::string targetAbs = target.absoluteFilePath().toStdString();
    const std::string targetDir = target.absolutePath().toStdString();
    const std::string name = target.fileName().toStdString();
    // Unpacked beside the target: the final rename stays on one file system.
    WorkDir work(targetDir);
    if (work.path().empty()) {
        qWarning() << "Failed to create temporary directory";
        return false;
    }
    std::vector<std::string> written;
    std::string error;
    if (!extractMembers(package, work.path(), {name, name + ".manifest"}, written, error)) {
        qWarning().noquote() << "Can not untar package:" << QString::fromStdString(error);
        return false;
    }
    const std::string newFile = work.path() + "/" + name;
    if (std::find(written.begin(), written.end(), name) == written.end()) {
        qWarning().noquote() << "No such new executable file in downloaded archive, skip updating" << target.fileName();
        return false;
    }

    struct stat st;
    const mode_t mode = ::lstat(targetAbs.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    const bool hadTarget = ::lstat(targetAbs.c_str(), &st) == 0;
    const std::string backup = targetAbs + ".old";
    ::unlink(backup.c_str());
    if (hadTarget && ::rename(targetAbs.c_str(), backup.c_str()) != 0) {
        qWarning().noquote() << "Can not rename app file to " << QString::fromStdString(backup);
        return false;
    }
    if (::rename(newFile.c_str(), targetAbs.c_str()) != 0) {
        qWarning().noquote() << QStringLiteral("Can not rename temp file from %1 to %2")
                                    .arg(QString::fromStdString(newFile), QString::fromStdString(targetAbs));
        if (hadTarget && ::rename(backup.c_str(), targetAbs.c_str()) != 0)
            qWarning().noquote() << QStringLiteral("Can not rename old app file from %1 to %2")
                                        .arg(QString::fromStdString(backup), QString::fromStdString(targetAbs));
        return false;
    }
    const std::string newManifest = work.path() + "/" + name + ".manifest";
    if (std::find(written.begin(), written.end(), name + ".manifest") != written.end()) {
        const std::string manifest = targetAbs + ".manifest";
        ::unlink(manifest.c_str());
        ::rename(newManifest.c_str(), manifest.c_str());
    }
    ::unlink(backup.c_str());

    if (::chmod(targetAbs.c_str(), mode) != 0) {
        qWarning().noquote() << "Can not set permissions to file " << target.absoluteFilePath();
        return false;
    }
    qInfo().noquote() << "Set permissions to file " << target.absoluteFilePath();

    // A new file does not inherit the label the policy expects for the
    // program: relabel it. Nothing is generated from audit denials.
    if (selinuxEnabled()) {
        qInfo().noquote() << "Process SELinux for " << target.absoluteFilePath();
        bool failed = false;
        const QByteArray out = Utils::runCommand(QStringLiteral("restorecon"), {QStringLiteral("-v"), target.absoluteFilePath()},
                                                 60000, nullptr, true, &failed);
        qInfo().noquote() << "restorecon" << (failed ? "failed:" : "done:") << QString::fromUtf8(out).trimmed();
    } else {
        qInfo().noquote() << "Skip SELinux for " << target.absoluteFilePath();
    }
    return true;
}
