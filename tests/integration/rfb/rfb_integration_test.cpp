// The remote file browser of the real agent against the development server,
// in a temporary installation root: one agent for every case, each call made
// by the server's backend through the router.

#include "rfb_agent.h"

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "agent-common/ziputils.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QCryptographicHash>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

using Corvanta::Test::Rfb::Agent;
using Corvanta::Test::Rfb::kServiceOpenFiles;
using Corvanta::Test::Rfb::RfbIntegration;
using Corvanta::Test::Rfb::text;

TEST_F(RfbIntegration, VolumesIncludeTheRootVolume)
{
    const QJsonObject answer = agent.call(".rmm.os.filesystem.volumes", {});
    ASSERT_EQ(args(answer), QJsonArray{"OK"}) << text(answer).toStdString();
    bool root = false;
    for (const QJsonValue& v : kwargs(answer).value("volumes").toArray())
        root = root || v.toObject().value("name").toString() == "/";
    EXPECT_TRUE(root) << text(answer).toStdString();

    // The answer as it travelled: the sizes, whole numbers, are float64 on the wire.
    const QJsonArray answers = agent.server()
                                   .control("GET", "/control/answers?procedure=node." + QString::number(agent.node()) +
                                                       ".rmm.os.filesystem.volumes")
                                   .toObject()
                                   .value("answers")
                                   .toArray();
    ASSERT_FALSE(answers.isEmpty());
    const QByteArray frame = QByteArray::fromBase64(answers.last().toObject().value("frame_b64").toString().toLatin1());
    const msgpack::object_handle handle = msgpack::unpack(frame.constData(), static_cast<std::size_t>(frame.size()));
    ASSERT_EQ(handle.get().type, msgpack::type::ARRAY);
    ASSERT_EQ(handle.get().via.array.size, 5u);
    int floats = 0, others = 0;
    const std::function<void(const msgpack::object&)> count = [&](const msgpack::object& o) {
        if (o.type == msgpack::type::FLOAT64)
            ++floats;
        else if (o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER ||
                 o.type == msgpack::type::FLOAT32)
            ++others;
        else if (o.type == msgpack::type::ARRAY)
            for (std::uint32_t i = 0; i < o.via.array.size; ++i)
                count(o.via.array.ptr[i]);
        else if (o.type == msgpack::type::MAP)
            for (std::uint32_t i = 0; i < o.via.map.size; ++i)
                count(o.via.map.ptr[i].val);
    };
    count(handle.get().via.array.ptr[4]);
    EXPECT_GT(floats, 0);
    EXPECT_EQ(others, 0);
}

TEST_F(RfbIntegration, ListingPagesAFolderWithItsCursor)
{
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"})
        work.write(std::string("five/") + name, name);
    const QString five = QString::fromStdString(work.file("five"));

    const QJsonObject first = agent.call(".rmm.os.filesystem.dirlist", QJsonArray{five, 0, 2, ""});
    ASSERT_EQ(args(first), QJsonArray{"OK"}) << text(first).toStdString();
    EXPECT_EQ(kwargs(first).value("count").toString(), "5");
    EXPECT_EQ(kwargs(first).value("files").toArray().size(), 2);
    const QString cursor = kwargs(first).value("cursor").toString();
    ASSERT_EQ(cursor.size(), 32);

    const QJsonObject second = agent.call(".rmm.os.filesystem.dirlist", QJsonArray{five, 2, 2, cursor});
    EXPECT_EQ(kwargs(second).value("files").toArray().size(), 2) << text(second).toStdString();
    EXPECT_EQ(kwargs(second).value("cursor").toString(), cursor);

    const QJsonObject last = agent.call(".rmm.os.filesystem.dirlist", QJsonArray{five, 4, 2, cursor});
    const QJsonArray files = kwargs(last).value("files").toArray();
    ASSERT_EQ(files.size(), 1) << text(last).toStdString();
    EXPECT_EQ(files[0].toObject().value("name").toString(), "a5");
    EXPECT_EQ(files[0].toObject().value("size").toString(), "2");
    EXPECT_FALSE(kwargs(last).contains("cursor"));
}

TEST_F(RfbIntegration, ARefusedFolderStaysRefusedThroughALinkAndAnEndpoint)
{
    work.write("secret/key.txt", "k");
    Corvanta::Test::makeDirs(work.file("open"));
    ASSERT_EQ(::symlink(work.file("secret").c_str(), work.file("open/door").c_str()), 0);
    const QString secret = QFileInfo(QString::fromStdString(work.file("secret"))).canonicalFilePath();
    const QString open = QString::fromStdString(work.file("open"));
    agent.server().control(
        "POST", "/control/authorize",
        QJsonObject{{"default", true},
                    {"rules", QJsonArray{QJsonObject{{"match", QJsonObject{{"resource", secret}}}, {"allow", false}}}}});

    const int since = agent.server().lastRequestId();
    for (const QString& path : {secret, QString::fromStdString(work.file("open/door"))}) {
        const QJsonObject answer = agent.call(".rmm.os.filesystem.dirlist", QJsonArray{path, 0, 0, ""},
                                              QJsonObject{{"nodeEndpoint", open}});
        EXPECT_EQ(args(answer), (QJsonArray{"ERROR", "action_not_authorized"})) << text(answer).toStdString();
    }
    const QJsonArray asked = agent.server().requests("/ws/agent/access/authorize", since);
    ASSERT_EQ(asked.size(), 2) << QJsonDocument(asked).toJson().toStdString();
    for (const QJsonValue& r : asked) {
        const QJsonObject body = r.toObject().value("json").toObject();
        EXPECT_EQ(body.value("resource").toString(), secret);
        EXPECT_EQ(body.value("action").toString(), "DIRLIST");
    }
    // The allowed folder itself lists, the link by its own name.
    const QJsonObject allowed = agent.call(".rmm.os.filesystem.dirlist", QJsonArray{open, 0, 0, ""},
                                           QJsonObject{{"showLinks", true}});
    ASSERT_EQ(args(allowed), QJsonArray{"OK"}) << text(allowed).toStdString();
    EXPECT_EQ(kwargs(allowed).value("folders").toArray().at(0).toObject().value("name").toString(), "door");
}

TEST_F(RfbIntegration, DeleteSendsProgressThenAnswersAndReports)
{
    work.write("del/one.txt", "1");
    work.write("del/sub/two.txt", "2");
    const QString del = QFileInfo(QString::fromStdString(work.file("del"))).canonicalFilePath();
    const QJsonArray objects{QJsonObject{{"type", "file"}, {"path", del + "/one.txt"}},
                             QJsonObject{{"type", "folder"}, {"path", del + "/sub"}}};
    const QJsonObject answer =
        agent.call(".rmm.os.filesystem.deleteobject", {}, QJsonObject{{"objects", objects}}, true);
    ASSERT_EQ(args(answer), QJsonArray{"OK"}) << text(answer).toStdString();
    const QJsonArray progress = answer.value("progress").toArray();
    QList<int> values;
    QString finish;
    for (const QJsonValue& p : progress) {
        const QJsonObject kw = p.toObject().value("kwargs").toObject();
        if (kw.value("op_stage").toString() == "execute")
            values << kw.value("progress").toInt();
        else
            finish = kw.value("op_stage").toString();
    }
    EXPECT_EQ(values, (QList<int>{50, 100})) << text(answer).toStdString();
    EXPECT_EQ(finish, "finish");
    EXPECT_FALSE(QFileInfo::exists(del + "/one.txt"));
    EXPECT_FALSE(QFileInfo::exists(del + "/sub"));
    EXPECT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_DELETE_OBJECT_SUCCESS", del + "/one.txt, " + del + "/sub"}))
        << agent.activities().join("\n").toStdString();
}

TEST_F(RfbIntegration, DownloadPlacesTheServersFile)
{
    QByteArray body;
    for (int i = 0; i < 20000; ++i)
        body += QByteArray::number(i) + ",";
    const QJsonObject stored = agent.server()
                                   .control("POST", "/control/file",
                                            QJsonObject{{"name", "rfb/payload.bin"},
                                                        {"body_b64", QString::fromLatin1(body.toBase64())}})
                                   .toObject();
    Corvanta::Test::makeDirs(work.file("in"));
    const QString target = QFileInfo(QString::fromStdString(work.file("in"))).canonicalFilePath() + "/payload.bin";
    const QJsonObject answer = agent.call(".rmm.xfer.download.file", {},
                                          QJsonObject{{"url", stored.value("url").toString()}, {"file_spec", target}});
    ASSERT_EQ(args(answer), QJsonArray{"CONNECTED"}) << text(answer).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", target}))
        << agent.activities().join("\n").toStdString() << agent.log();
    QFile placed(target);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(placed.readAll(), QCryptographicHash::Sha256),
              QCryptographicHash::hash(body, QCryptographicHash::Sha256));
}

TEST_F(RfbIntegration, CompressWritesAnArchive)
{
    work.write("c/a.txt", "alpha");
    Corvanta::Test::makeDirs(work.file("c/out"));
    const QString c = QFileInfo(QString::fromStdString(work.file("c"))).canonicalFilePath();
    const QJsonObject answer = agent.call(
        ".rmm.os.filesystem.compress", {},
        QJsonObject{{"archive_folder", c + "/out/"},
                    {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", c + "/a.txt"}}}}});
    ASSERT_EQ(args(answer), QJsonArray{"OK"}) << text(answer).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_COMPRESS_FILE_SUCCESS", c + "/out/VemraCompressedFile_"}))
        << agent.activities().join("\n").toStdString();
    const QStringList archives = QDir(c + "/out").entryList(QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries((c + "/out/" + archives[0]).toStdString(), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/a.txt");
}

TEST_F(RfbIntegration, RenameOntoARefusedTargetRenamesNothing)
{
    work.write("r/file.txt", "f");
    Corvanta::Test::makeDirs(work.file("r/vault"));
    const QString r = QFileInfo(QString::fromStdString(work.file("r"))).canonicalFilePath();
    agent.server().control(
        "POST", "/control/authorize",
        QJsonObject{{"default", true},
                    {"rules", QJsonArray{QJsonObject{{"match", QJsonObject{{"resource", r + "/vault/file.txt"}}},
                                                     {"allow", false}}}}});
    const QJsonObject answer =
        agent.call(".rmm.os.filesystem.renameobject", QJsonArray{r + "/file.txt", r + "/vault/file.txt", "file"});
    EXPECT_EQ(args(answer), (QJsonArray{"ERROR", "action_not_authorized"})) << text(answer).toStdString();
    EXPECT_TRUE(QFileInfo::exists(r + "/file.txt"));
    EXPECT_FALSE(QFileInfo::exists(r + "/vault/file.txt"));
}

QJsonObject uploadNamed(DevServer& server, const QString& name)
{
    for (const QJsonValue& u : server.control("GET", "/control/uploads").toObject().value("uploads").toArray())
        if (u.toObject().value("filename").toString() == name)
            return u.toObject();
    return {};
}

QString fileSha256(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return QString::fromLatin1(h.result().toHex());
}

TEST_F(RfbIntegration, UploadsTakeTheSmallAndTheLargePath)
{
    Corvanta::Test::makeDirs(work.file("up"));
    const QString up = QFileInfo(QString::fromStdString(work.file("up"))).canonicalFilePath();
    // What the agent's private temporary folder holds before the uploads
    // (other workers keep folders of their own there).
    const QDir temp(QString::fromStdString(agent.root().file("opt/CorvantaAgent/programdata/tmp")));
    const auto tempEntries = [&] {
        QStringList entries = temp.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        entries.sort();
        return entries;
    };
    const QStringList before = tempEntries();
    // 70 MiB of varied bytes: above the 1 MiB threshold.
    const QString large = up + "/large-70m.bin";
    {
        QFile f(large);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < 70; ++i) {
            for (int j = 0; j < block.size(); ++j)
                block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
            f.write(block);
        }
    }
    const QString small = up + "/small.txt";
    {
        QFile f(small);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1000, 's'));
    }
    const int uploadPort = agent.server().info().value("upload_port").toInt();
    const QJsonObject bigAnswer = agent.call(
        ".rmm.xfer.upload.file", {},
        QJsonObject{{"url", QStringLiteral("https://127.0.0.1:%1/upload/large").arg(uploadPort)}, {"file_spec", large}});
    ASSERT_EQ(args(bigAnswer), QJsonArray{"CONNECTED"}) << text(bigAnswer).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", large}, 60000))
        << agent.activities().join("\n").toStdString() << agent.log();
    const QJsonObject bigUpload = uploadNamed(agent.server(), "large-70m.bin");
    EXPECT_EQ(bigUpload.value("sha256").toString(), fileSha256(large));
    EXPECT_EQ(bigUpload.value("listener").toString(), "raw");

    const QJsonObject smallAnswer = agent.call(
        ".rmm.xfer.upload.file", {},
        QJsonObject{{"url", agent.server().baseUrl() + "/upload/small"}, {"file_spec", small}});
    ASSERT_EQ(args(smallAnswer), QJsonArray{"CONNECTED"}) << text(smallAnswer).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", small}))
        << agent.activities().join("\n").toStdString() << agent.log();
    const QJsonObject smallUpload = uploadNamed(agent.server(), "small.txt");
    EXPECT_EQ(smallUpload.value("sha256").toString(), fileSha256(small));
    EXPECT_EQ(smallUpload.value("query").toObject().value("filesize").toString(), "1000");
    // No copies left in the agent's private temporary folder.
    EXPECT_EQ(tempEntries(), before) << tempEntries().join(",").toStdString();
}

// An upload through a linked folder sends the file the link leads to, and
// its activity names the path as the server gave it, on both paths; so does
// a download into that folder.
TEST_F(RfbIntegration, TransfersThroughALinkedFolderAreNamedAsGiven)
{
    Corvanta::Test::makeDirs(work.file("reg/real"));
    const QString reg = QFileInfo(QString::fromStdString(work.file("reg"))).canonicalFilePath();
    ASSERT_EQ(::symlink("real", (reg + "/rel-lnk").toLocal8Bit().constData()), 0);
    struct Case {
        const char* name;
        int size;
        const char* url; // the small file's API or the raw upload listener
    };
    const int uploadPort = agent.server().info().value("upload_port").toInt();
    const Case cases[] = {{"small-lnk.txt", 1000, "api"}, {"big30.bin", 3 << 20, "raw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString real = reg + "/real/" + c.name;
        {
            QFile f(real);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            QByteArray bytes(c.size, Qt::Uninitialized);
            for (int i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>((i * 13 + c.size) & 0xff);
            f.write(bytes);
        }
        const QString given = reg + "/rel-lnk/" + c.name;
        const QString url = QLatin1String(c.url) == "raw"
                                ? QStringLiteral("https://127.0.0.1:%1/upload/lnk").arg(uploadPort)
                                : agent.server().baseUrl() + "/upload/lnk";
        const QJsonObject answer = agent.call(".rmm.xfer.upload.file", {}, QJsonObject{{"url", url}, {"file_spec", given}});
        ASSERT_EQ(args(answer), QJsonArray{"CONNECTED"}) << text(answer).toStdString();
        ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", given}, 60000))
            << agent.activities().join("\n").toStdString() << agent.log();
        for (const QString& activity : agent.activities())
            EXPECT_FALSE(activity.contains(real)) << activity.toStdString();
        EXPECT_EQ(uploadNamed(agent.server(), c.name).value("sha256").toString(), fileSha256(real));
    }

    // A download into the linked folder is named the same way and lands in
    // the folder the link leads to.
    const QJsonObject stored =
        agent.server()
            .control("POST", "/control/file", QJsonObject{{"name", "rfb/lnk-in.txt"}, {"body_text", "through a link"}})
            .toObject();
    const QString given = reg + "/rel-lnk/lnk-in.txt";
    const QJsonObject answer = agent.call(".rmm.xfer.download.file", {},
                                          QJsonObject{{"url", stored.value("url").toString()}, {"file_spec", given}});
    ASSERT_EQ(args(answer), QJsonArray{"CONNECTED"}) << text(answer).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", given}))
        << agent.activities().join("\n").toStdString() << agent.log();
    for (const QString& activity : agent.activities())
        EXPECT_FALSE(activity.contains(reg + "/real/lnk-in.txt")) << activity.toStdString();
    QFile placed(reg + "/real/lnk-in.txt");
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(placed.readAll(), QByteArray("through a link"));
}

// The first number after `label` on its line of /proc/<pid>/<file>; -1 when unknown.
qint64 procNumber(qint64 pid, const char* file, const QByteArray& label)
{
    QFile table(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : table.readAll().split('\n'))
        if (line.startsWith(label)) {
            bool ok = false;
            const qint64 value = line.mid(label.size()).simplified().split(' ').first().toLongLong(&ok);
            return ok ? value : -1;
        }
    return -1;
}

// The soft limit of open files of a process.
qint64 softOpenFileLimit(qint64 pid)
{
    return procNumber(pid, "limits", "Max open files");
}

TEST_F(RfbIntegration, ASelectionSpanningMoreFoldersThanTheDescriptorLimitIsCompressedAndDeletedWhole)
{
    ASSERT_EQ(softOpenFileLimit(agent.pid()), static_cast<qint64>(kServiceOpenFiles))
        << "the agent must run at a service's default limit, else this proves nothing";
    // One file in each of 1,100 folders: more folders than the agent may
    // have descriptors open.
    constexpr int kFolders = 1100;
    QJsonArray objects;
    QStringList files;
    Corvanta::Test::makeDirs(work.file("spread"));
    Corvanta::Test::makeDirs(work.file("spread-out"));
    const QString spread = QFileInfo(QString::fromStdString(work.file("spread"))).canonicalFilePath();
    for (int i = 0; i < kFolders; ++i) {
        const std::string relative = "spread/d" + std::to_string(i) + "/f" + std::to_string(i) + ".txt";
        work.write(relative, "file " + std::to_string(i));
        files << spread + QStringLiteral("/d%1/f%1.txt").arg(i);
        objects.append(QJsonObject{{"type", "file"}, {"path", files.last()}});
    }
    const QString out = QFileInfo(QString::fromStdString(work.file("spread-out"))).canonicalFilePath();

    const QJsonObject compressed =
        agent.call(".rmm.os.filesystem.compress", {}, QJsonObject{{"archive_folder", out + "/"}, {"objects", objects}},
                   false, 120);
    ASSERT_EQ(args(compressed), QJsonArray{"OK"}) << text(compressed).toStdString() << agent.log();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_COMPRESS_FILE_SUCCESS", out + "/VemraCompressedFile_"}, 120000))
        << agent.activities().join("\n").toStdString();
    const QStringList archives = QDir(out).entryList(QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries((out + "/" + archives[0]).toStdString(), entries));
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kFolders));

    const QJsonObject deleted =
        agent.call(".rmm.os.filesystem.deleteobject", {}, QJsonObject{{"objects", objects}}, false, 120);
    ASSERT_EQ(args(deleted), QJsonArray{"OK"}) << text(deleted).toStdString().substr(0, 2000) << agent.log();
    int left = 0;
    for (const QString& file : files)
        left += QFileInfo::exists(file) ? 1 : 0;
    EXPECT_EQ(left, 0);
    // The agent has descriptors to spare afterwards: it still answers.
    EXPECT_EQ(args(agent.call(".rmm.os.filesystem.volumes", {})), QJsonArray{"OK"});
}

TEST_F(RfbIntegration, CompressIntoAFolderPastThePathLengthLimit)
{
    work.write("deep-source/a.txt", "alpha");
    const QString source = QFileInfo(QString::fromStdString(work.file("deep-source"))).canonicalFilePath() + "/a.txt";
    // Twenty folders of 250 characters: a path no single system call takes,
    // made (and looked into) one step at a time.
    Corvanta::Test::makeDirs(work.file("deep"));
    std::string deep = QFileInfo(QString::fromStdString(work.file("deep"))).canonicalFilePath().toStdString();
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string step(250, 'd');
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::mkdirat(fd, step.c_str(), 0755), 0);
        const int next = ::openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
        deep += "/" + step;
    }
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    const QString folder = QString::fromStdString(deep);
    // The archives in the deepest folder.
    const auto archivesThere = [fd] {
        QStringList names;
        DIR* dir = ::fdopendir(::dup(fd));
        while (const dirent* e = dir ? ::readdir(dir) : nullptr)
            if (QByteArray(e->d_name).startsWith("VemraCompressedFile_"))
                names << QString::fromUtf8(e->d_name);
        if (dir)
            ::closedir(dir);
        return names;
    };
    struct Case {
        const char* name;
        QString archiveFolder;
        QJsonArray answer;
    };
    const Case cases[] = {
        {"the folder exists", folder + "/", QJsonArray{"OK"}},
        {"a folder below it does not", folder + "/missing/", QJsonArray{"ERROR", "archive_folder_not_exist"}},
    };
    for (const Case& c : cases) {
        const QJsonObject answer = agent.call(
            ".rmm.os.filesystem.compress", {},
            QJsonObject{{"archive_folder", c.archiveFolder},
                        {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", source}}}}});
        EXPECT_EQ(args(answer), c.answer) << c.name << " " << text(answer).toStdString();
    }
    EXPECT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_COMPRESS_FILE_SUCCESS", folder + "/VemraCompressedFile_"}))
        << agent.activities().join("\n").toStdString().substr(0, 4000);
    const QStringList archives = archivesThere();
    ASSERT_EQ(archives.size(), 1) << archives.join(",").toStdString();
    const int archive = ::openat(fd, archives[0].toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(archive, 0);
    Corvanta::Common::ZipEntries entries;
    EXPECT_TRUE(Corvanta::Common::getZipEntries("/proc/self/fd/" + std::to_string(archive), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/a.txt");
    ::close(archive);
    ::close(fd);
    // The temporary folder's own removal stops at the path limit; rm walks any depth.
    EXPECT_EQ(QProcess::execute("rm", {"-rf", QString::fromStdString(work.file("deep"))}), 0);
}

// ---- hostile trees and huge files ------------------------------------------------------------

qint64 residentKib(qint64 pid)
{
    return procNumber(pid, "status", "VmRSS:");
}

TEST_F(RfbIntegration, ASearchThroughALinkFanAndAPseudoFileSystemEndsWhileVolumesAnswer)
{
    if (!agent.namespaced())
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no pseudo file system can be mounted for the agent";
    const QString tree = agent.fixture("tree");
    for (const char* file : {"a/report-1.txt", "b/c/report-2.txt", "b/notes.txt"}) {
        const QString path = tree + "/" + file;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // In every folder a fan of links back into the tree, to the machine's
    // root and to the pseudo file system: followed, any of them makes the
    // walk endless.
    const QStringList targets{tree, tree + "/a", tree + "/b/c", "/", tree + "/kernel", "/proc/self"};
    for (const QString& folder : {tree, tree + "/a", tree + "/b", tree + "/b/c"})
        for (int i = 0; i < targets.size(); ++i)
            ASSERT_EQ(::symlink(targets[i].toUtf8().constData(), (folder + "/fan" + QString::number(i)).toUtf8().constData()),
                      0);

    std::atomic<bool> done{false};
    QJsonObject found;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds searchTook{0};
    std::thread search([&] {
        found = agent.call(".rmm.os.filesystem.search", QJsonArray{tree, "report"}, {}, false, 60);
        searchTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        done = true;
    });
    std::chrono::milliseconds slowest{0};
    int volumeCalls = 0;
    do {
        const auto asked = std::chrono::steady_clock::now();
        const QJsonObject volumes = agent.call(".rmm.os.filesystem.volumes", {});
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_EQ(args(volumes), QJsonArray{"OK"}) << text(volumes).toStdString();
        slowest = std::max(slowest, took);
        ++volumeCalls;
    } while (!done);
    search.join();
    std::cout << "search answered in " << searchTook.count() << " ms; " << volumeCalls
              << " volumes calls meanwhile, the slowest " << slowest.count() << " ms" << std::endl;
    EXPECT_LT(slowest.count(), 1000);
    // Within the agent's 30 s budget, and the walk was never cut.
    EXPECT_LT(searchTook.count(), 30000);
    ASSERT_EQ(args(found), QJsonArray{"OK"}) << text(found).toStdString();
    EXPECT_EQ(kwargs(found).value("search_result").toArray(),
              (QJsonArray{tree + "/a/report-1.txt", tree + "/b/c/report-2.txt"}))
        << text(found).toStdString();
    EXPECT_FALSE(kwargs(found).contains("truncated")) << text(found).toStdString();
}

TEST_F(RfbIntegration, DeleteRefusesAMountPointAndKeepsWhatIsMountedInsideAFolder)
{
    if (!agent.namespaced())
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no mount can be made for the agent";
    const QString holder = agent.fixture("holder");
    QFile other(holder + "/other.txt");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    ASSERT_TRUE(QFileInfo::exists(agent.agentView(holder + "/mnt/keep.txt")));

    const QString kernel = agent.fixture("tree/kernel");
    const QJsonObject refused = agent.call(".rmm.os.filesystem.deleteobject", {},
                                           QJsonObject{{"objects", QJsonArray{QJsonObject{{"type", "folder"}, {"path", kernel}}}}});
    EXPECT_EQ(args(refused).at(0).toString(), "ERROR") << text(refused).toStdString();
    EXPECT_TRUE(args(refused).at(1).toString().contains(kernel + " is the mount point of a file system and is never removed"))
        << text(refused).toStdString();

    const QJsonObject answer = agent.call(".rmm.os.filesystem.deleteobject", {},
                                          QJsonObject{{"objects", QJsonArray{QJsonObject{{"type", "folder"}, {"path", holder}}}}});
    EXPECT_EQ(args(answer).at(0).toString(), "ERROR") << text(answer).toStdString();
    EXPECT_TRUE(args(answer).at(1).toString().contains(holder + "/mnt is the mount point of another file system"))
        << text(answer).toStdString();
    EXPECT_FALSE(QFileInfo::exists(holder + "/other.txt"));
    EXPECT_TRUE(QFileInfo::exists(agent.agentView(holder + "/mnt/keep.txt")));
    EXPECT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_DELETE_OBJECT_FAILED", holder}))
        << agent.activities().join("\n").toStdString();
}

TEST_F(RfbIntegration, ATwoGibDownloadKeepsTheAgentsMemoryFlat)
{
    constexpr qint64 size = 2LL * 1024 * 1024 * 1024;
    const QString sparse = QString::fromStdString(work.file("sparse-2g.bin"));
    {
        QFile f(sparse);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    const auto putStarted = std::chrono::steady_clock::now();
    const QJsonObject stored = agent.server().putFile("rfb/sparse-2g.bin", sparse);
    ASSERT_EQ(stored.value("size").toDouble(), static_cast<double>(size)) << text(stored).toStdString();
    const auto putTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - putStarted);

    Corvanta::Test::makeDirs(work.file("big"));
    const QString folder = QFileInfo(QString::fromStdString(work.file("big"))).canonicalFilePath();
    const QString target = folder + "/placed-2g.bin";
    const qint64 before = residentKib(agent.pid());
    ASSERT_GT(before, 0);
    qint64 peak = before;
    const auto started = std::chrono::steady_clock::now();
    const QJsonObject answer = agent.call(".rmm.xfer.download.file", {},
                                          QJsonObject{{"url", stored.value("url").toString()}, {"file_spec", target}});
    ASSERT_EQ(args(answer), QJsonArray{"CONNECTED"}) << text(answer).toStdString();
    const bool placed = waitFor(
        [&] {
            peak = std::max(peak, residentKib(agent.pid()));
            for (const QString& a : agent.activities())
                if (a.contains(target))
                    return true;
            return false;
        },
        150000, 50);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const qint64 grownMib = (peak - before) / 1024;
    std::cout << "2 GiB download: stored on the server in " << putTook.count() << " ms, placed in " << took.count()
              << " ms; agent resident memory " << before / 1024 << " MiB before, peak " << peak / 1024
              << " MiB, growth " << grownMib << " MiB" << std::endl;
    ASSERT_TRUE(placed) << agent.log();
    EXPECT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", target}))
        << agent.activities().join("\n").toStdString();
    EXPECT_LT(grownMib * 1024, Corvanta::Test::residentGrowthBoundKib(64 * 1024));
    EXPECT_EQ(QFileInfo(target).size(), size);
    // Zeros at the start, the middle and the end, and nothing of the
    // download's own left beside the target.
    QFile got(target);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    for (qint64 at : {qint64(0), size / 2, size - 4096}) {
        ASSERT_TRUE(got.seek(at));
        EXPECT_EQ(got.read(4096), QByteArray(4096, '\0')) << at;
    }
    got.close();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"placed-2g.bin"});
    QFile::remove(target);
}

// ---- a local user who swaps folders while the server decides ------------------------------

constexpr uid_t kUserUid = 65534;

// What the local user does while the server holds its answer: swap the
// folder "dir" with the link "link" beside it (renameat2 RENAME_EXCHANGE),
// or put the FIFO "dir/pipe" in place of "dir/a.txt".
enum class Swap { FolderForLink, FifoForFile };

// Runs the swap in a child process that has become the user (uid and gid
// 65534, no groups); the folder is opened before, so the user needs no way
// into the test's own folders. True when the swap was made.
bool swapAsUser(const std::string& area, Swap swap)
{
    const int areaFd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (areaFd < 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the test process has threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUserUid, kUserUid, kUserUid) != 0 ||
            ::setresuid(kUserUid, kUserUid, kUserUid) != 0)
            ::_exit(2);
        int rc = -1;
        if (swap == Swap::FolderForLink)
            rc = ::renameat2(areaFd, "dir", areaFd, "link", RENAME_EXCHANGE);
        else
            rc = ::renameat(areaFd, "dir/pipe", areaFd, "dir/a.txt");
        ::_exit(rc == 0 ? 0 : 1);
    }
    ::close(areaFd);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The user (uid 65534) exchanging "dir" and "link" of the area without a
// pause, in a child process, until stop() ends it.
class SwapLoop {
public:
    explicit SwapLoop(const std::string& area)
    {
        const int areaFd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (areaFd < 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls from here on: the test process has threads.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUserUid, kUserUid, kUserUid) != 0 ||
                ::setresuid(kUserUid, kUserUid, kUserUid) != 0)
                ::_exit(2);
            while (::renameat2(areaFd, "dir", areaFd, "link", RENAME_EXCHANGE) == 0) {
            }
            ::_exit(1);
        }
        ::close(areaFd);
    }
    ~SwapLoop() { stop(); }
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;

    // Ends the loop; true when it was still swapping until then.
    bool stop()
    {
        if (child_ <= 0)
            return false;
        ::kill(child_, SIGKILL);
        int status = 0;
        const bool killed = ::waitpid(child_, &status, 0) == child_ && WIFSIGNALED(status);
        child_ = -1;
        return killed;
    }

private:
    pid_t child_ = -1;
};

// Whether the user (uid 65534) can open path for reading.
bool readableByUser(const std::string& path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUserUid, kUserUid, kUserUid) != 0 ||
            ::setresuid(kUserUid, kUserUid, kUserUid) != 0)
            ::_exit(2);
        ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every entry below folder with its content (folders marked), links not
// followed: what "nothing was touched" compares.
QStringList snapshot(const QString& folder)
{
    QStringList out;
    const std::function<void(const QString&)> walk = [&](const QString& dir) {
        for (const QFileInfo& e : QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                          QDir::NoDotAndDotDot, QDir::Name)) {
            if (e.isSymLink()) {
                out << e.filePath() + " -> " + e.symLinkTarget();
            } else if (e.isDir()) {
                out << e.filePath() + "/";
                walk(e.filePath());
            } else {
                QFile f(e.filePath());
                out << e.filePath() + " = " + (f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().toHex()) : "?");
            }
        }
    };
    walk(folder);
    return out;
}

class RfbSwapIntegration : public RfbIntegration {
protected:
    void SetUp() override
    {
        RfbIntegration::SetUp();
        if (HasFatalFailure())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "the local user's swap needs root to make the user's folders";
        agent.server().control("DELETE", "/control/script");
    }
    void TearDown() override
    {
        agent.server().control("DELETE", "/control/script");
        RfbIntegration::TearDown();
    }

    // A fresh case: the user's area (owned by the user) holding "dir" (the
    // user's folder: a.txt, the folder victim, the FIFO pipe), "link" (a
    // link to the root-only folder "secret") and "out"; "secret" beside it
    // holds root's 0600 a.txt and its own folder victim.
    void makeCase(const std::string& name)
    {
        base = work.file(name);
        area = base + "/area";
        secret = base + "/secret";
        Corvanta::Test::makeDirs(area + "/dir/victim");
        Corvanta::Test::makeDirs(area + "/out");
        Corvanta::Test::makeDirs(secret + "/victim");
        ::chmod(secret.c_str(), 0700);
        work.write(name + "/area/dir/a.txt", "the user's own file", 0644);
        work.write(name + "/area/own.txt", "the user's other file", 0644);
        work.write(name + "/area/dir/victim/inside.txt", "user", 0644);
        work.write(name + "/secret/a.txt", "root only", 0600);
        work.write(name + "/secret/victim/inside.txt", "root only", 0600);
        ASSERT_EQ(::mkfifo((area + "/dir/pipe").c_str(), 0644), 0);
        ASSERT_EQ(::symlink(secret.c_str(), (area + "/link").c_str()), 0);
        for (const std::string& p : {area, area + "/own.txt", area + "/dir", area + "/dir/a.txt", area + "/dir/victim",
                                     area + "/dir/victim/inside.txt", area + "/dir/pipe", area + "/out", area + "/link"})
            ASSERT_EQ(::lchown(p.c_str(), kUserUid, kUserUid), 0) << p;
        ::chmod(area.c_str(), 0755);
        ::chmod((area + "/dir").c_str(), 0755);
        areaText = QFileInfo(QString::fromStdString(area)).canonicalFilePath();
        secretText = QFileInfo(QString::fromStdString(secret)).canonicalFilePath();
    }

    // Calls procedure while the server holds its first authorisation
    // answer (2 s); once the question about `asked` has arrived, the user
    // swaps. The answer of the call.
    QJsonObject callWhileSwapping(const QString& procedure, const QJsonArray& args, const QJsonObject& kwargs,
                                  const QString& asked, Swap swap, bool& swapped)
    {
        agent.server().control("POST", "/control/script",
                               QJsonObject{{"path", "/ws/agent/access/authorize"}, {"method", "POST"}, {"delay", 2}});
        const int since = agent.server().lastRequestId();
        QJsonObject answer;
        std::thread call([&] { answer = agent.call(procedure, args, kwargs); });
        const bool askedFirst = waitFor(
            [&] {
                for (const QJsonValue& r : agent.server().requests("/ws/agent/access/authorize", since))
                    if (r.toObject().value("json").toObject().value("resource").toString() == asked)
                        return true;
                return false;
            },
            20000, 20);
        swapped = askedFirst && swapAsUser(area, swap);
        call.join();
        return answer;
    }

    std::string base, area, secret;
    QString areaText, secretText;
};

TEST_F(RfbSwapIntegration, WhatTheServerApprovedIsWhatIsTouchedWhileTheUserSwapsAFolder)
{
    struct Case {
        const char* name;
        QString procedure;
        std::function<QJsonArray(const QString& dir)> args;
        std::function<QJsonObject(const QString& dir, const QString& area)> kwargs;
        // The resource of the question the swap waits for.
        std::function<QString(const QString& dir, const QString& area)> asked;
        Swap swap;
    };
    const QString uploadUrl = agent.server().baseUrl() + "/upload/swap";
    const QString downloadUrl = agent.server()
                                    .control("POST", "/control/file",
                                             QJsonObject{{"name", "rfb/swap.bin"}, {"body_text", "from the server"}})
                                    .toObject()
                                    .value("url")
                                    .toString();
    const auto none = [](const QString&) { return QJsonArray(); };
    const auto noKw = [](const QString&, const QString&) { return QJsonObject(); };
    const Case cases[] = {
        {"compress of a file in the swapped folder", ".rmm.os.filesystem.compress", none,
         [](const QString& dir, const QString& area) {
             return QJsonObject{{"archive_folder", area + "/out/"},
                                {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", dir + "/a.txt"}}}}};
         },
         [](const QString& dir, const QString&) { return dir + "/a.txt"; }, Swap::FolderForLink},
        {"compress into the swapped folder", ".rmm.os.filesystem.compress", none,
         [](const QString& dir, const QString& area) {
             return QJsonObject{{"archive_folder", dir + "/"},
                                {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", area + "/own.txt"}}}}};
         },
         [](const QString&, const QString& area) { return area + "/own.txt"; }, Swap::FolderForLink},
        {"delete of a folder in the swapped folder", ".rmm.os.filesystem.deleteobject", none,
         [](const QString& dir, const QString&) {
             return QJsonObject{{"objects", QJsonArray{QJsonObject{{"type", "folder"}, {"path", dir + "/victim"}},
                                                       QJsonObject{{"type", "file"}, {"path", dir + "/a.txt"}}}}};
         },
         [](const QString& dir, const QString&) { return dir + "/victim|" + dir + "/a.txt|"; }, Swap::FolderForLink},
        {"download into the swapped folder", ".rmm.xfer.download.file", none,
         [downloadUrl](const QString& dir, const QString&) {
             return QJsonObject{{"url", downloadUrl}, {"file_spec", dir + "/new.bin"}};
         },
         [](const QString& dir, const QString&) { return dir + "/new.bin"; }, Swap::FolderForLink},
        {"download over a file in the swapped folder", ".rmm.xfer.download.file", none,
         [downloadUrl](const QString& dir, const QString&) {
             return QJsonObject{{"url", downloadUrl}, {"file_spec", dir + "/a.txt"}};
         },
         [](const QString& dir, const QString&) { return dir + "/a.txt"; }, Swap::FolderForLink},
        {"listing of the swapped folder", ".rmm.os.filesystem.dirlist",
         [](const QString& dir) { return QJsonArray{dir, 0, 0, ""}; }, noKw,
         [](const QString& dir, const QString&) { return dir; }, Swap::FolderForLink},
        {"search of the swapped folder", ".rmm.os.filesystem.search",
         [](const QString& dir) { return QJsonArray{dir, "a"}; }, noKw,
         [](const QString& dir, const QString&) { return dir; }, Swap::FolderForLink},
        {"rename in the swapped folder", ".rmm.os.filesystem.renameobject",
         [](const QString& dir) { return QJsonArray{dir + "/a.txt", dir + "/b.txt", "file"}; }, noKw,
         [](const QString& dir, const QString&) { return dir + "/a.txt"; }, Swap::FolderForLink},
        {"new folder in the swapped folder", ".rmm.os.filesystem.createfolder",
         [](const QString& dir) { return QJsonArray{dir + "/made"}; }, noKw,
         [](const QString& dir, const QString&) { return dir + "/made"; }, Swap::FolderForLink},
        {"upload of a file in the swapped folder", ".rmm.xfer.upload.file", none,
         [uploadUrl](const QString& dir, const QString&) {
             return QJsonObject{{"url", uploadUrl}, {"file_spec", dir + "/a.txt"}};
         },
         [](const QString& dir, const QString&) { return dir + "/a.txt"; }, Swap::FolderForLink},
        {"upload of a file the user turns into a FIFO", ".rmm.xfer.upload.file", none,
         [uploadUrl](const QString& dir, const QString&) {
             return QJsonObject{{"url", uploadUrl}, {"file_spec", dir + "/a.txt"}};
         },
         [](const QString& dir, const QString&) { return dir + "/a.txt"; }, Swap::FifoForFile},
        {"compress of a file the user turns into a FIFO", ".rmm.os.filesystem.compress", none,
         [](const QString& dir, const QString& area) {
             return QJsonObject{{"archive_folder", area + "/out/"},
                                {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", dir + "/a.txt"}}}}};
         },
         [](const QString& dir, const QString&) { return dir + "/a.txt"; }, Swap::FifoForFile},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeCase("swap" + std::to_string(n++));
        if (HasFatalFailure())
            return;
        const QString dir = areaText + "/dir";
        const QStringList secretBefore = snapshot(secretText);
        const int since = agent.server().lastRequestId();
        const int uploadsBefore = agent.server().control("GET", "/control/uploads").toObject().value("uploads").toArray().size();
        bool swapped = false;
        const QJsonObject answer =
            callWhileSwapping(c.procedure, c.args(dir), c.kwargs(dir, areaText), c.asked(dir, areaText), c.swap, swapped);
        ASSERT_TRUE(swapped) << "the user's swap was not made while the server decided";
        EXPECT_EQ(QJsonDocument(args(answer)).toJson(QJsonDocument::Compact).toStdString(),
                  R"(["ERROR","action_not_authorized"])")
            << text(answer).toStdString();

        // Root's folder is as it was, and the server was never asked about it.
        EXPECT_EQ(snapshot(secretText).join("\n").toStdString(), secretBefore.join("\n").toStdString());
        for (const QJsonValue& r : agent.server().requests("/ws/agent/access/authorize", since))
            EXPECT_FALSE(r.toObject().value("json").toObject().value("resource").toString().contains(secretText))
                << text(r).toStdString();
        // Nothing was made, archived or sent for the refused call.
        EXPECT_TRUE(QDir(areaText + "/out").isEmpty());
        const QString userFolder = areaText + (c.swap == Swap::FolderForLink ? "/link" : "/dir");
        for (const char* made : {"/b.txt", "/made", "/new.bin"})
            EXPECT_FALSE(QFileInfo::exists(userFolder + made)) << made;
        EXPECT_TRUE(QFileInfo::exists(userFolder + "/victim/inside.txt"));
        EXPECT_EQ(agent.server().control("GET", "/control/uploads").toObject().value("uploads").toArray().size(),
                  uploadsBefore);
    }
    // Nothing queued by a refused call arrives later either: a compress and
    // an upload that are approved come through, and the earlier ones do not.
    makeCase("after");
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject ok = agent.call(
        ".rmm.os.filesystem.compress", {},
        QJsonObject{{"archive_folder", areaText + "/out/"},
                    {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", areaText + "/dir/a.txt"}}}}});
    ASSERT_EQ(args(ok), QJsonArray{"OK"}) << text(ok).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_COMPRESS_FILE_SUCCESS", areaText + "/out/"}))
        << agent.activities().join("\n").toStdString();
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(QDir(QString::fromStdString(work.file("swap" + std::to_string(i) + "/area/out"))).isEmpty()) << i;
}

TEST_F(RfbSwapIntegration, AnUploadSendsOnlyWhatTheServerWasAskedAboutWhileTheUserSwapsWithoutPause)
{
    const QString userBytes = QString::fromLatin1(
        QCryptographicHash::hash("the user's own file", QCryptographicHash::Sha256).toHex());
    const QString rootBytes =
        QString::fromLatin1(QCryptographicHash::hash("root only", QCryptographicHash::Sha256).toHex());
    struct Case {
        const char* name;
        // Where the upload goes: one small file takes the server's HTTPS
        // API, the archive of several files the raw upload listener.
        QString base;
        // The call's keyword arguments for "dir/a.txt" (and, in the objects
        // form, the user's other file beside it).
        std::function<QJsonObject(const QString& url, const QString& area)> kwargs;
    };
    const QString rawListener =
        QStringLiteral("https://127.0.0.1:%1").arg(agent.server().info().value("upload_port").toInt());
    const Case cases[] = {
        {"file_spec", agent.server().baseUrl(),
         [](const QString& url, const QString& area) {
             return QJsonObject{{"url", url}, {"file_spec", area + "/dir/a.txt"}};
         }},
        {"objects", rawListener,
         [](const QString& url, const QString& area) {
             return QJsonObject{{"url", url},
                                {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", area + "/dir/a.txt"}},
                                                       QJsonObject{{"type", "file"}, {"path", area + "/own.txt"}}}}};
         }},
    };
    constexpr int kCalls = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeCase(std::string("race-") + c.name);
        ASSERT_FALSE(HasFatalFailure());
        int sent = 0;
        int mismatches = 0;
        int lost = 0; // answered "CONNECTED", yet nothing arrived
        QStringList seen;
        SwapLoop swapping(area);
        for (int i = 0; i < kCalls; ++i) {
            const QString path = QStringLiteral("/upload/race-%1-%2").arg(c.name).arg(i);
            const int since = agent.server().lastRequestId();
            const QJsonObject answer =
                agent.call(".rmm.xfer.upload.file", {}, c.kwargs(c.base + path, areaText));
            QString asked;
            for (const QJsonValue& r : agent.server().requests("/ws/agent/access/authorize", since)) {
                const QJsonObject body = r.toObject().value("json").toObject();
                if (body.value("action").toString() == "UPLOAD")
                    asked = body.value("resource").toString();
            }
            if (args(answer) != QJsonArray{"CONNECTED"})
                continue;
            // What arrived for this call, and which file it is.
            QJsonObject upload;
            if (!waitFor(
                    [&] {
                        for (const QJsonValue& u :
                             agent.server().control("GET", "/control/uploads").toObject().value("uploads").toArray())
                            if (u.toObject().value("path").toString() == path)
                                upload = u.toObject();
                        return !upload.isEmpty();
                    },
                    10000)) {
                ++lost;
                seen << asked + " -> nothing arrived";
                continue;
            }
            ++sent;
            QString digest = upload.value("sha256").toString();
            if (c.name == std::string("objects")) {
                const auto digests =
                    Corvanta::Common::zipEntryDigests(upload.value("storedAt").toString().toStdString());
                digest.clear();
                for (const auto& [entry, sha] : digests)
                    if (QString::fromStdString(entry).endsWith("a.txt"))
                        digest = QString::fromStdString(sha);
            }
            // The file the server was asked about is the file it got.
            const QString askedFile = asked.section('|', 0, 0);
            const QString expected = askedFile == areaText + "/dir/a.txt" ? userBytes
                                     : askedFile == secretText + "/a.txt"  ? rootBytes
                                                                           : QString();
            seen << askedFile + (digest == rootBytes ? " -> root's file" : digest == userBytes ? " -> the user's file" : " -> ?");
            if (expected.isEmpty() || digest != expected)
                ++mismatches;
        }
        EXPECT_TRUE(swapping.stop()) << "the user's swapping stopped early";
        std::cout << c.name << ": " << sent << " of " << kCalls << " calls sent a file while the user swapped, "
                  << mismatches << " other than the one the server was asked about, " << lost
                  << " connected without sending" << std::endl;
        EXPECT_EQ(mismatches, 0) << seen.join("\n").toStdString();
        EXPECT_EQ(lost, 0) << seen.join("\n").toStdString();
        EXPECT_GT(sent, 0) << "no call sent anything: the race proves nothing";
    }
}

TEST_F(RfbSwapIntegration, AnArchiveOfPrivateFilesIsPrivate)
{
    makeCase("private");
    ASSERT_FALSE(HasFatalFailure());
    // Root's own 0600 file in a folder root approved; the archive lands in
    // a folder the user can enter.
    Corvanta::Test::makeDirs(work.file("private/shared"));
    ::chmod(work.file("private/shared").c_str(), 0755);
    ::chmod(work.file("private").c_str(), 0755);
    ::chmod(work.path().c_str(), 0755);
    const QString shared = QFileInfo(QString::fromStdString(work.file("private/shared"))).canonicalFilePath();
    const QJsonObject answer = agent.call(
        ".rmm.os.filesystem.compress", {},
        QJsonObject{{"archive_folder", shared + "/"},
                    {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", secretText + "/a.txt"}}}}});
    ASSERT_EQ(args(answer), QJsonArray{"OK"}) << text(answer).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_COMPRESS_FILE_SUCCESS", shared + "/"}))
        << agent.activities().join("\n").toStdString();
    const QStringList archives = QDir(shared).entryList(QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    const std::string archive = (shared + "/" + archives[0]).toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(readableByUser(archive));
    EXPECT_TRUE(readableByUser(work.file("private/area/dir/a.txt"))) << "the user's own file must be readable: "
                                                                        "else the check above proves nothing";
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries(archive, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/a.txt");
}

TEST_F(RfbSwapIntegration, AFifoIsRefusedAtOnceAndHoldsNothing)
{
    makeCase("fifo");
    ASSERT_FALSE(HasFatalFailure());
    const QString pipe = areaText + "/dir/pipe";
    struct Case {
        QString procedure;
        QJsonObject kwargs;
        const char* activity;
    };
    const Case cases[] = {
        {".rmm.xfer.upload.file",
         QJsonObject{{"url", agent.server().baseUrl() + "/upload/fifo"}, {"file_spec", pipe}},
         "REMOTE_TOOLS_FILE_TRANSFER_FAILED"},
        {".rmm.xfer.upload.file",
         QJsonObject{{"url", agent.server().baseUrl() + "/upload/fifo"},
                     {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", pipe}},
                                            QJsonObject{{"type", "file"}, {"path", areaText + "/dir/a.txt"}}}}},
         "REMOTE_TOOLS_FILE_TRANSFER_FAILED"},
        {".rmm.os.filesystem.compress",
         QJsonObject{{"archive_folder", areaText + "/out/"},
                     {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", pipe}}}}},
         "REMOTE_TOOLS_COMPRESS_FILE_FAILED"},
    };
    for (const Case& c : cases) {
        const auto asked = std::chrono::steady_clock::now();
        const QJsonObject answer = agent.call(c.procedure, {}, c.kwargs, false, 10);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_EQ(args(answer), (QJsonArray{"ERROR", "access_denied"})) << text(answer).toStdString();
        EXPECT_LT(took.count(), 5000) << c.procedure.toStdString();
        EXPECT_TRUE(agent.waitForActivity({c.activity, pipe})) << agent.activities().join("\n").toStdString();
        const auto volumesAsked = std::chrono::steady_clock::now();
        const QJsonObject volumes = agent.call(".rmm.os.filesystem.volumes", {});
        const auto volumesTook =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - volumesAsked);
        EXPECT_EQ(args(volumes), QJsonArray{"OK"}) << text(volumes).toStdString();
        EXPECT_LT(volumesTook.count(), 1000);
    }
    EXPECT_TRUE(QDir(areaText + "/out").isEmpty());
    // Nobody ever wrote into the FIFO: an agent that had opened it would
    // hang in its stop. It ends within 5 s (and is started again).
    const qint64 stopped = agent.stopTimedAndRestart(5000);
    std::cout << "the agent ended " << stopped << " ms after SIGTERM" << std::endl;
    EXPECT_GE(stopped, 0) << "the agent did not end within 5 s";
    EXPECT_LT(stopped, 5000);
    EXPECT_TRUE(agent.ready()) << agent.log();
}

} // namespace
