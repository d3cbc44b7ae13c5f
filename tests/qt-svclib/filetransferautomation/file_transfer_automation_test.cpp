// The file transfer action with a scripted downloader and data source under a
// temporary root: every failure text, the protected destinations, the file
// name rules, the digest checks, the placement and the archive expansion.

#include "qt-svclib/filetransferautomation/file_transfer_automation.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "support/log_capture.h"
#include "support/zip_writer.h"
#include "support/scoped_root.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

namespace Corvanta::Test {
namespace {

using FileTransfer::FileTransferAutomation;
using FileTransfer::FileTransferRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class ScriptedDownloads : public Common::Interfaces::IInternetAccess {
public:
    std::map<std::string, std::string> files; // effective URL -> content
    std::vector<std::string> calls;
    std::function<void()> whileDownloading; // what a local user does meanwhile
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) override
    {
        calls.push_back(url);
        auto it = files.find(url);
        if (it == files.end())
            return false;
        writeFile(directory + "/" + fileName, it->second);
        if (whileDownloading)
            whileDownloading();
        return true;
    }
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      Common::Interfaces::HttpResponse&, bool) override
    {
        return DownloadFile(url, directory, fileName);
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return -1; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return -1; }
};

class ScriptedSource : public FileTransfer::IFileTransferAutomationDataSource {
public:
    std::optional<Common::UrlFileInfo> info;
    std::string dataPath;
    std::optional<Common::UrlFileInfo> getFileInfo(const FileTransferRequest&) override { return info; }
    std::string getDataPath() override { return dataPath; }
};

std::string sha(const std::string& content)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256).toHex().toStdString();
}

using ZipEntry = Corvanta::Test::ZipMember;

std::string zipBytes(const TempDir& dir, const std::vector<ZipEntry>& entries)
{
    const std::string path = dir.file("built.zip");
    EXPECT_EQ(Corvanta::Test::writeZip(path, entries), "");
    const std::string bytes = readFile(path);
    fs::remove(path);
    return bytes;
}

const std::string Url = "https://files.example/dl/report";
const std::string Content = "quarterly numbers\n";

class FileTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        downloads = std::make_shared<ScriptedDownloads>();
        downloads->files[Url] = Content;
        source.dataPath = root.dataDir();
        source.info = Common::UrlFileInfo{Url, "", static_cast<std::int64_t>(Content.size()), 0};
        destination = work.file("dest");
    }
    FileTransferRequest request() const
    {
        FileTransferRequest r;
        r.url = Url;
        r.fileName = "report";
        r.fileExtension = "pdf";
        r.destination = destination;
        r.runAs = "system";
        return r;
    }
    bool run(const FileTransferRequest& r, std::string& message)
    {
        FileTransferAutomation transfer(downloads, nullptr);
        transfer.setDataSource(&source);
        transfer.setMoveRetry(1, 0);
        if (environment)
            transfer.setEnvironment(*environment);
        return transfer.transferFile(r, message);
    }
    std::vector<std::string> downloadFolders() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root.dataDir() + "/download", ec))
            out.push_back(e.path().string());
        return out;
    }

    ScopedRoot root;
    TempDir work;
    std::shared_ptr<ScriptedDownloads> downloads;
    ScriptedSource source;
    std::string destination;
    std::optional<QProcessEnvironment> environment;
};

TEST_F(FileTransferTest, PlacesTheFileAndReportsIt)
{
    auto r = request();
    r.sha256 = QString::fromStdString(sha(Content)).toUpper().toStdString(); // upper case matches
    std::string message;
    ASSERT_TRUE(run(r, message)) << message;
    EXPECT_EQ(readFile(destination + "/report.pdf"), Content);
    EXPECT_EQ(message, "report.pdf\n\nFile Transfer Location: " + destination +
                           "\n\nTransferred Files: (1)\nreport.pdf 18.00 B\n");
    // The download folder is private and emptied.
    struct stat st;
    ASSERT_EQ(::stat((root.dataDir() + "/download").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(downloadFolders().empty());

    // A second run finds it: nothing downloaded, the sentence in the text.
    downloads->calls.clear();
    ASSERT_TRUE(run(r, message)) << message;
    EXPECT_TRUE(downloads->calls.empty());
    EXPECT_THAT(message, HasSubstr("\n\nThe file is already present in the specified destination folder; therefore, "
                                   "transferring it once again wasn't necessary.\n\nTransferred Files: (1)"));
}

TEST_F(FileTransferTest, WithoutDigestTheFileIsReplaced)
{
    makeDirs(destination);
    writeFile(destination + "/report.pdf", "old");
    std::string message;
    ASSERT_TRUE(run(request(), message)) << message;
    EXPECT_EQ(readFile(destination + "/report.pdf"), Content);
    ASSERT_EQ(downloads->calls.size(), 1u);
    // No temporary name is left beside it.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(destination))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1);
}

TEST_F(FileTransferTest, RunAsAnyOtherAccountOnlyLogs)
{
    for (const char* runAs : {"loggedonuser", "", "c7a1-credential"}) {
        SCOPED_TRACE(runAs);
        auto r = request();
        r.runAs = runAs;
        LogCapture log;
        std::string message;
        EXPECT_TRUE(run(r, message)) << message;
        EXPECT_THAT(log.text(), HasSubstr("File Transfer Automation: Forcing running as system"));
    }
    LogCapture log;
    std::string message;
    EXPECT_TRUE(run(request(), message));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Forcing running as system")));
}

TEST_F(FileTransferTest, FailureMessages)
{
    const std::string aFile = work.write("plain-file", "x");
    struct Case {
        const char* name;
        std::function<void(FileTransferRequest&)> setup;
        std::string expected;
        bool placed = false; // the file reached the destination before the failure
    };
    const std::vector<Case> cases = {
        {"no data path", [&](FileTransferRequest&) { source.dataPath.clear(); },
         "File Transfer Automation: Download folder path not specified"},
        {"no destination", [](FileTransferRequest& r) { r.destination.clear(); },
         "File Transfer Automation: Destination folder path not specified"},
        {"no url", [](FileTransferRequest& r) { r.url.clear(); }, "File Transfer Automation: URL not specified"},
        {"unreachable", [&](FileTransferRequest&) { source.info.reset(); }, "URL '" + Url + "' not reachable."},
        {"download folder", [&](FileTransferRequest&) { source.dataPath = aFile; },
         "File Transfer Automation: Failed to create temp directory: " + aFile + "/download/filetransfer-"},
        {"no name",
         [&](FileTransferRequest& r) {
             r.fileName.clear();
             source.info->effectiveUrl = "https://files.example/";
         },
         "File Transfer Automation: Destination file name not known. URL: https://files.example/"},
        {"not creatable", [&](FileTransferRequest& r) { r.destination = aFile + "/sub"; },
         "File Transfer Automation: Cannot create destination folder: " + aFile + "/sub"},
        {"no space", [&](FileTransferRequest&) { source.info->size = std::int64_t(1) << 60; },
         "File Transfer Automation: Disk volume doesn't have enough free space. Destination: " + destination +
             "; Size: 1.05 EB"},
        {"download fails", [&](FileTransferRequest&) { downloads->files.clear(); },
         "File Transfer Automation: report.pdf failed to download"},
        {"digest mismatch", [](FileTransferRequest& r) { r.sha256 = "ABC"; },
         "File Transfer Automation: There's a mismatch for sha256 for file: report.pdf. Expected: abc. Actual: " +
             sha(Content)},
        {"bad archive", [](FileTransferRequest& r) { r.expand = true; },
         "File Transfer Automation: Transferred file is in a bad state. ", true},
        {"protected", [&](FileTransferRequest& r) { r.destination = root.dataDir() + "/sub"; },
         "File Transfer Automation: Destination folder is a protected directory and cannot be modified: " +
             root.dataDir() + "/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::remove_all(destination);
        auto r = request();
        c.setup(r);
        std::string message = "previous";
        LogCapture log;
        EXPECT_FALSE(run(r, message));
        EXPECT_THAT(message, StartsWith(c.expected));
        EXPECT_THAT(log.text(), HasSubstr(c.expected));
        // Neither its download folder nor the folders it made stay behind.
        EXPECT_TRUE(downloadFolders().empty()) << downloadFolders().front();
        EXPECT_EQ(fs::exists(destination), c.placed);
        EXPECT_FALSE(fs::exists(root.dataDir() + "/sub"));
    }
    // The mismatch took its download folder with it.
    SetUp();
    fs::remove_all(destination);
    fs::remove_all(root.dataDir() + "/download");
    auto r = request();
    r.sha256 = "abc";
    std::string message;
    EXPECT_FALSE(run(r, message));
    EXPECT_TRUE(downloadFolders().empty());
    EXPECT_FALSE(fs::exists(destination + "/report.pdf"));
}

// The agent's stop during the file information request, between it and the
// download, and during the download: the transfer ends as cut, not as an
// unreachable address or a failed download, asks for nothing more and leaves
// neither its download folder nor the destination folders it made.
TEST_F(FileTransferTest, AWaitTheStopCutIsNoFailureAndLeavesNothing)
{
    const struct Case {
        const char* name;
        bool headCut;     // the file information request came back empty, cut
        bool stopAfterHead;
        bool downloadCut; // the download came back failed, cut
        const char* what;
    } cases[] = {
        {"the file information request", true, false, false, "the file information request"},
        {"after the file information came", false, true, false, "the download"},
        {"the download", false, false, true, "the download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::remove_all(destination);
        bool stops = false;
        if (c.headCut) {
            source.info.reset();
            stops = true;
        }
        if (c.stopAfterHead)
            stops = true;
        if (c.downloadCut)
            downloads->files.clear(); // fails ...
        FileTransferAutomation transfer(downloads, nullptr);
        transfer.setDataSource(&source);
        transfer.setMoveRetry(1, 0);
        transfer.setStopCheck([&] { return stops || (c.downloadCut && !downloads->calls.empty()); }); // ... cut
        std::string message;
        LogCapture log;
        EXPECT_FALSE(transfer.transferFile(request(), message));
        EXPECT_EQ(message, "File Transfer Automation: The agent stops: " + std::string(c.what) + " for " + Url +
                               " is cut and nothing is placed");
        EXPECT_THAT(log.text(), HasSubstr(message));
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("not reachable")));
        EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("failed to download")));
        EXPECT_EQ(downloads->calls.size(), c.downloadCut ? 1u : 0u) << "a download was asked for once the agent stops";
        EXPECT_TRUE(downloadFolders().empty()) << downloadFolders().front();
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(FileTransferTest, FailedMoveKeepsTheOldFile)
{
    makeDirs(destination);
    writeFile(destination + "/report.pdf", "old");
    CommonUtils::detail::setRenameFunction([](const char*, const char*) {
        errno = EACCES;
        return -1;
    });
    std::string message;
    const bool ok = run(request(), message);
    CommonUtils::detail::setRenameFunction(::rename);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "File Transfer Automation: File cannot be transferred to the destination: " + destination +
                           "/report.pdf.");
    EXPECT_EQ(readFile(destination + "/report.pdf"), "old");
}

TEST_F(FileTransferTest, ProtectedDestinations)
{
    const std::string link = work.file("to-etc");
    ASSERT_EQ(::symlink("/etc", link.c_str()), 0);
    for (const std::string& dest : {std::string("/usr/local/x"), root.dataDir(), root.dataDir() + "/sub",
                                    std::string("/binaries"), std::string("/tmp/../etc"), link, link + "/cron.d"}) {
        SCOPED_TRACE(dest);
        auto r = request();
        r.destination = dest;
        std::string message;
        EXPECT_FALSE(run(r, message));
        EXPECT_THAT(message,
                    StartsWith("File Transfer Automation: Destination folder is a protected directory and cannot be "
                               "modified: "));
        EXPECT_TRUE(downloads->calls.empty());
    }
}

TEST_F(FileTransferTest, HomeAndVariablesInTheDestination)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), QString::fromStdString(work.file("home")));
    env.insert(QStringLiteral("SUB"), QStringLiteral("docs"));
    environment = env;
    auto r = request();
    r.destination = "~/$SUB/./x/../y";
    std::string message;
    ASSERT_TRUE(run(r, message)) << message;
    EXPECT_EQ(readFile(work.file("home/docs/y/report.pdf")), Content);

    // Without HOME the text stays and is taken against the working directory.
    QProcessEnvironment noHome; // an empty one would mean the process's own
    noHome.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment = noHome;
    const std::string previous = QDir::currentPath().toStdString();
    ASSERT_EQ(::chdir(work.path().c_str()), 0);
    r.destination = "~/in";
    const bool ok = run(r, message);
    ASSERT_EQ(::chdir(previous.c_str()), 0);
    ASSERT_TRUE(ok) << message;
    EXPECT_TRUE(fs::exists(work.file("$HOME/in/report.pdf")));
}

// The result names the destination as it was given (variables expanded,
// "." and ".." taken out); the file goes to the folder that names resolves
// to, links and all.
TEST_F(FileTransferTest, TheResultNamesTheDestinationAsGiven)
{
    makeDirs(work.file("reg/real/inner"));
    ASSERT_EQ(::symlink("real", work.file("reg/lnk").c_str()), 0);
    ASSERT_EQ(::symlink("real/inner", work.file("reg/deep").c_str()), 0);
    const std::string real = fs::canonical(work.file("reg/real")).string();
    QProcessEnvironment env;
    env.insert(QStringLiteral("PLACE"), QString::fromStdString(work.file("reg")));
    environment = env;
    struct Case {
        const char* what;
        std::string destination;
        std::string shown;
        std::string placed;
    };
    const Case cases[] = {
        {"a plain folder", work.file("reg/plain"), work.file("reg/plain"), work.file("reg/plain")},
        {"through a linked folder", work.file("reg/lnk/ftlnk"), work.file("reg/lnk/ftlnk"), work.file("reg/real/ftlnk")},
        {"a variable, a dot and a trailing slash", "$PLACE/lnk/./ftvar/", work.file("reg/lnk/ftvar"),
         work.file("reg/real/ftvar")},
        // The kernel leaves "inner" for "real", where the text alone would
        // say "reg": the file goes to, and is named by, what the kernel reads.
        {"a '..' after a link", work.file("reg/deep/../ftdots"), real + "/ftdots", real + "/ftdots"},
    };
    for (const Case& c : cases) {
        auto r = request();
        r.destination = c.destination;
        std::string message;
        ASSERT_TRUE(run(r, message)) << c.what << ": " << message;
        EXPECT_EQ(message, "report.pdf\n\nFile Transfer Location: " + c.shown +
                               "\n\nTransferred Files: (1)\nreport.pdf 18.00 B\n")
            << c.what;
        EXPECT_EQ(readFile(c.placed + "/report.pdf"), Content) << c.what;
    }
}

TEST_F(FileTransferTest, FileNames)
{
    struct Case {
        const char* name;
        std::string fileName, extension, headerName, effectiveUrl;
        std::string expected;
    };
    const Case cases[] = {
        {"name and extension", "report", "pdf", "", Url, "report.pdf"},
        {"no extension", "report", "", "", Url, "report"},
        {"header with parent steps", "", "", "../../etc/evil.sh", Url, "evil.sh"},
        {"header dot", "", "", ".", "https://files.example/dl/a%20b.txt", "a b.txt"},
        {"header dot dot", "", "", "..", "https://files.example/dl/c.txt", "c.txt"},
        {"percent-encoded url", "", "", "", "https://files.example/dl/my%20file%2Etxt?x=1", "my file.txt"},
        {"request name with folders", "../../up", "sh", "", Url, "up.sh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source.info->fileName = c.headerName;
        source.info->effectiveUrl = c.effectiveUrl;
        downloads->files[c.effectiveUrl] = Content;
        auto r = request();
        r.fileName = c.fileName;
        r.fileExtension = c.extension;
        std::string message;
        ASSERT_TRUE(run(r, message)) << message;
        EXPECT_THAT(message, StartsWith(c.expected + "\n\n"));
        EXPECT_EQ(readFile(destination + "/" + c.expected), Content);
    }
}

TEST_F(FileTransferTest, ExpandsArchives)
{
    std::vector<ZipEntry> entries;
    for (int i = 1; i <= 7; ++i)
        entries.push_back({"f" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i), 'x')});
    entries.push_back({"empty.txt", ""});
    downloads->files[Url] = zipBytes(work, entries);
    auto r = request();
    r.fileName = "bundle";
    r.fileExtension = "zip";
    r.expand = true;
    std::string message;
    ASSERT_TRUE(run(r, message)) << message;
    EXPECT_THAT(message, HasSubstr("Transferred Files: (7)\nf1.txt 1.00 B\nf2.txt 2.00 B\nf3.txt 3.00 B\n"
                                   "f4.txt 4.00 B\nf5.txt 5.00 B\n... 2 more"));
    EXPECT_EQ(message.substr(message.size() - 10), "... 2 more");
    EXPECT_EQ(readFile(destination + "/f7.txt"), "xxxxxxx");
    EXPECT_TRUE(fs::exists(destination + "/bundle.zip"));

    // A link entry stops the extraction; what it wrote is taken back, what
    // was there before stays.
    writeFile(destination + "/keep.txt", "mine");
    downloads->files[Url] = zipBytes(work, {{"a.txt", "aaa"}, {"keep.txt", "theirs"}, {"ln", "/etc/passwd", true},
                                            {"b.txt", "bbb"}});
    r.fileName = "bad";
    LogCapture log;
    EXPECT_FALSE(run(r, message));
    EXPECT_EQ(message, "File Transfer Automation: Unable to extract all files from transferred file.");
    EXPECT_FALSE(fs::exists(destination + "/a.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination + "/ln")));
    EXPECT_TRUE(fs::exists(destination + "/keep.txt"));
    EXPECT_TRUE(fs::exists(destination + "/bad.zip"));
}

TEST_F(FileTransferTest, ADestinationSwappedDuringTheDownloadIsRefusedNotFollowed)
{
    const std::string away = work.file("away");
    const std::string other = work.file("other");
    makeDirs(other);
    struct Case {
        const char* what;
        std::function<void()> swap;
        std::string expected;
    };
    const Case cases[] = {
        {"a link to the agent's data folder",
         [&] {
             fs::rename(destination, away);
             fs::create_directory_symlink(root.dataDir(), destination);
         },
         "File Transfer Automation: Destination folder was changed during the transfer; nothing was placed: "},
        {"a link to an ordinary folder",
         [&] {
             fs::rename(destination, away);
             fs::create_directory_symlink(other, destination);
         },
         "File Transfer Automation: Destination folder was changed during the transfer; nothing was placed: "},
        {"another folder under the same name",
         [&] {
             fs::rename(destination, away);
             fs::create_directory(destination);
         },
         "File Transfer Automation: Destination folder was changed during the transfer; nothing was placed: "},
        {"the folder itself moved into the agent's data folder",
         [&] {
             fs::rename(destination, root.dataDir() + "/moved-in");
             fs::create_directory_symlink(root.dataDir() + "/moved-in", destination);
         },
         "File Transfer Automation: Destination folder was changed during the transfer; nothing was placed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(destination);
        fs::remove_all(away);
        fs::remove_all(root.dataDir() + "/moved-in");
        makeDirs(destination);
        downloads->whileDownloading = c.swap;
        std::string message;
        EXPECT_FALSE(run(request(), message));
        EXPECT_THAT(message, StartsWith(c.expected + destination));
        for (const std::string& folder : {root.dataDir(), other, away, root.dataDir() + "/moved-in"})
            EXPECT_FALSE(fs::exists(folder + "/report.pdf")) << folder;
        EXPECT_TRUE(downloadFolders().empty());
        fs::remove(destination);
    }
    // Undisturbed, the same transfer places the file.
    downloads->whileDownloading = nullptr;
    fs::remove_all(destination);
    std::string message;
    ASSERT_TRUE(run(request(), message)) << message;
    EXPECT_EQ(readFile(destination + "/report.pdf"), Content);
}

TEST_F(FileTransferTest, SpecialFilesWhereTheFileGoesAreNeverOpened)
{
    const auto makeFifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    const auto makeSocket = [](const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    };
    const auto makeFolder = [](const std::string& path) { makeDirs(path); };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool duringDownload;
        bool downloaded;
    };
    const Case cases[] = {
        {"a FIFO there before", makeFifo, false, false},
        {"a socket there before", makeSocket, false, false},
        {"a folder there before", makeFolder, false, false},
        {"a FIFO put there during the download", makeFifo, true, true},
    };
    const std::string target = destination + "/report.pdf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(destination);
        makeDirs(destination);
        downloads->calls.clear();
        if (c.duringDownload)
            downloads->whileDownloading = [&] { c.make(target); };
        else
            c.make(target);
        auto r = request();
        r.sha256 = sha(Content); // the digests look at what is there
        std::string message;
        auto outcome = std::async(std::launch::async, [&] { return run(r, message); });
        if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ::close(::open(target.c_str(), O_WRONLY | O_NONBLOCK)); // let a stuck reader go
            FAIL() << "the transfer blocked on the special file";
        }
        EXPECT_FALSE(outcome.get());
        EXPECT_EQ(message, "File Transfer Automation: Destination file is not a regular file and was left alone: " +
                               target);
        EXPECT_EQ(downloads->calls.size(), c.downloaded ? 1u : 0u);
        EXPECT_FALSE(fs::is_regular_file(target)) << "it was replaced";
        EXPECT_TRUE(downloadFolders().empty());
        downloads->whileDownloading = nullptr;
    }
}

TEST_F(FileTransferTest, AnArchiveIsNeverExpandedThroughALinkInTheDestination)
{
    // The destination's owner put a link where an entry's folder goes.
    makeDirs(destination);
    makeDirs(root.dataDir());
    ASSERT_EQ(::symlink(root.dataDir().c_str(), (destination + "/hop").c_str()), 0);
    downloads->files[Url] = zipBytes(work, {{"first.txt", "1"}, {"hop/planted.txt", "x"}});
    auto r = request();
    r.fileName = "bundle";
    r.fileExtension = "zip";
    r.expand = true;
    std::string message;
    EXPECT_FALSE(run(r, message));
    EXPECT_EQ(message, "File Transfer Automation: Unable to extract all files from transferred file.");
    EXPECT_FALSE(fs::exists(root.dataDir() + "/planted.txt"));
    EXPECT_FALSE(fs::exists(destination + "/first.txt")) << "what it wrote is taken back";
    EXPECT_TRUE(fs::is_symlink(destination + "/hop"));
}

TEST_F(FileTransferTest, AcrossFileSystemsTheCopyLandsInTheHeldFolderWithItsMode)
{
    // Downloads on another file system than the destination (memory-backed).
    char pattern[] = "/dev/shm/ft-test-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern))
        GTEST_SKIP() << "no second file system for a temporary folder";
    const std::string other = pattern;
    struct Remove {
        std::string path;
        ~Remove() { fs::remove_all(path); }
    } removeOther{other};
    struct stat a {}, b {};
    ASSERT_EQ(::stat(other.c_str(), &a), 0);
    ASSERT_EQ(::stat(work.path().c_str(), &b), 0);
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system here";
    source.dataPath = other;
    const auto leftDownloads = [&] {
        std::error_code ec;
        return fs::directory_iterator(other + "/download", ec) != fs::directory_iterator();
    };

    makeDirs(destination);
    writeFile(destination + "/report.pdf", "old");
    ASSERT_EQ(::chmod((destination + "/report.pdf").c_str(), 0644), 0);
    downloads->whileDownloading = [&] {
        for (const auto& e : fs::directory_iterator(other + "/download"))
            for (const auto& f : fs::directory_iterator(e.path()))
                fs::permissions(f.path(), fs::perms::owner_read | fs::perms::owner_write);
    };
    std::string message;
    ASSERT_TRUE(run(request(), message)) << message;
    EXPECT_EQ(readFile(destination + "/report.pdf"), Content);
    struct stat placed {};
    ASSERT_EQ(::stat((destination + "/report.pdf").c_str(), &placed), 0);
    EXPECT_EQ(placed.st_mode & 0777, 0600u) << "the downloaded file's mode, not the old file's";
    int entries = 0;
    for (const auto& e : fs::directory_iterator(destination))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1) << "no staging copy is left beside it";
    EXPECT_FALSE(leftDownloads());

    // A swap during the download is refused there too.
    fs::remove(destination + "/report.pdf");
    downloads->whileDownloading = [&] {
        fs::rename(destination, work.file("away"));
        fs::create_directory_symlink(root.dataDir(), destination);
    };
    makeDirs(root.dataDir());
    EXPECT_FALSE(run(request(), message));
    EXPECT_THAT(message, HasSubstr("Destination folder was changed during the transfer"));
    EXPECT_FALSE(fs::exists(root.dataDir() + "/report.pdf"));
    EXPECT_FALSE(fs::exists(work.file("away/report.pdf")));
    EXPECT_FALSE(leftDownloads());
}

} // namespace
} // namespace Corvanta::Test
