// The remote file browser's changing procedures on folders made for each
// test: rename, new folder, delete with its progress, download through a
// stand-in HTTP worker, compression; every path asked about before it is
// touched, and the activities that report each outcome.

#include "qt-svclib/workers/wamp/fake_invocation.h"
#include "qt-svclib/workers/wamp/recording_authorizer.h"

#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/remotefilebrowser/deleteobjectslongtimeop.h"
#include "qt-svclib/workers/remotefilebrowser/remotefilebrowserworker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "agent-common/ziputils.h"
#include "base/clock.h"
#include "support/qt_app.h"
#include "support/scoped_root.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <set>

#include <zip.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Corvanta::Test::makeInvocation;
using Corvanta::Test::RecordingAuthorizer;
using Corvanta::Test::TempDir;
using Corvanta::Test::WireRecorder;
using nlohmann::json;

struct Activity {
    QString status;
    QString text;
    std::string key;
    std::vector<std::pair<std::string, std::string>> params;
};

class RecordingWorker : public RemoteFileBrowserWorker {
public:
    using RemoteFileBrowserWorker::RemoteFileBrowserWorker;
    std::vector<Activity> activities;

protected:
    void reportActivity(const QString& status, const QString& text, const LocalizedMessage& message) override
    {
        activities.push_back({status, text, message.key, message.params});
    }
};

struct Call {
    Call(const std::string& procedure, json args, json kwargs = nullptr, bool progress = false)
        : wire(std::make_shared<WireRecorder>()),
          raw(makeInvocation({{"procedure", "node.1" + procedure},
                              {"caller_authid", "a.b.c.user7"},
                              {"receive_progress", progress}},
                             args, kwargs, wire))
    {
    }
    vemra_wamp_invocation answer() const { return std::make_shared<Corvanta::WAMP::Invocation>(raw); }
    json args() const
    {
        const auto sent = wire->sent();
        return sent.empty() ? json() : sent.back().at(3);
    }
    // Keyword arguments of the progress results, in order.
    std::vector<json> progress() const
    {
        std::vector<json> out;
        for (const auto& m : wire->sent())
            if (m.at(2).value("progress", false))
                out.push_back(m.at(4));
        return out;
    }
    std::shared_ptr<WireRecorder> wire;
    autobahn::wamp_invocation raw;
};

std::string canonical(const std::string& path)
{
    return QFileInfo(QString::fromStdString(path)).canonicalFilePath().toStdString();
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class RfbChangesTest : public ::testing::Test {
protected:
    RfbChangesTest()
    {
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
        wamp = manager->add<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG"), manager, nullptr, 0);
        authorizer = std::make_shared<RecordingAuthorizer>();
        wamp->setAccessAuthorizer(authorizer);
        worker = std::make_shared<RecordingWorker>(manager, wamp, 0);
        root = canonical(dir.path());
    }
    ~RfbChangesTest() override
    {
        worker.reset();
        manager->releaseWorkers();
    }

    Call rename(const std::string& from, const std::string& to, const std::string& type)
    {
        Call call(".rmm.os.filesystem.renameobject", json::array({from, to, type}));
        worker->handleRenameObject(call.answer());
        return call;
    }
    Call create(const std::string& path)
    {
        Call call(".rmm.os.filesystem.createfolder", json::array({path}));
        worker->handleCreateFolder(call.answer());
        return call;
    }
    Call remove(json objects, bool progress = true)
    {
        Call call(".rmm.os.filesystem.deleteobject", nullptr, {{"objects", objects}}, progress);
        worker->handleDeleteObject(call.answer());
        return call;
    }

    Corvanta::Test::ScopedCoreApplication app;
    // The agent's own folders (archives are built in its private temporary
    // folder) live in a root of their own.
    Corvanta::Test::ScopedRoot installation;
    TempDir dir;
    std::string root;
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<WampWorkerNG> wamp;
    std::shared_ptr<RecordingAuthorizer> authorizer;
    std::shared_ptr<RecordingWorker> worker;
};

TEST_F(RfbChangesTest, RenameByTypeAndItsActivities)
{
    struct Case {
        const char* from;
        const char* to;
        const char* type;
        json answer;
        bool moved;
    };
    dir.write("f1", "1");
    dir.write("f2", "2");
    dir.write("taken", "T");
    Corvanta::Test::makeDirs(dir.file("d1"));
    const Case cases[] = {
        {"f1", "g1", "FILE", {"OK"}, true},
        {"d1", "e1", "Folder", {"OK"}, true},
        {"f2", "g2", "link", {"ERROR", "failed_rename_object"}, false},
        {"f2", "taken", "file", {"ERROR", "failed_rename_object"}, false},
    };
    for (const Case& c : cases) {
        worker->activities.clear();
        const Call call = rename(root + "/" + c.from, root + "/" + c.to, c.type);
        EXPECT_EQ(call.args(), c.answer) << c.from;
        EXPECT_EQ(exists(root + "/" + c.from), !c.moved) << c.from;
        ASSERT_EQ(worker->activities.size(), 1u) << c.from;
        const Activity& a = worker->activities[0];
        const std::string from = root + "/" + c.from;
        const std::string to = root + "/" + c.to;
        if (c.moved) {
            EXPECT_EQ(a.status, "REMOTE_TOOLS_MODIFY_OBJECT_SUCCESS");
            EXPECT_EQ(a.text.toStdString(), "user7 modified object " + from + "/" + to);
            EXPECT_EQ(a.key, "agent_rfb_modify_object");
            EXPECT_EQ(a.params, (std::vector<std::pair<std::string, std::string>>{
                                    {"user_uid", "user7"}, {"src_obj", from}, {"dst_obj", to}}));
        } else {
            EXPECT_EQ(a.status, "REMOTE_TOOLS_MODIFY_OBJECT_FAILED");
            EXPECT_EQ(a.text.toStdString(), "user7 failed renamed " + from + " to " + to);
            EXPECT_EQ(a.key, "agent_rfb_rename_object_error");
            EXPECT_EQ(a.params, (std::vector<std::pair<std::string, std::string>>{
                                    {"user_uid", "user7"}, {"source", from}, {"target", to}}));
        }
    }
    EXPECT_EQ(dir.read("taken"), "T");
    EXPECT_EQ(dir.read("f2"), "2");

    Call few(".rmm.os.filesystem.renameobject", json::array({"/a", "/b"}));
    authorizer->requests.clear();
    worker->handleRenameObject(few.answer());
    EXPECT_EQ(few.args(), json({"ERROR", "invalid_num_arguments"}));
    EXPECT_TRUE(authorizer->requests.empty());
}

TEST_F(RfbChangesTest, RenameAsksForSourceAndTargetAndARefusedTargetRenamesNothing)
{
    dir.write("mine.txt", "m");
    Corvanta::Test::makeDirs(dir.file("locked"));
    authorizer->refused = {root + "/locked/mine.txt"};
    // The target is named through "." and "..": what is asked about is the real place.
    const Call call = rename(root + "/mine.txt", root + "/x/../locked/./mine.txt", "file");
    EXPECT_EQ(call.args(), json({"ERROR", "action_not_authorized"}));
    ASSERT_EQ(authorizer->requests.size(), 2u);
    EXPECT_EQ(authorizer->requests[0].value("resource", ""), root + "/mine.txt");
    EXPECT_EQ(authorizer->requests[1].value("resource", ""), root + "/locked/mine.txt");
    for (const auto& r : authorizer->requests) {
        EXPECT_EQ(r.value("uri", ""), "rmm.os.filesystem.renameobject");
        EXPECT_EQ(r.value("action", ""), "RENAME");
    }
    EXPECT_EQ(dir.read("mine.txt"), "m");
    EXPECT_FALSE(exists(root + "/locked/mine.txt"));
    EXPECT_TRUE(worker->activities.empty());
}

TEST_F(RfbChangesTest, NewFolderChecksAndActivities)
{
    Corvanta::Test::makeDirs(dir.file("x"));
    dir.write("afile", "");
    struct Case {
        std::string path;
        const char* code;
        const char* status;
        const char* key;
        std::string text;
    };
    const std::string u = "user7 ";
    const Case cases[] = {
        {root + "/x/..", "invalid_folder_name", "REMOTE_TOOLS_CREATE_DIRECTORY_FAILED",
         "agent_rfb_create_invalid_folder_error", u + "failed created folder: " + root + "/x/... Invalid folder name."},
        {root + "/x/./", "invalid_folder_name", "REMOTE_TOOLS_CREATE_DIRECTORY_FAILED",
         "agent_rfb_create_invalid_folder_error", u + "failed created folder: " + root + "/x/./. Invalid folder name."},
        {root + "/x", "folder_already_exist", "REMOTE_TOOLS_CREATE_DIRECTORY_FAILED",
         "agent_rfb_create_folder_exists_error", u + "failed created folder: " + root + "/x. Folder exists."},
        {root + "/none/b", "failed_create_folder", "REMOTE_TOOLS_CREATE_DIRECTORY_FAILED",
         "agent_rfb_create_folder_error", u + "failed created folder: " + root + "/none/b "},
        {root + "/afile", "failed_create_folder", "REMOTE_TOOLS_CREATE_DIRECTORY_FAILED",
         "agent_rfb_create_folder_error", u + "failed created folder: " + root + "/afile "},
        {root + "/x/new", "", "REMOTE_TOOLS_CREATE_DIRECTORY_SUCCESS", "agent_rfb_create_folder",
         u + "created folder: " + root + "/x/new"},
    };
    for (const Case& c : cases) {
        worker->activities.clear();
        const Call call = create(c.path);
        EXPECT_EQ(call.args(), *c.code ? json({"ERROR", c.code}) : json({"OK"})) << c.path;
        ASSERT_EQ(worker->activities.size(), 1u) << c.path;
        EXPECT_EQ(worker->activities[0].status, c.status) << c.path;
        EXPECT_EQ(worker->activities[0].key, c.key) << c.path;
        EXPECT_EQ(worker->activities[0].text.toStdString(), c.text);
        EXPECT_EQ(worker->activities[0].params,
                  (std::vector<std::pair<std::string, std::string>>{{"user_uid", "user7"}, {"folder", c.path}}));
    }
    EXPECT_TRUE(QFileInfo(QString::fromStdString(root + "/x/new")).isDir());
    EXPECT_FALSE(exists(root + "/none"));

    authorizer->requests.clear();
    worker->activities.clear();
    const Call empty = create("");
    EXPECT_EQ(empty.args(), json({"ERROR", "empty_folder_name"}));
    EXPECT_TRUE(authorizer->requests.empty());
    EXPECT_TRUE(worker->activities.empty());
}

TEST_F(RfbChangesTest, DeleteGoesInPathOrderWithProgressThenFinish)
{
    dir.write("b", "");
    dir.write("a", "");
    const Call call = remove(json::array({{{"type", "file"}, {"path", root + "/b"}}, {{"type", "file"}, {"path", root + "/a"}}}));
    EXPECT_EQ(call.args(), json({"OK"}));
    const auto progress = call.progress();
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0].value("progress", 0), 50);
    EXPECT_EQ(progress[0].value("op_stage", ""), "execute");
    EXPECT_EQ(progress[1].value("progress", 0), 100);
    EXPECT_EQ(progress[2], json({{"op_id", progress[0].value("op_id", "")}, {"op_stage", "finish"}}));
    EXPECT_EQ(progress[0].value("op_id", "").size(), 36u);
    ASSERT_EQ(authorizer->requests.size(), 1u);
    EXPECT_EQ(authorizer->requests[0].value("resource", ""), root + "/b|" + root + "/a|");
    EXPECT_EQ(authorizer->requests[0].value("action", ""), "DELETE");
    ASSERT_EQ(worker->activities.size(), 1u);
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_DELETE_OBJECT_SUCCESS");
    EXPECT_EQ(worker->activities[0].text.toStdString(), "user7 deleted: " + root + "/a, " + root + "/b");
    EXPECT_EQ(worker->activities[0].key, "agent_rfb_delete_objects");
    EXPECT_FALSE(exists(root + "/a") || exists(root + "/b"));

    // Three objects: thirds; the same path twice is one object.
    for (const char* n : {"c", "d", "e"})
        dir.write(n, "");
    const Call three = remove(json::array({{{"type", "file"}, {"path", root + "/c"}},
                                           {{"type", "file"}, {"path", root + "/d"}},
                                           {{"type", "file"}, {"path", root + "/d"}},
                                           {{"type", "file"}, {"path", root + "/e"}}}));
    std::vector<int> values;
    for (const auto& p : three.progress())
        if (p.contains("progress"))
            values.push_back(p.value("progress", 0));
    EXPECT_EQ(values, (std::vector<int>{33, 66, 100}));
    EXPECT_EQ(three.args(), json({"OK"}));
}

TEST_F(RfbChangesTest, DeleteOutcomes)
{
    struct Case {
        const char* name;
        std::function<json()> setUp;
        json answer; // "ERROR" alone: an error whose text is checked below
        std::vector<std::string> failed;
    };
    const Case cases[] = {
        {"empty list", [] { return json::array(); }, {"OK"}, {}},
        {"missing file", [&] { return json::array({{{"type", "file"}, {"path", root + "/nofile"}}}); },
         {"ERROR"}, {root + "/nofile"}},
        {"missing folder", [&] { return json::array({{{"type", "folder"}, {"path", root + "/nodir"}}}); }, {"OK"}, {}},
        {"type in capitals", [&] {
             dir.write("cap", "");
             return json::array({{{"type", "FILE"}, {"path", root + "/cap"}}});
         },
         {"ERROR"}, {root + "/cap"}},
        {"folder then a file inside it", [&] {
             dir.write("tree/inner.txt", "");
             return json::array({{{"type", "file"}, {"path", root + "/tree/inner.txt"}},
                                 {{"type", "folder"}, {"path", root + "/tree"}}});
         },
         {"OK"}, {}},
    };
    for (const Case& c : cases) {
        worker->activities.clear();
        const Call call = remove(c.setUp());
        if (c.failed.empty()) {
            EXPECT_EQ(call.args(), json({"OK"})) << c.name;
            ASSERT_EQ(worker->activities.size(), 1u) << c.name;
            EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_DELETE_OBJECT_SUCCESS") << c.name;
        } else {
            std::string joined;
            for (const auto& f : c.failed)
                joined += (joined.empty() ? "" : ",") + f;
            EXPECT_EQ(call.args(), json({"ERROR", "user7 failed deleted: " + joined})) << c.name;
            ASSERT_EQ(worker->activities.size(), 1u) << c.name;
            EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_DELETE_OBJECT_FAILED") << c.name;
            EXPECT_EQ(worker->activities[0].key, "agent_rfb_delete_objects_failed");
            EXPECT_EQ(worker->activities[0].params,
                      (std::vector<std::pair<std::string, std::string>>{{"user_uid", "user7"}, {"objects", joined}}));
        }
        EXPECT_EQ(call.progress().back().value("op_stage", ""), "finish") << c.name;
    }
    EXPECT_FALSE(exists(root + "/tree"));

    // No keyword arguments at all; a bar inside a path cannot be named to the server.
    authorizer->requests.clear();
    Call bare(".rmm.os.filesystem.deleteobject", json::array());
    worker->handleDeleteObject(bare.answer());
    EXPECT_EQ(bare.args(), json({"ERROR", "invalid_num_arguments"}));
    dir.write("a|b", "");
    const Call bar = remove(json::array({{{"type", "file"}, {"path", root + "/a|b"}}}));
    EXPECT_EQ(bar.args(), json({"ERROR", "action_not_authorized"}));
    EXPECT_TRUE(authorizer->requests.empty());
    EXPECT_TRUE(exists(root + "/a|b"));
    // An entry without a path is malformed: the runtime error.
    Call malformed(".rmm.os.filesystem.deleteobject", nullptr, {{"objects", json::array({{{"type", "file"}}})}});
    EXPECT_ANY_THROW(worker->handleDeleteObject(malformed.answer()));
}

// A delete names each path as given, made absolute with its dots read as the
// kernel reads them; an entry named twice (through a link and directly) is
// removed once and both objects count as deleted.
TEST_F(RfbChangesTest, DeleteNamesThePathsAsGiven)
{
    dir.write("real/inner/keep", "");
    dir.write("real/a.txt", "a");
    dir.write("real/b.txt", "b");
    dir.write("real/c.txt", "inside");
    dir.write("c.txt", "decoy");
    ASSERT_EQ(::symlink("real", (root + "/lnk").c_str()), 0);
    ASSERT_EQ(::symlink("real/inner", (root + "/deep").c_str()), 0);
    const Call call = remove(json::array({{{"type", "file"}, {"path", root + "/lnk/a.txt"}},
                                          {{"type", "file"}, {"path", root + "/real/a.txt"}},
                                          {{"type", "file"}, {"path", root + "/lnk/./b.txt"}},
                                          {{"type", "file"}, {"path", root + "/deep/../c.txt"}}}));
    EXPECT_EQ(call.args(), json({"OK"}));
    const std::string named = root + "/lnk/a.txt, " + root + "/lnk/b.txt, " + root + "/real/a.txt, " + root + "/real/c.txt";
    ASSERT_EQ(worker->activities.size(), 1u);
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_DELETE_OBJECT_SUCCESS");
    EXPECT_EQ(worker->activities[0].text.toStdString(), "user7 deleted: " + named);
    EXPECT_FALSE(exists(root + "/real/a.txt"));
    EXPECT_FALSE(exists(root + "/real/b.txt"));
    EXPECT_FALSE(exists(root + "/real/c.txt"));
    EXPECT_EQ(dir.read("c.txt"), "decoy");
    // The server was asked about the entries acted on.
    ASSERT_EQ(authorizer->requests.size(), 1u);
    EXPECT_EQ(authorizer->requests[0].value("resource", ""), root + "/real/a.txt|" + root + "/real/a.txt|" + root +
                                                                 "/real/b.txt|" + root + "/real/c.txt|");

    // A failure names the given path too.
    worker->activities.clear();
    const Call missing = remove(json::array({{{"type", "file"}, {"path", root + "/lnk/gone.txt"}}}));
    EXPECT_EQ(missing.args(), json({"ERROR", "user7 failed deleted: " + root + "/lnk/gone.txt"}));
    ASSERT_EQ(worker->activities.size(), 1u);
    EXPECT_EQ(worker->activities[0].params,
              (std::vector<std::pair<std::string, std::string>>{{"user_uid", "user7"}, {"objects", root + "/lnk/gone.txt"}}));
}

TEST_F(RfbChangesTest, DeletedFolderTakesLinksButNotTheirTargets)
{
    dir.write("keep/target.txt", "T");
    dir.write("gone/x", "");
    ASSERT_EQ(::symlink((root + "/keep").c_str(), (root + "/gone/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/keep/target.txt").c_str(), (root + "/gone/filelink").c_str()), 0);
    const Call call = remove(json::array({{{"type", "folder"}, {"path", root + "/gone"}}}));
    EXPECT_EQ(call.args(), json({"OK"}));
    EXPECT_FALSE(exists(root + "/gone"));
    EXPECT_EQ(dir.read("keep/target.txt"), "T");
}

TEST_F(RfbChangesTest, DeleteRefusesTheRootAndTakesALinkToAFolderAsTheLink)
{
    dir.write("target/inside.txt", "i");
    ASSERT_EQ(::symlink((root + "/target").c_str(), (root + "/shortcut").c_str()), 0);
    const Call link = remove(json::array({{{"type", "folder"}, {"path", root + "/shortcut"}}}));
    EXPECT_EQ(link.args(), json({"OK"}));
    EXPECT_FALSE(exists(root + "/shortcut"));
    EXPECT_EQ(dir.read("target/inside.txt"), "i");

    for (const std::string& path : {std::string("/"), root + "/../../../../.."}) {
        worker->activities.clear();
        const Call call = remove(json::array({{{"type", "folder"}, {"path", path}}}));
        EXPECT_EQ(call.args(),
                  json({"ERROR", "user7 failed deleted: / (/ is the root folder and is never removed)"}))
            << path;
        ASSERT_EQ(worker->activities.size(), 1u);
        EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_DELETE_OBJECT_FAILED");
        EXPECT_EQ(worker->activities[0].params.back(), (std::pair<std::string, std::string>{"objects", "/"}));
    }
    EXPECT_EQ(dir.read("target/inside.txt"), "i");
}

TEST(DeleteObjectsLongTimeOp, AStopLeavesTheRestAsFailures)
{
    Corvanta::Test::ScopedCoreApplication app;
    TempDir dir;
    for (const char* n : {"a", "b", "c"})
        dir.write(n, "");
    QMap<QString, QString> objects;
    for (const char* n : {"a", "b", "c"})
        objects.insert(QString::fromStdString(dir.file(n)), QStringLiteral("file"));
    DeleteObjectsLongTimeOp op(QStringLiteral("op"), DeleteObjectsLongTimeOp::kOperationType, objects);
    // Stopped while deleting the first object.
    QObject::connect(&op, &LongTimeOperationThread::execute_operation, &op, [&op] { op.stop(); },
                     Qt::DirectConnection);
    int finished = 0;
    QObject::connect(&op, &LongTimeOperationThread::finished, &op, [&finished] { ++finished; }, Qt::DirectConnection);
    op.start();
    ASSERT_TRUE(op.wait(5000));
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(exists(dir.file("a")));
    EXPECT_TRUE(exists(dir.file("b")) && exists(dir.file("c")));
    EXPECT_EQ(op.failedObjects(), QString::fromStdString(dir.file("b") + "," + dir.file("c")));
    EXPECT_EQ(op.description(), QString::fromStdString(dir.file("a") + ", " + dir.file("b") + ", " + dir.file("c")));
}

// ---- download ------------------------------------------------------------------------------

class RfbDownloadTest : public RfbChangesTest {
protected:
    RfbDownloadTest()
    {
        // As the HTTP worker does: the data goes into the file the download
        // handed over, and the worker closes its side at the end.
        worker->setDownloadStarter([this](const QString& url, unsigned retries, NetJobCallback callback,
                                          QObject* receiver, std::shared_ptr<QFile> destination) {
            urls.push_back(url.toStdString());
            EXPECT_EQ(retries, 3u);
            EXPECT_TRUE(destination && destination->isOpen());
            const int id = ++jobs;
            auto job = std::make_shared<NetJob>(id, GETFILE, receiver, QByteArray(), QDateTime(), false);
            job->success = !failNext;
            failNext = false;
            job->file = destination;
            job->bytesCollected = job->file->write(content.toUtf8());
            job->file->close();
            // Delivered later, in the receiver's thread, as the HTTP worker does.
            QTimer::singleShot(20, receiver, [job, callback] { callback(job); });
            return id;
        });
    }
    Call download(const std::string& target, json extra = json::object())
    {
        json kwargs = {{"url", "https://127.0.0.1/files/x"}, {"file_spec", target}};
        kwargs.update(extra);
        Call call(".rmm.xfer.download.file", nullptr, kwargs);
        worker->handleDownloadFile(call.answer());
        return call;
    }
    bool settle(std::size_t activities)
    {
        return Corvanta::Test::spinUntil([&] { return worker->activities.size() >= activities; }, 5000);
    }

    std::vector<std::string> urls;
    int jobs = 0;
    bool failNext = false;
    QString content = QStringLiteral("new content");
};

TEST_F(RfbDownloadTest, OverwriteRulesAndTheMissingFolder)
{
    dir.write("t.txt", "old");
    Corvanta::Test::makeDirs(dir.file("adir"));
    struct Case {
        std::string target;
        json extra;
        json answer;
        const char* status;
    };
    const Case cases[] = {
        {root + "/t.txt", {{"overwrite", "no"}}, {"ERROR", "file_already_exist"}, "REMOTE_TOOLS_FILE_TRANSFER_FAILED"},
        {root + "/adir", {{"overwrite", "no"}}, {"ERROR", "file_already_exist"}, "REMOTE_TOOLS_FILE_TRANSFER_FAILED"},
        {root + "/nodir/f", json::object(), {"ERROR", "folder_not_found"}, "REMOTE_TOOLS_FILE_TRANSFER_FAILED"},
        {root + "/t.txt", {{"overwrite", "No"}, {"file_size", 3}}, {"CONNECTED"}, "REMOTE_TOOLS_FILE_TRANSFER_SUCCESS"},
        {root + "/t.txt", json::object(), {"CONNECTED"}, "REMOTE_TOOLS_FILE_TRANSFER_SUCCESS"},
    };
    for (const Case& c : cases) {
        worker->activities.clear();
        dir.write("t.txt", "old");
        const Call call = download(c.target, c.extra);
        EXPECT_EQ(call.args(), c.answer) << c.target << c.extra;
        ASSERT_TRUE(settle(1)) << c.target;
        EXPECT_EQ(worker->activities[0].status, c.status) << c.target << c.extra;
        if (c.answer == json({"CONNECTED"}))
            EXPECT_EQ(dir.read("t.txt"), "new content");
        else
            EXPECT_EQ(dir.read("t.txt"), "old");
    }
    EXPECT_FALSE(exists(root + "/nodir"));
    EXPECT_EQ(urls.size(), 2u) << "only the accepted downloads fetch";
    const auto& last = worker->activities[0];
    EXPECT_EQ(last.text.toStdString(), "user7: transfer complete: " + root + "/t.txt");
    EXPECT_EQ(last.key, "agent_rfb_download_file");

    Call badSize(".rmm.xfer.download.file", nullptr, {{"url", "u"}, {"file_spec", root + "/z"}, {"file_size", -1}});
    EXPECT_THROW(worker->handleDownloadFile(badSize.answer()), msgpack::type_error);
    ASSERT_FALSE(authorizer->requests.empty());
    EXPECT_EQ(authorizer->requests.back().value("authorization", ""), "u");
    EXPECT_EQ(authorizer->requests.back().value("action", ""), "DOWNLOAD");
}

TEST_F(RfbDownloadTest, AFailedJobLeavesTheOldFileAndReportsFailure)
{
    dir.write("keep.txt", "old");
    failNext = true;
    const Call call = download(root + "/keep.txt");
    EXPECT_EQ(call.args(), json({"CONNECTED"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_FILE_TRANSFER_FAILED");
    EXPECT_EQ(dir.read("keep.txt"), "old");
    // A folder at the target stays a folder, and that is a failure too.
    worker->activities.clear();
    Corvanta::Test::makeDirs(dir.file("folder/inside"));
    EXPECT_EQ(download(root + "/folder").args(), json({"CONNECTED"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_FILE_TRANSFER_FAILED");
    EXPECT_TRUE(exists(root + "/folder/inside"));
    // Nothing of ours is left beside the targets.
    for (const auto& e : std::filesystem::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".keep.txt."), std::string::npos) << e.path();
}

TEST_F(RfbDownloadTest, ALinkAtTheTargetIsReplacedNotFollowed)
{
    dir.write("elsewhere/real.txt", "precious");
    ASSERT_EQ(::symlink((root + "/elsewhere/real.txt").c_str(), (root + "/link.txt").c_str()), 0);
    EXPECT_EQ(download(root + "/link.txt").args(), json({"CONNECTED"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_FILE_TRANSFER_SUCCESS");
    EXPECT_EQ(dir.read("elsewhere/real.txt"), "precious");
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dir.read("link.txt"), "new content");
}

TEST_F(RfbDownloadTest, AReplacedFileKeepsItsOwnerAndModeAndANewOneIsPrivate)
{
    const std::string kept = dir.write("shared.txt", "old", 0640);
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
    struct stat before {};
    ASSERT_EQ(::stat(kept.c_str(), &before), 0);
    EXPECT_EQ(download(kept).args(), json({"CONNECTED"}));
    EXPECT_EQ(download(root + "/fresh.txt").args(), json({"CONNECTED"}));
    ASSERT_TRUE(settle(2));
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(dir.read("shared.txt"), "new content");
    struct stat fresh {};
    ASSERT_EQ(::stat((root + "/fresh.txt").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0600u);
}

TEST_F(RfbDownloadTest, AFolderNameThatIsNotUtf8IsAcceptedBack)
{
    const std::string native = root + "/d\xe9";
    ASSERT_EQ(::mkdir(native.c_str(), 0755), 0);
    const QString folder = QString::fromStdString(root) + "/d" + QChar(0xEFE9);
    const QByteArray text = (folder + "/got.txt").toUtf8();
    EXPECT_EQ(download(text.toStdString()).args(), json({"CONNECTED"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_FILE_TRANSFER_SUCCESS");
    EXPECT_EQ(Corvanta::Test::readFile(native + "/got.txt"), "new content");
}

TEST_F(RfbDownloadTest, TwoDownloadsAtOnceBothLand)
{
    EXPECT_EQ(download(root + "/one").args(), json({"CONNECTED"}));
    EXPECT_EQ(download(root + "/two").args(), json({"CONNECTED"}));
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(dir.read("one"), "new content");
    EXPECT_EQ(dir.read("two"), "new content");
    for (const auto& a : worker->activities)
        EXPECT_EQ(a.status, "REMOTE_TOOLS_FILE_TRANSFER_SUCCESS");
}

// ---- compression ---------------------------------------------------------------------------

class RfbCompressTest : public RfbChangesTest {
protected:
    RfbCompressTest()
        : tz("UTC"),
          clock(std::make_shared<Corvanta::Common::ManualClock>(
              Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1706709937)))), // 2024-01-31 14:05:37 UTC
          scoped(clock)
    {
    }
    Call compress(const std::string& folder, json objects)
    {
        Call call(".rmm.os.filesystem.compress", nullptr, {{"archive_folder", folder}, {"objects", objects}});
        worker->handleCompressFiles(call.answer());
        return call;
    }
    bool settle(std::size_t activities)
    {
        return Corvanta::Test::spinUntil([&] { return worker->activities.size() >= activities; }, 5000);
    }

    Corvanta::Test::ScopedTz tz;
    std::shared_ptr<Corvanta::Common::ManualClock> clock;
    Corvanta::Common::ScopedClock scoped;
};

TEST_F(RfbCompressTest, ArchiveNameFollowsTheFolderTextAndTheClock)
{
    dir.write("a.txt", "A");
    Corvanta::Test::makeDirs(dir.file("out"));
    const json objects = json::array({{{"type", "file"}, {"path", root + "/a.txt"}}, {{"type", "folder"}, {"path", root}}});
    EXPECT_EQ(compress(root + "/out/", objects).args(), json({"OK"}));
    EXPECT_EQ(compress(root + "/out", objects).args(), json({"OK"}));
    ASSERT_TRUE(settle(2));
    const std::string inside = root + "/out/VemraCompressedFile_20240131T143705.zip";
    const std::string beside = root + "/outVemraCompressedFile_20240131T143705.zip";
    for (const std::string& archive : {inside, beside}) {
        struct stat st {};
        ASSERT_EQ(::stat(archive.c_str(), &st), 0) << archive;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << archive;
        Corvanta::Common::ZipEntries entries;
        ASSERT_TRUE(Corvanta::Common::getZipEntries(archive, entries)) << archive;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first, "/a.txt");
    }
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_COMPRESS_FILE_SUCCESS");
    EXPECT_EQ(worker->activities[0].text.toStdString(), "Successfully created compressed file: " + inside);
    EXPECT_EQ(worker->activities[0].params, (std::vector<std::pair<std::string, std::string>>{{"file", inside}}));
    // The files and the folder the archive lands in were both asked about.
    ASSERT_GE(authorizer->requests.size(), 2u);
    EXPECT_EQ(authorizer->requests[0].value("resource", ""), root + "/a.txt");
    EXPECT_EQ(authorizer->requests[1].value("resource", ""), root + "/out");
    EXPECT_EQ(authorizer->requests.back().value("resource", ""), root);

    // A second archive in the same second fails: the name is taken.
    worker->activities.clear();
    EXPECT_EQ(compress(root + "/out/", objects).args(), json({"OK"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_COMPRESS_FILE_FAILED");
    EXPECT_EQ(worker->activities[0].key, "agent_rfb_failed_compress_file");
}

// A file named again and again in one call is held, asked about and
// archived once, as a configuration push's kinds are merged.
TEST_F(RfbCompressTest, AFileNamedManyTimesIsArchivedOnce)
{
    dir.write("a.txt", "A");
    Corvanta::Test::makeDirs(dir.file("out"));
    json objects = json::array();
    for (int i = 0; i < 500; ++i)
        objects.push_back({{"type", "file"}, {"path", root + "/a.txt"}});
    EXPECT_EQ(compress(root + "/out/", objects).args(), json({"OK"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_COMPRESS_FILE_SUCCESS");
    ASSERT_GE(authorizer->requests.size(), 2u);
    EXPECT_EQ(authorizer->requests[0].value("resource", ""), root + "/a.txt");
    const auto archives = QDir(QString::fromStdString(root + "/out")).entryList(QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries(root + "/out/" + archives[0].toStdString(), entries));
    EXPECT_EQ(entries.size(), 1u);
}

// An archive folder with ".." after a link is read as the kernel reads it:
// the archive lands where its name leads (beside the folder the link points
// into), and the activity names a file that is there. A decoy waits at the
// place the text alone would name.
TEST_F(RfbCompressTest, AnArchiveFolderWithDotDotAfterALinkIsReadAsTheKernelReadsIt)
{
    dir.write("a.txt", "A");
    Corvanta::Test::makeDirs(dir.file("other/deep"));
    ASSERT_EQ(::symlink((root + "/other/deep").c_str(), (root + "/dl").c_str()), 0);
    const std::string decoy = dir.write("VemraCompressedFile_20240131T143705.zip", "decoy");
    const json objects = json::array({{{"type", "file"}, {"path", root + "/a.txt"}}});

    EXPECT_EQ(compress(root + "/dl/../", objects).args(), json({"OK"}));
    ASSERT_TRUE(settle(1));

    const std::string named = root + "/dl/../VemraCompressedFile_20240131T143705.zip";
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_COMPRESS_FILE_SUCCESS");
    EXPECT_EQ(worker->activities[0].params, (std::vector<std::pair<std::string, std::string>>{{"file", named}}));
    // What the activity names, read by the kernel, is the archive.
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries(named, entries)) << named;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/a.txt");
    EXPECT_TRUE(exists(root + "/other/VemraCompressedFile_20240131T143705.zip"));
    EXPECT_EQ(Corvanta::Test::readFile(decoy), "decoy");
    // The folder asked about is the one written.
    ASSERT_GE(authorizer->requests.size(), 2u);
    EXPECT_EQ(authorizer->requests[1].value("resource", ""), root + "/other");
}

TEST_F(RfbCompressTest, ANameThatIsNotUtf8IsArchivedByItsText)
{
    Corvanta::Test::makeDirs(dir.file("out"));
    Corvanta::Test::writeFile(root + "/na\xefve.txt", "latin-1");
    const std::string text = (QString::fromStdString(root) + "/na" + QChar(0xEFEF) + "ve.txt").toUtf8().toStdString();
    EXPECT_EQ(compress(root + "/out/", json::array({{{"type", "file"}, {"path", text}}})).args(), json({"OK"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_COMPRESS_FILE_SUCCESS");
    const auto archives = QDir(QString::fromStdString(root + "/out")).entryList(QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    // The entry keeps the file's own bytes.
    int error = 0;
    zip_t* za = zip_open((root + "/out/" + archives[0].toStdString()).c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_get_num_entries(za, 0), 1);
    EXPECT_STREQ(zip_get_name(za, 0, ZIP_FL_ENC_RAW), "/na\xefve.txt");
    zip_close(za);
}

TEST_F(RfbCompressTest, SelectionsThatArchiveNothingOrCannotBeArchived)
{
    Corvanta::Test::makeDirs(dir.file("out"));
    dir.write("p/same.txt", "1");
    dir.write("q/same.txt", "2");
    // Only folders: OK and the success activity, no archive written.
    EXPECT_EQ(compress(root + "/out/", json::array({{{"type", "folder"}, {"path", root + "/p"}}})).args(), json({"OK"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_COMPRESS_FILE_SUCCESS");
    // Two files of one name: the failure activity and no archive.
    worker->activities.clear();
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(compress(root + "/out/", json::array({{{"type", "file"}, {"path", root + "/p/same.txt"}},
                                                    {{"type", "file"}, {"path", root + "/q/same.txt"}}}))
                  .args(),
              json({"OK"}));
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(worker->activities[0].status, "REMOTE_TOOLS_COMPRESS_FILE_FAILED");
    EXPECT_TRUE(std::filesystem::is_empty(root + "/out"));

    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0); // nobody writes to it: an open would block
    struct Case {
        std::string folder;
        json objects;
        json answer;
    };
    const Case cases[] = {
        {"", json::array({{{"type", "file"}, {"path", root + "/p/same.txt"}}}), {"ERROR", "archive_folder_param_empty"}},
        {root + "/none/", json::array({{{"type", "file"}, {"path", root + "/p/same.txt"}}}),
         {"ERROR", "archive_folder_not_exist"}},
        {root + "/out/", json::array(), {"ERROR", "empty_files_list"}},
        {root + "/out/", json::array({"not a map"}), {"ERROR", "empty_files_list"}},
        {root + "/out/", json::array({{{"type", "file"}, {"path", root + "/missing"}}}), {"ERROR", "file_not_found"}},
        {root + "/out/", json::array({{{"type", "file"}, {"path", root + "/pipe"}}}), {"ERROR", "access_denied"}},
        {root + "/out/", json::array({{{"type", "file"}, {"path", root + "/p"}}}), {"ERROR", "access_denied"}},
        {root + "/out/", json::array({{{"type", "file"}, {"path", root + "/p|x"}}}), {"ERROR", "action_not_authorized"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compress(c.folder, c.objects).args(), c.answer) << c.folder << c.objects;

    // A refused archive folder stops the compression.
    authorizer->refused = {root + "/out"};
    EXPECT_EQ(compress(root + "/out/", json::array({{{"type", "file"}, {"path", root + "/p/same.txt"}}})).args(),
              json({"ERROR", "action_not_authorized"}));
}

TEST_F(RfbCompressTest, FolderPackingBesideTheFolder)
{
    Corvanta::Test::makeDirs(dir.file("x/empty"));
    dir.write("x/hidden/.only", "");
    dir.write("x/content/a.txt", "A");
    dir.write("x/content/sub/b.txt", "B");
    QString out;
    EXPECT_FALSE(worker->zipFile(QString::fromStdString(root + "/x/empty"), out));
    EXPECT_FALSE(worker->zipFile(QString::fromStdString(root + "/x/hidden"), out));
    ASSERT_TRUE(worker->zipFile(QString::fromStdString(root + "/x/content"), out));
    EXPECT_EQ(out.toStdString(), root + "/x/vr_archive.zip");
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries(out.toStdString(), entries));
    std::set<std::string> names;
    for (const auto& e : entries)
        names.insert(e.first);
    EXPECT_EQ(names, (std::set<std::string>{"/a.txt", "/sub/b.txt"}));
}

// ---- one reading of a path ------------------------------------------------------------------

// "sw" is a folder while the path is read; on the first question the server
// is asked, a local user trades it for a link into "other/deep". The path
// "sw/../x" then leads into "other", where a decoy lies: whatever the
// procedure acted on is what its answer and activity name.
class RfbOneReadingTest : public RfbDownloadTest {
protected:
    void SetUp() override
    {
        Corvanta::Test::makeDirs(dir.file("sw"));
        Corvanta::Test::makeDirs(dir.file("other/deep"));
        ASSERT_EQ(::symlink((root + "/other/deep").c_str(), (root + "/swlink").c_str()), 0);
        authorizer->beforeAnswer = [this](const json&) {
            if (!swapped)
                swapped = ::renameat2(AT_FDCWD, (root + "/sw").c_str(), AT_FDCWD, (root + "/swlink").c_str(),
                                      RENAME_EXCHANGE) == 0;
        };
    }
    void reset()
    {
        if (swapped)
            ASSERT_EQ(::renameat2(AT_FDCWD, (root + "/sw").c_str(), AT_FDCWD, (root + "/swlink").c_str(),
                                  RENAME_EXCHANGE),
                      0);
        swapped = false;
        worker->activities.clear();
    }
    std::string param(const Activity& a, const std::string& name) const
    {
        for (const auto& [key, value] : a.params)
            if (key == name)
                return value;
        return "(none)";
    }
    bool swapped = false;
};

TEST_F(RfbOneReadingTest, WhatIsActedOnIsWhatTheAnswerAndTheActivityName)
{
    const std::string at = root + "/sw/../"; // read while "sw" is the folder: the root
    struct Case {
        const char* name;
        std::function<Call()> call;
        std::size_t activities;
        std::string param;       // of the success activity
        std::string expected;    // what it names: where the act happened
        std::function<bool()> acted;
    };
    const Case cases[] = {
        {"rename", [&] { return rename(at + "a.txt", at + "b.txt", "file"); }, 1, "src_obj", root + "/a.txt",
         [&] { return exists(root + "/b.txt") && !exists(root + "/a.txt") && exists(root + "/other/a.txt"); }},
        {"rename's target", [&] { return rename(at + "a.txt", at + "b.txt", "file"); }, 1, "dst_obj", root + "/b.txt",
         [&] { return exists(root + "/b.txt") && !exists(root + "/other/b.txt"); }},
        {"new folder", [&] { return create(at + "made"); }, 1, "folder", root + "/made",
         [&] { return exists(root + "/made") && !exists(root + "/other/made"); }},
        {"delete", [&] { return remove(json::array({{{"type", "file"}, {"path", at + "a.txt"}}}), false); }, 1,
         "objects", root + "/a.txt", [&] { return !exists(root + "/a.txt") && exists(root + "/other/a.txt"); }},
        {"download", [&] { return download(at + "new.bin"); }, 1, "file", root + "/new.bin",
         [&] { return exists(root + "/new.bin") && !exists(root + "/other/new.bin"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::filesystem::remove_all(root + "/made");
        std::filesystem::remove(root + "/b.txt");
        std::filesystem::remove(root + "/new.bin");
        dir.write("a.txt", "root's");
        dir.write("other/a.txt", "decoy");

        const Call call = c.call();

        EXPECT_TRUE(swapped) << "the folder was not swapped while the server decided";
        ASSERT_TRUE(settle(c.activities));
        const Activity& a = worker->activities.back();
        EXPECT_NE(a.status.indexOf("SUCCESS"), -1) << a.status.toStdString() << " " << call.args();
        EXPECT_TRUE(c.acted());
        const std::string named = param(a, c.param);
        EXPECT_NE(named.find(c.expected), std::string::npos) << named;
        EXPECT_EQ(named.find("/other/"), std::string::npos) << named;
        EXPECT_EQ(a.text.toStdString().find("/other/"), std::string::npos) << a.text.toStdString();
        EXPECT_EQ(Corvanta::Test::readFile(root + "/other/a.txt"), "decoy");
    }
}

// ---- a path that changes while the server decides ------------------------------------------

class RfbRaceTest : public RfbCompressTest {
protected:
    // "dir" is the folder the calls name; "link" a link to "secret". On the
    // first question the server is asked, "dir" and "link" trade places
    // (what a local user can do with renameat2 in a folder of their own).
    void SetUp() override
    {
        dir.write("dir/a.txt", "user");
        dir.write("dir/victim/inside.txt", "user");
        dir.write("secret/a.txt", "secret");
        dir.write("secret/victim/inside.txt", "secret");
        Corvanta::Test::makeDirs(dir.file("out"));
        ASSERT_EQ(::symlink((root + "/secret").c_str(), (root + "/link").c_str()), 0);
        authorizer->beforeAnswer = [this](const json&) {
            if (!swapped)
                swapped = ::renameat2(AT_FDCWD, (root + "/dir").c_str(), AT_FDCWD, (root + "/link").c_str(),
                                      RENAME_EXCHANGE) == 0;
        };
    }
    std::set<std::string> secretTree()
    {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/secret"))
            out.insert(e.path().string() + (e.is_regular_file() ? "=" + Corvanta::Test::readFile(e.path().string()) : ""));
        return out;
    }
    bool swapped = false;
};

TEST_F(RfbRaceTest, WhatChangedWhileTheServerDecidedIsRefusedAndNotTouched)
{
    const std::string d = root + "/dir";
    struct Case {
        const char* name;
        std::function<Call()> call;
    };
    const Case cases[] = {
        {"listing",
         [&] {
             Call call(".rmm.os.filesystem.dirlist", json::array({d, 0, 0, ""}));
             worker->handleGetDirList(call.answer());
             return call;
         }},
        {"search",
         [&] {
             Call call(".rmm.os.filesystem.search", json::array({d, "a"}));
             worker->handleSearchObjects(call.answer());
             return call;
         }},
        {"rename", [&] { return rename(d + "/a.txt", d + "/b.txt", "file"); }},
        {"new folder", [&] { return create(d + "/made"); }},
        {"delete", [&] { return remove(json::array({{{"type", "folder"}, {"path", d + "/victim"}}}), false); }},
        {"compress",
         [&] { return compress(root + "/out/", json::array({{{"type", "file"}, {"path", d + "/a.txt"}}})); }},
        {"compress into", [&] {
             dir.write("own.txt", "user");
             return compress(d + "/", json::array({{{"type", "file"}, {"path", root + "/own.txt"}}}));
         }},
        {"download",
         [&] {
             Call call(".rmm.xfer.download.file", nullptr, {{"url", "https://127.0.0.1/f"}, {"file_spec", d + "/new"}});
             worker->handleDownloadFile(call.answer());
             return call;
         }},
        {"upload",
         [&] {
             Call call(".rmm.xfer.upload.file", nullptr, {{"url", "https://127.0.0.1/u"}, {"file_spec", d + "/a.txt"}});
             worker->handleUploadFile(call.answer());
             return call;
         }},
    };
    for (const Case& c : cases) {
        // Back to the start: "dir" the folder, "link" the link.
        if (swapped)
            ASSERT_EQ(::renameat2(AT_FDCWD, (root + "/dir").c_str(), AT_FDCWD, (root + "/link").c_str(),
                                  RENAME_EXCHANGE),
                      0);
        swapped = false;
        const auto before = secretTree();
        const Call call = c.call();
        EXPECT_TRUE(swapped) << c.name;
        EXPECT_EQ(call.args(), json({"ERROR", "action_not_authorized"})) << c.name;
        // Queued work would run here: nothing may come of the refused call.
        QCoreApplication::processEvents();
        EXPECT_EQ(secretTree(), before) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(root + "/out")) << c.name;
        EXPECT_TRUE(exists(root + "/link/a.txt")) << c.name;
        EXPECT_TRUE(exists(root + "/link/victim/inside.txt")) << c.name;
        for (const char* made : {"/link/b.txt", "/link/made", "/link/new"})
            EXPECT_FALSE(exists(root + made)) << c.name << made;
        for (const auto& a : worker->activities)
            EXPECT_EQ(a.status.indexOf("SUCCESS"), -1) << c.name << " " << a.status.toStdString();
    }
    // Nothing asked about a path inside the secret folder.
    for (const auto& r : authorizer->requests)
        EXPECT_EQ(r.value("resource", "").find(root + "/secret"), std::string::npos) << r;
}

TEST(FileSystemBrowserProbe, AccessProbeLeavesNothingAndKeepsAFileThatWasThere)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    EXPECT_TRUE(FileSystemBrowser::isAccessible(folder));
    EXPECT_FALSE(exists(dir.file("testcbbacc1234.txt")));
    dir.write("testcbbacc1234.txt", "mine");
    EXPECT_TRUE(FileSystemBrowser::isAccessible(folder));
    EXPECT_EQ(dir.read("testcbbacc1234.txt"), "mine");
    dir.write("readable", "r");
    EXPECT_TRUE(FileSystemBrowser::isAccessible(QString::fromStdString(dir.file("readable"))));
    EXPECT_FALSE(FileSystemBrowser::isAccessible(QString::fromStdString(dir.file("missing"))));
}

// The access probe is the common write probe: a FIFO under the name the
// probe once used for a file of its own is never opened. A reader held on
// the FIFO sees a hang-up once any writer has opened and closed it.
TEST(FileSystemBrowserProbe, AFifoOfTheProbesOldNameIsNeverOpened)
{
    TempDir dir;
    const std::string fifo = dir.file("testcbbacc1234.txt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(FileSystemBrowser::isAccessible(QString::fromStdString(dir.path())));
    struct pollfd watched {reader, POLLIN, 0};
    ASSERT_GE(::poll(&watched, 1, 0), 0);
    EXPECT_EQ(watched.revents & POLLHUP, 0) << "the probe opened the FIFO";
    ::close(reader);
    struct stat after {};
    ASSERT_EQ(::lstat(fifo.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

} // namespace
