// Built-in files on disk: the deploy matrix (missing / equal / different,
// with and without the override), byte-exact copies, scripts unpacked into
// the private folder with their values quoted, and the digests of a zip held
// in memory.

#include "qt-shared/utils.h"
#include "qt-shared/utils_settings.h"

#include "agent-common/process/command_runner.h"
#include "agent-common/resource_reader.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"
#include "support/recording_distress.h"
#include "support/scoped_root.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

using Corvanta::Test::LogCapture;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::readFile;
using Corvanta::Test::ScopedRoot;
using Corvanta::Test::TempDir;
namespace C = Corvanta::Common;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

unsigned modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffu;
}

// Not valid UTF-8, with a NUL and a CR/LF: any text conversion would change it.
const char kScriptBytes[] = "#!/bin/sh\r\necho 'h\xc3\xa9llo \xe6\x97\xa5'\n\xff\xfe\x00tail\n";
const QByteArray kScript(kScriptBytes, sizeof(kScriptBytes) - 1);

// Resources handed in by the test; records which paths were asked for.
class FakeResources {
public:
    FakeResources()
        : scope_([this](const QString& path) -> std::optional<QByteArray> {
              std::lock_guard<std::mutex> lock(mutex_);
              asked_.push_back(path);
              const auto it = files_.find(path);
              if (it == files_.end())
                  return std::nullopt;
              return it->second;
          })
    {
    }
    void add(const QString& path, const QByteArray& bytes) { files_[path] = bytes; }
    std::vector<QString> asked() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::map<QString, QByteArray> files_;
    std::vector<QString> asked_;
    C::ScopedResourceReader scope_;
};

C::AgentSettingReader fileCheckOverride(bool on)
{
    return [on](const QString& key, const QVariant& def) -> QVariant {
        return key == QLatin1String("FileCheckOverride") ? QVariant(on) : def;
    };
}

TEST(DeployFromResources, Matrix)
{
    // EqualOthers: the right content, owned by another user (uid 65534);
    // EqualOpen: the right content, writable by every user.
    enum class Target { Missing, Equal, Different, EqualOthers, EqualOpen };
    struct Case {
        const char* label;
        Target target;
        bool override;
        bool flagBefore;
        bool flagAfter;
        QByteArray contentAfter;
        unsigned modeAfter; // the equal file starts at 0600, the different one at 0644
        const char* logLine;
    };
    const QByteArray old("old text\n");
    const Case cases[] = {
        {"missing", Target::Missing, false, false, false, kScript, 0755, "does not exist, deploying from .qrc"},
        {"missing, flag already set", Target::Missing, false, true, true, kScript, 0755, "does not exist"},
        {"equal", Target::Equal, false, false, false, kScript, 0600, nullptr},
        {"different", Target::Different, false, false, true, kScript, 0755,
         "is not the same as the one in the .qrc, re-deploying"},
        {"different, override", Target::Different, true, false, false, old, 0644,
         "File checks disabled, using existing"},
        {"missing, override", Target::Missing, true, false, false, kScript, 0755, "does not exist"},
        {"equal, another user's", Target::EqualOthers, false, false, true, kScript, 0755,
         "is not the agent's own file, re-deploying"},
        {"equal, another user's, override", Target::EqualOthers, true, false, true, kScript, 0755,
         "is not the agent's own file, re-deploying"},
        {"equal, writable by others", Target::EqualOpen, false, false, true, kScript, 0755,
         "is not the agent's own file, re-deploying"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        FakeResources resources;
        resources.add(QStringLiteral(":/scripts/vemra-systemd-patcher.sh"), kScript);
        C::ScopedAgentSettingReader settings(fileCheckOverride(c.override));
        const std::string target = tmp.file("vemra-systemd-patcher.sh");
        if (c.target == Target::Equal)
            tmp.write("vemra-systemd-patcher.sh", kScript.toStdString(), 0600);
        if (c.target == Target::Different)
            tmp.write("vemra-systemd-patcher.sh", old.toStdString(), 0644);
        if (c.target == Target::EqualOthers || c.target == Target::EqualOpen) {
            if (c.target == Target::EqualOthers && ::geteuid() != 0)
                continue; // another user's file needs root
            tmp.write("vemra-systemd-patcher.sh", kScript.toStdString(), 0755);
            if (c.target == Target::EqualOthers)
                ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
            else
                ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
        }

        LogCapture log;
        bool replaced = c.flagBefore;
        EXPECT_TRUE(Utils::deployScriptFromResources(QStringLiteral("vemra-systemd-patcher.sh"), q(target), replaced));
        EXPECT_EQ(replaced, c.flagAfter);
        EXPECT_EQ(QByteArray::fromStdString(readFile(target)), c.contentAfter);
        EXPECT_EQ(modeOf(target), c.modeAfter);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST(DeployFromResources, ResourceNamesAndFailures)
{
    TempDir tmp;
    FakeResources resources;
    resources.add(QStringLiteral(":/linux/corvanta-patcher.service"), "[Unit]\n");
    C::ScopedAgentSettingReader settings(fileCheckOverride(false));
    bool replaced = false;

    // A name with ":" is a resource path as it stands.
    EXPECT_TRUE(Utils::deployScriptFromResources(QStringLiteral(":/linux/corvanta-patcher.service"),
                                                 q(tmp.file("unit")), replaced));
    EXPECT_EQ(readFile(tmp.file("unit")), "[Unit]\n");
    EXPECT_EQ(resources.asked().back(), QStringLiteral(":/linux/corvanta-patcher.service"));

    struct Case {
        const char* label;
        const char* resource;
        bool targetExists;
        const char* targetRelative;
        const char* logLine;
    };
    const Case cases[] = {
        {"no resource, no target", "absent.sh", false, "t1", "Can't open packed file absent.sh"},
        {"no resource, target present", "absent.sh", true, "t2", "Failed to hash qrc file absent.sh"},
        {"missing folder", ":/linux/corvanta-patcher.service", false, "no/such/unit", "Can't open output file"},
        {"folder is a file", ":/linux/corvanta-patcher.service", false, "file/unit", "Can't open output file"},
    };
    tmp.write("file", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.targetExists) {
            tmp.write(c.targetRelative, "present");
        }
        LogCapture log;
        replaced = false;
        EXPECT_FALSE(Utils::deployScriptFromResources(QString::fromUtf8(c.resource), q(tmp.file(c.targetRelative)),
                                                      replaced));
        EXPECT_FALSE(replaced);
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
    EXPECT_EQ(resources.asked().front(), QStringLiteral(":/linux/corvanta-patcher.service"));
    bool askedForScriptsPath = false;
    for (const QString& p : resources.asked())
        askedForScriptsPath |= p == QStringLiteral(":/scripts/absent.sh");
    EXPECT_TRUE(askedForScriptsPath);

    // A present target that cannot be replaced (a folder in its place):
    // false, and what was there stays.
    tmp.write("taken/inside", "kept");
    LogCapture log;
    replaced = false;
    EXPECT_FALSE(Utils::deployScriptFromResources(QStringLiteral(":/linux/corvanta-patcher.service"),
                                                  q(tmp.file("taken")), replaced));
    EXPECT_FALSE(replaced);
    EXPECT_TRUE(log.contains("Failed to deploy :/linux/corvanta-patcher.service from .qrc")) << log.text();
    EXPECT_EQ(readFile(tmp.file("taken/inside")), "kept");
}

TEST(DeployFromResources, OverrideComesFromTheAgentSettings)
{
    Corvanta::Test::ScopedSettings settings;
    FakeResources resources;
    resources.add(QStringLiteral(":/scripts/s.sh"), kScript);
    const std::string target = settings.root().write("s.sh", "local edit");
    ASSERT_TRUE(settings.settings().set(SettingsType::Agent, QStringLiteral("FileCheckOverride"), true));
    bool replaced = false;
    EXPECT_TRUE(Utils::deployScriptFromResources(QStringLiteral("s.sh"), q(target), replaced));
    EXPECT_EQ(readFile(target), "local edit");
    ASSERT_TRUE(settings.settings().set(SettingsType::Agent, QStringLiteral("FileCheckOverride"), false));
    EXPECT_TRUE(Utils::deployScriptFromResources(QStringLiteral("s.sh"), q(target), replaced));
    EXPECT_TRUE(replaced);
    EXPECT_EQ(QByteArray::fromStdString(readFile(target)), kScript);
}

// Runs a script file with /bin/sh and returns what it printed.
QByteArray runWithShell(const QString& path)
{
    C::SystemCommandRunner runner;
    const auto r = runner.run(QStringLiteral("/bin/sh"), {path}, 5000, C::CommandOptions());
    EXPECT_TRUE(r.succeeded()) << r.errorText.toStdString() << r.standardOutput.toStdString();
    return r.standardOutput;
}

class UnpackScript : public ::testing::Test {
protected:
    ScopedRoot root;
    FakeResources resources;
    Corvanta::Test::ScopedDistress distress;
    std::string tempDir() const { return root.dataDir() + "/tmp"; }
};

TEST_F(UnpackScript, ValuesArriveAsSingleShellWords)
{
    resources.add(QStringLiteral(":/scripts/install.sh"),
                  "#!/bin/sh\nprintf '[%s]' %KEY% %EMPTY% %NESTED% %URL%\n");
    const QMap<QString, QString> values{
        {QStringLiteral("%KEY%"), QStringLiteral("O'Brien; touch pwned $(id) `id` \"q\" \\ *")},
        {QStringLiteral("%EMPTY%"), QString()},
        {QStringLiteral("%NESTED%"), QStringLiteral("%URL%")},
        {QStringLiteral("%URL%"), QStringLiteral("https://h.example/p?a=1&b=\u00e9")},
    };
    const QString path = Utils::unpackScript(QStringLiteral("install"), values, QString());
    ASSERT_EQ(path, q(tempDir() + "/install.sh"));
    EXPECT_EQ(modeOf(tempDir()), 0700u);
    EXPECT_EQ(modeOf(path.toStdString()), 0700u);

    const QByteArray out = runWithShell(path);
    EXPECT_EQ(out, QByteArray("[O'Brien; touch pwned $(id) `id` \"q\" \\ *][][%URL%][https://h.example/p?a=1&b=\xc3\xa9]"));
}

TEST_F(UnpackScript, CopiesBytesAndReplacesAnEarlierCopyOrLink)
{
    resources.add(QStringLiteral(":/scripts/raw.sh"), kScript);
    const QString first = Utils::unpackScript(QStringLiteral("raw"), {}, QString());
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(QByteArray::fromStdString(readFile(first.toStdString())), kScript);

    // An earlier copy is replaced, a planted link removed and not followed.
    TempDir outside;
    const std::string victim = outside.write("victim", "keep");
    ASSERT_EQ(::unlink(first.toStdString().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), first.toStdString().c_str()), 0);
    LogCapture log;
    EXPECT_EQ(Utils::unpackScript(QStringLiteral("raw"), {}, QStringLiteral("sh")), first);
    EXPECT_TRUE(log.contains("Successfully removed file " + first.toStdString())) << log.text();
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(QByteArray::fromStdString(readFile(first.toStdString())), kScript);
}

TEST_F(UnpackScript, RefusalsWriteNothing)
{
    resources.add(QStringLiteral(":/scripts/s.sh"), "echo %V%\n");
    resources.add(QStringLiteral(":/scripts/signed.ps1"), "Write-Host 1\n");

    // A value with a line break is not a value.
    EXPECT_TRUE(Utils::unpackScript(QStringLiteral("s"), {{QStringLiteral("%V%"), QStringLiteral("a\nreboot")}},
                                    QString())
                    .isEmpty());
    EXPECT_NE(::access((tempDir() + "/s.sh").c_str(), F_OK), 0);

    // PowerShell scripts are signed: no replacements.
    EXPECT_TRUE(Utils::unpackScript(QStringLiteral("signed"), {{QStringLiteral("1"), QStringLiteral("2")}},
                                    QStringLiteral("ps1"))
                    .isEmpty());
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"UNPACK_SCRIPT_PSH_WRONG_FUNC"});
    EXPECT_EQ(distress->captures().at(0).message,
              "Wrong call to unpack PowerShell script, data-replacement not supported for signed scripts.");
    EXPECT_NE(::access((tempDir() + "/signed.ps1").c_str(), F_OK), 0);
    // Without replacements it unpacks like any other.
    EXPECT_EQ(Utils::unpackScript(QStringLiteral("signed"), {}, QStringLiteral("ps1")), q(tempDir() + "/signed.ps1"));

    QtMessageCapture qt;
    EXPECT_TRUE(Utils::unpackScript(QStringLiteral("absent"), {}, QString()).isEmpty());
    EXPECT_TRUE(qt.contains("ERROR: Failed to open file ':/scripts/absent.sh'")) << qt.text();
    EXPECT_TRUE(Utils::unpackScript(QStringLiteral("../s"), {}, QString()).isEmpty());
}

TEST_F(UnpackScript, ToDirCopiesAndChecksTheDigest)
{
    resources.add(QStringLiteral(":/scripts/linux_dbus_idle_time.sh"), kScript);
    LogCapture log;
    const QString path = Utils::unpackScriptToDir(QStringLiteral("linux_dbus_idle_time"), QString());
    ASSERT_EQ(path, q(tempDir() + "/linux_dbus_idle_time.sh"));
    EXPECT_EQ(QByteArray::fromStdString(readFile(path.toStdString())), kScript);
    EXPECT_EQ(modeOf(path.toStdString()), 0444u);
    EXPECT_TRUE(log.contains("File " + path.toStdString() + " Checksum is good.")) << log.text();

    // Again: the earlier copy (read-only) is replaced.
    EXPECT_EQ(Utils::unpackScriptToDir(QStringLiteral("linux_dbus_idle_time"), QStringLiteral("sh")), path);

    // Into a folder the caller chose.
    TempDir chosen;
    EXPECT_EQ(Utils::unpackScriptToDir(QStringLiteral("linux_dbus_idle_time"), QString(), q(chosen.path())),
              q(chosen.file("linux_dbus_idle_time.sh")));

    log.reset();
    EXPECT_TRUE(Utils::unpackScriptToDir(QStringLiteral("absent"), QString()).isEmpty());
    EXPECT_TRUE(log.contains("Failed to copy :/scripts/absent.sh to " + tempDir() + "/absent.sh")) << log.text();
}

// Builds an archive file with libzip and returns its bytes.
QByteArray makeZip(const TempDir& tmp, const std::vector<std::pair<std::string, std::string>>& entries,
                   bool store = false)
{
    const std::string path = tmp.file("archive.zip");
    ::unlink(path.c_str());
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(zip, nullptr);
    std::vector<std::string> keep;
    keep.reserve(entries.size());
    for (const auto& [name, content] : entries) {
        keep.push_back(content);
        zip_source_t* src = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
        const zip_int64_t index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0);
        if (store)
            zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    EXPECT_EQ(zip_close(zip), 0);
    return QByteArray::fromStdString(readFile(path));
}

TEST(ReadZipToMap, DigestsByNameAndDamagedOrUnreadableInput)
{
    TempDir tmp;
    const QByteArray zip = makeZip(tmp, {{"b/zone.tab", "hello"}, {"a.txt", ""}, {"\xc3\xa9t\xc3\xa9", "x"}});
    const QMap<QString, QString> map = Utils::readZipToMap(zip);
    const QMap<QString, QString> expected{
        {QStringLiteral("a.txt"), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
        {QStringLiteral("b/zone.tab"),
         QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")},
        {QString::fromUtf8("\xc3\xa9t\xc3\xa9"),
         QStringLiteral("2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881")},
    };
    EXPECT_EQ(map, expected);

    EXPECT_TRUE(Utils::readZipToMap(makeZip(tmp, {})).isEmpty());

    LogCapture log;
    EXPECT_TRUE(Utils::readZipToMap("not a zip archive at all").isEmpty());
    EXPECT_TRUE(log.contains("Unable to open zip from source. zip_error_t: ")) << log.text();

    // A stored entry whose bytes were damaged fails its checksum: no digest
    // for it, the intact one is still listed.
    QByteArray damaged = makeZip(tmp, {{"good", "intact"}, {"bad", "ABCDEFGHIJ"}}, true);
    const int at = damaged.indexOf("ABCDEFGHIJ");
    ASSERT_GT(at, 0);
    damaged[at] = 'Z';
    const QMap<QString, QString> partial = Utils::readZipToMap(damaged);
    EXPECT_TRUE(partial.contains(QStringLiteral("good")));
    EXPECT_FALSE(partial.contains(QStringLiteral("bad")));
}

} // namespace
