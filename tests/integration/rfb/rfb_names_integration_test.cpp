// What the file browser's answers, activities and uploads name, against the
// development server: a file name that holds a quote, CR and LF reaches the
// server as that name with those bytes; a path through a linked folder is
// named as the server gave it; a ".." after a link is read as the kernel
// reads it, so the entry acted on and the path named are the same.

#include "rfb_agent.h"

#include "agent-common/ziputils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

using Corvanta::Test::waitFor;
using Corvanta::Test::Rfb::RfbIntegration;
using Corvanta::Test::Rfb::text;

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray patterned(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
    return bytes;
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The upload the server recorded whose content has this digest; empty
// while there is none.
QJsonObject uploadWithDigest(Corvanta::Test::DevServer& server, const QByteArray& digest)
{
    for (const QJsonValue& u : server.control("GET", "/control/uploads").toObject().value("uploads").toArray())
        if (u.toObject().value("sha256").toString().toLatin1() == digest)
            return u.toObject();
    return {};
}

class RfbNames : public RfbIntegration {
protected:
    QString canonical(const std::string& relative) const
    {
        return QFileInfo(QString::fromStdString(work.file(relative))).canonicalFilePath();
    }
    QString smallUrl(const QString& path) const { return agent.server().baseUrl() + path; }
    QString rawUrl(const QString& path) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(agent.server().info().value("upload_port").toInt()).arg(path);
    }
    // Every activity that holds `needle`.
    QStringList activitiesWith(const QString& needle)
    {
        QStringList found;
        for (const QString& a : agent.activities())
            if (a.contains(needle))
                found << a;
        return found;
    }
};

// A local user's file whose name holds a double quote, CR and LF, or is as
// long as a name may be, uploaded on either path: the server stores that
// very name and those bytes, and no header line of the name's making
// reaches it.
TEST_F(RfbNames, AnUploadedNameWithQuotesAndLineBreaksReachesTheServerAsItIs)
{
    struct Case {
        const char* label;
        QString name;
        QString needle; // how the activity's JSON text shows the name
        int size; // the large-file path from 1 MiB on
        bool raw; // the raw upload listener, else the server's HTTPS API
    };
    // A name as long as a name may be (5 + 246 + 4 = 255 bytes) is sent as well.
    const QString longName = "long-" + QString(246, QLatin1Char('n')) + ".txt";
    const QString longLarge = "LONG-" + QString(246, QLatin1Char('n')) + ".bin";
    const Case cases[] = {
        {"small", "say \"small\"\r\nX-Injected: yes\r\n\r\nEVIL.txt", "say \\\"small", 2000, false},
        {"large", "say \"large\"\r\nX-Injected: yes\r\n\r\nEVIL.txt", "say \\\"large", 2 << 20, true},
        {"small, 255 bytes", longName, longName, 3000, false},
        {"large, 255 bytes", longLarge, longLarge, (2 << 20) + 7, true},
    };
    Corvanta::Test::makeDirs(work.file("names"));
    const QString folder = canonical("names");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = c.name;
        const QString path = folder + "/" + name;
        const QByteArray bytes = patterned(c.size, c.size);
        writeBytes(path, bytes);
        const QByteArray digest = sha256Hex(bytes);
        const QString endpoint = QStringLiteral("/upload/names-%1").arg(c.size);
        const QJsonObject answer = agent.call(
            ".rmm.xfer.upload.file", {},
            QJsonObject{{"url", c.raw ? rawUrl(endpoint) : smallUrl(endpoint)}, {"file_spec", path}});
        ASSERT_EQ(args(answer), QJsonArray{"CONNECTED"}) << text(answer).toStdString();
        if (!agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", c.needle}, 60000)) {
            ADD_FAILURE() << agent.activities().join("\n").toStdString();
            continue;
        }
        QJsonObject upload;
        ASSERT_TRUE(waitFor([&] { return !(upload = uploadWithDigest(agent.server(), digest)).isEmpty(); }, 10000))
            << "the server holds no upload of these bytes";
        EXPECT_EQ(upload.value("filename").toString(), name);
        EXPECT_EQ(upload.value("field").toString(), "file");
        EXPECT_EQ(upload.value("size").toInt(), c.size);
        QFile stored(upload.value("storedAt").toString());
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_EQ(sha256Hex(stored.readAll()), digest);
        if (c.raw) { // the part head as it came: no line of the name's making
            const QString head = upload.value("partHead").toString();
            for (const QString& line : head.split("\r\n"))
                EXPECT_FALSE(line.startsWith("X-Injected")) << head.toStdString();
            EXPECT_EQ(head.count("\r\n"), 4) << head.toStdString();
        }
    }
}

// Rename, new folder and delete through a linked folder: the answers and
// the activities name the paths as the server gave them, never the folder
// the link leads to; the entries changed are the ones behind the link.
TEST_F(RfbNames, ChangesThroughALinkedFolderAreNamedAsGiven)
{
    work.write("real/del-a.txt", "a");
    work.write("real/del-sub/inner.txt", "i");
    work.write("real/old.txt", "o");
    const QString real = canonical("real");
    const QString lnk = canonical("") + "/lnk";
    ASSERT_EQ(::symlink(real.toLocal8Bit().constData(), lnk.toLocal8Bit().constData()), 0);

    struct Row {
        const char* name;
        const char* procedure;
        QJsonArray args;
        QJsonObject kwargs;
        QJsonArray answer;  // expected answer
        QString activity;   // status
        QStringList named;  // what the activity (and an error answer) names
        QStringList notNamed;
        std::function<bool()> done; // the change on disk
    };
    const Row rows[] = {
        {"delete of a file and a folder", ".rmm.os.filesystem.deleteobject", {},
         QJsonObject{{"objects", QJsonArray{QJsonObject{{"type", "folder"}, {"path", lnk + "/del-sub"}},
                                            QJsonObject{{"type", "file"}, {"path", lnk + "/del-a.txt"}}}}},
         QJsonArray{"OK"}, "REMOTE_TOOLS_DELETE_OBJECT_SUCCESS", {lnk + "/del-a.txt, " + lnk + "/del-sub"},
         {real + "/del-a.txt", real + "/del-sub"},
         [&] { return !QFileInfo::exists(real + "/del-a.txt") && !QFileInfo::exists(real + "/del-sub"); }},
        {"delete of a missing file", ".rmm.os.filesystem.deleteobject", {},
         QJsonObject{{"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", lnk + "/./missing.txt"}}}}},
         QJsonArray{}, "REMOTE_TOOLS_DELETE_OBJECT_FAILED", {lnk + "/missing.txt"}, {real + "/missing.txt"},
         [] { return true; }},
        {"rename", ".rmm.os.filesystem.renameobject", QJsonArray{lnk + "/old.txt", lnk + "/new.txt", "file"}, {},
         QJsonArray{"OK"}, "REMOTE_TOOLS_MODIFY_OBJECT_SUCCESS", {lnk + "/old.txt", lnk + "/new.txt"},
         {real + "/old.txt", real + "/new.txt"},
         [&] { return !QFileInfo::exists(real + "/old.txt") && QFileInfo::exists(real + "/new.txt"); }},
        {"new folder", ".rmm.os.filesystem.createfolder", QJsonArray{lnk + "/made"}, {}, QJsonArray{"OK"},
         "REMOTE_TOOLS_CREATE_DIRECTORY_SUCCESS", {lnk + "/made"}, {real + "/made"},
         [&] { return QFileInfo(real + "/made").isDir(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QJsonObject answer = agent.call(row.procedure, row.args, row.kwargs, true);
        const QJsonArray got = args(answer);
        if (row.answer.isEmpty()) {
            ASSERT_EQ(got.size(), 2) << text(answer).toStdString();
            EXPECT_EQ(got[0].toString(), "ERROR");
            for (const QString& n : row.named)
                EXPECT_TRUE(got[1].toString().endsWith("failed deleted: " + n)) << got[1].toString().toStdString();
        } else {
            EXPECT_EQ(got, row.answer) << text(answer).toStdString();
        }
        QStringList needles{row.activity};
        needles << row.named;
        if (!agent.waitForActivity(needles)) {
            ADD_FAILURE() << agent.activities().join("\n").toStdString();
            continue;
        }
        for (const QString& other : row.notNamed)
            EXPECT_TRUE(activitiesWith(other).isEmpty()) << activitiesWith(other).join("\n").toStdString();
        EXPECT_TRUE(row.done());
    }
}

// "reg/lnk/../x.txt" with "lnk" a link to "reg/other/sub": the kernel reads
// the ".." in the folder the link leads to, so that path is
// "reg/other/x.txt". Upload, download and delete act on that file and name
// a path that leads to it, never "reg/x.txt" (the text with its dots taken
// out), which is another file.
TEST_F(RfbNames, ADotDotAfterALinkNamesTheFileActedOn)
{
    work.write("reg/other/sub/keep", "");
    const QString reg = canonical("reg");
    ASSERT_EQ(::symlink("other/sub", (reg + "/lnk").toLocal8Bit().constData()), 0);
    const QString given = reg + "/lnk/../";
    const QString decoy = reg + "/";

    struct Case {
        const char* name;
        int size;
        bool raw;
    };
    const Case uploads[] = {{"up-small.txt", 1500, false}, {"up-large.bin", 2 << 20, true}};
    for (const Case& c : uploads) {
        SCOPED_TRACE(c.name);
        const QByteArray sent = patterned(c.size, 1);
        writeBytes(reg + "/other/" + c.name, sent);
        writeBytes(decoy + c.name, patterned(c.size, 2));
        const QString endpoint = QStringLiteral("/upload/dots-%1").arg(c.name);
        const QJsonObject answer = agent.call(
            ".rmm.xfer.upload.file", {},
            QJsonObject{{"url", c.raw ? rawUrl(endpoint) : smallUrl(endpoint)}, {"file_spec", given + c.name}});
        ASSERT_EQ(args(answer), QJsonArray{"CONNECTED"}) << text(answer).toStdString();
        ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", QString(c.name)}, 60000))
            << agent.activities().join("\n").toStdString() << agent.log();
        const QStringList reports = activitiesWith(QString(c.name));
        ASSERT_EQ(reports.size(), 1) << reports.join("\n").toStdString();
        EXPECT_TRUE(reports[0].contains(reg + "/other/" + c.name)) << reports[0].toStdString();
        EXPECT_FALSE(reports[0].contains(decoy + c.name)) << reports[0].toStdString();
        QJsonObject upload;
        EXPECT_TRUE(waitFor([&] { return !(upload = uploadWithDigest(agent.server(), sha256Hex(sent))).isEmpty(); }, 10000))
            << "the file behind the link was not sent";
    }

    // A download to that path lands behind the link and is named so.
    const QJsonObject stored = agent.server()
                                   .control("POST", "/control/file",
                                            QJsonObject{{"name", "rfb/dots-in.txt"}, {"body_text", "behind the link"}})
                                   .toObject();
    writeBytes(decoy + "dots-in.txt", "decoy");
    const QJsonObject download = agent.call(
        ".rmm.xfer.download.file", {},
        QJsonObject{{"url", stored.value("url").toString()}, {"file_spec", given + "dots-in.txt"}});
    ASSERT_EQ(args(download), QJsonArray{"CONNECTED"}) << text(download).toStdString();
    EXPECT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_FILE_TRANSFER_SUCCESS", reg + "/other/dots-in.txt"}))
        << agent.activities().join("\n").toStdString();
    QFile placed(reg + "/other/dots-in.txt");
    EXPECT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(placed.readAll(), QByteArray("behind the link"));
    QFile untouched(decoy + "dots-in.txt");
    ASSERT_TRUE(untouched.open(QIODevice::ReadOnly));
    EXPECT_EQ(untouched.readAll(), QByteArray("decoy"));

    // A delete of that path removes the file behind the link, not the decoy.
    writeBytes(reg + "/other/dots-del.txt", "behind");
    writeBytes(decoy + "dots-del.txt", "decoy");
    const QJsonObject removed = agent.call(
        ".rmm.os.filesystem.deleteobject", {},
        QJsonObject{{"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", given + "dots-del.txt"}}}}}, true);
    EXPECT_EQ(args(removed), QJsonArray{"OK"}) << text(removed).toStdString();
    EXPECT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_DELETE_OBJECT_SUCCESS", reg + "/other/dots-del.txt"}))
        << agent.activities().join("\n").toStdString();
    EXPECT_FALSE(QFileInfo::exists(reg + "/other/dots-del.txt"));
    EXPECT_TRUE(QFileInfo::exists(decoy + "dots-del.txt"));
}

// A compression into "reg/lnk/../" lands where the kernel reads that folder
// ("reg/other"), and the activity names the archive by that text, which
// leads to the archive; nothing is written at the text-cleaned place
// ("reg/", which the text with its dots taken out would name).
TEST_F(RfbNames, ACompressionIntoDotDotAfterALinkLandsWhereTheKernelReadsIt)
{
    work.write("reg/other/sub/keep", "");
    work.write("reg/a.txt", "alpha");
    const QString reg = canonical("reg");
    ASSERT_EQ(::symlink("other/sub", (reg + "/lnk").toLocal8Bit().constData()), 0);
    const QString given = reg + "/lnk/../";

    const QJsonObject answer = agent.call(
        ".rmm.os.filesystem.compress", {},
        QJsonObject{{"archive_folder", given},
                    {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", reg + "/a.txt"}}}}});
    ASSERT_EQ(args(answer), QJsonArray{"OK"}) << text(answer).toStdString();
    ASSERT_TRUE(agent.waitForActivity({"REMOTE_TOOLS_COMPRESS_FILE_SUCCESS", given + "VemraCompressedFile_"}, 30000))
        << agent.activities().join("\n").toStdString() << agent.log();

    const QStringList reports = activitiesWith(given + "VemraCompressedFile_");
    ASSERT_EQ(reports.size(), 1) << reports.join("\n").toStdString();
    const int at = reports[0].indexOf(given + "VemraCompressedFile_");
    const QString named = reports[0].mid(at, reports[0].indexOf(".zip", at) + 4 - at);
    // What the activity names, read by the kernel, is the archive.
    Corvanta::Common::ZipEntries entries;
    ASSERT_TRUE(Corvanta::Common::getZipEntries(named.toStdString(), entries)) << named.toStdString();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/a.txt");
    EXPECT_TRUE(QFileInfo::exists(reg + "/other/" + QFileInfo(named).fileName()));
    EXPECT_TRUE(QDir(reg).entryList({"VemraCompressedFile_*"}, QDir::Files).isEmpty())
        << "an archive was written at the text-cleaned place";
}

} // namespace
