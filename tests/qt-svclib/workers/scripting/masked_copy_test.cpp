// The copies of job lists and schedule configurations: written a member and
// a list element at a time, they read exactly as the whole document masked
// at once would, secrets masked at any depth and secure payloads hidden.

#include "qt-svclib/workers/scripting/masked_copy.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_object_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

namespace {

// The whole document masked at once, as indented text.
std::string maskedWhole(const QJsonObject& document)
{
    const std::string masked =
        CommonUtils::sanitizeLogPayload(QJsonDocument(document).toJson(QJsonDocument::Compact).toStdString());
    const QJsonDocument back = QJsonDocument::fromJson(QByteArray::fromStdString(masked));
    return back.isObject() ? back.toJson(QJsonDocument::Indented).toStdString() : masked;
}

QJsonObject job(const QString& uid, const QJsonObject& extra = {})
{
    QJsonObject out{{"jobUid", uid},
                    {"jobStatus", "START_REQUESTED"},
                    {"content", QJsonObject{{"actions", QJsonArray{QJsonObject{{"scriptId", 7},
                                                                               {"parameters",
                                                                                QJsonObject{{"scriptParam", "a b"}}}}}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

TEST(MaskedCopy, ReadsAsTheWholeDocumentMaskedAtOnce)
{
    const QJsonArray secureVariables{QJsonObject{{"calculatedName", "X"}, {"value", "s3cret"}, {"type", "SECURE"}}};
    struct Case {
        const char* name;
        QJsonObject document;
        const char* absent; // a secret that must not be in the copy
    } cases[] = {
        {"empty", QJsonObject{}, ""},
        {"job list with secrets at every depth",
         QJsonObject{{"resultCode", "SUCCESS"},
                     {"updateTime", "17"},
                     {"email", "top@example.com"},
                     {"jobs", QJsonArray{job("a", {{"password", "pw-1"}}),
                                         job("b", {{"content", QJsonObject{{"deep", QJsonObject{{"Token", "tk-2"}}}}}}),
                                         job("c")}}},
         "pw-1"},
        {"no jobs", QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", QJsonArray{}}}, ""},
        {"a list named as a secret", QJsonObject{{"token", QJsonArray{"tk-3", "tk-4"}}, {"n", 1}}, "tk-3"},
        {"scalars and nulls in a list",
         QJsonObject{{"list", QJsonArray{1, 2.5, "text", QJsonValue(), true, QJsonObject{{"phone", "555-0100"}}}}},
         "555-0100"},
        {"jobs that are no list", QJsonObject{{"jobs", QJsonObject{{"password", "pw-5"}}}}, "pw-5"},
        {"a secure payload in one job", QJsonObject{{"jobs", QJsonArray{job("s", {{"scriptVariables", secureVariables}})}}},
         "s3cret"},
        {"the two words in two jobs",
         QJsonObject{{"jobs", QJsonArray{job("v", {{"scriptVariables", QJsonArray{}}}), job("w", {{"kind", "SECURE"}})}}},
         ""},
    };
    const Corvanta::Test::TempDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(std::string(c.name) + ".json");
        ASSERT_TRUE(writeMaskedCopy(c.document, QString::fromStdString(path)));
        const std::string written = Corvanta::Test::readFile(path);
        EXPECT_EQ(written, maskedWhole(c.document));
        if (*c.absent)
            EXPECT_EQ(written.find(c.absent), std::string::npos) << written;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The same copy of the text read a job at a time.
        Corvanta::Common::JsonObjectText text;
        ASSERT_TRUE(text.open(QJsonDocument(c.document).toJson(QJsonDocument::Compact), "jobs"));
        const std::string piecewise = folder.file(std::string(c.name) + "-piecewise.json");
        ASSERT_TRUE(writeMaskedCopy(text, QString::fromStdString(piecewise)));
        EXPECT_EQ(Corvanta::Test::readFile(piecewise), written);
    }
}

TEST(MaskedCopy, DeeplyNestedJobsStayNearTheSizeReceived)
{
    // Indentation grows with the square of the depth: 200 nested empty
    // arrays are 400 bytes compact and about 160 kB indented.
    QJsonValue deep = QJsonArray{};
    for (int i = 1; i < 200; ++i)
        deep = QJsonArray{deep};
    QJsonArray jobs;
    for (int i = 0; i < 40; ++i)
        jobs.append(job(QString::number(i), {{"nested", deep}}));
    const QJsonObject document{{"resultCode", "SUCCESS"}, {"jobs", jobs}, {"extra", deep}};
    const qint64 received = QJsonDocument(document).toJson(QJsonDocument::Compact).size();

    const Corvanta::Test::TempDir folder;
    const std::string path = folder.file("deep.json");
    ASSERT_TRUE(writeMaskedCopy(document, QString::fromStdString(path)));
    const std::string written = Corvanta::Test::readFile(path);
    EXPECT_LE(static_cast<qint64>(written.size()), 4 * received);
    // Still a readable copy of every job.
    QJsonParseError error;
    const QJsonDocument back = QJsonDocument::fromJson(QByteArray::fromStdString(written), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonArray copied = back.object().value(QStringLiteral("jobs")).toArray();
    ASSERT_EQ(copied.size(), jobs.size());
    for (int i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(copied.at(i).toObject().value(QStringLiteral("jobUid")).toString(), QString::number(i));
}

// A list of 4 MiB of small values: indented for its first MiB, then compact
// (each element on a line of its own, indented, made a list of small values
// five times its size), the same document when read back, secrets past the
// first MiB masked as well. A cut (the agent stops) ends the write at once
// and leaves nothing.
TEST(MaskedCopy, AListOfSmallValuesPastTheFirstMebibyteStaysNearItsSize)
{
    constexpr qint64 kListBytes = 4 * 1024 * 1024;
    const struct {
        const char* name;
        QJsonValue element;
        const char* absent;
    } cases[] = {
        {"numbers", 0, ""},
        {"texts", "t", ""},
        {"small objects", QJsonObject{{"a", 0}}, ""},
        {"objects with a secret", QJsonObject{{"password", "pw-9"}}, "pw-9"},
    };
    const Corvanta::Test::TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 each = QJsonDocument(QJsonArray{c.element}).toJson(QJsonDocument::Compact).size() - 1;
        QJsonArray list;
        for (qint64 i = 0; i < kListBytes / each; ++i)
            list.append(c.element);
        const QJsonObject document{{"resultCode", "SUCCESS"}, {"jobs", list}};
        const qint64 received = QJsonDocument(document).toJson(QJsonDocument::Compact).size();
        const std::string path = folder.file(std::string(c.name) + ".json");
        ASSERT_TRUE(writeMaskedCopy(document, QString::fromStdString(path)));
        const std::string written = Corvanta::Test::readFile(path);
        {
            // Read a job at a time, the same copy.
            Corvanta::Common::JsonObjectText text;
            ASSERT_TRUE(text.open(QJsonDocument(document).toJson(QJsonDocument::Compact), "jobs"));
            const std::string piecewise = folder.file(std::string(c.name) + "-piecewise.json");
            ASSERT_TRUE(writeMaskedCopy(text, QString::fromStdString(piecewise)));
            EXPECT_EQ(Corvanta::Test::readFile(piecewise), written);
        }
        // Its first MiB indented (at most five times the compact text it
        // stands for), the rest as received.
        EXPECT_LT(static_cast<qint64>(written.size()), received + 2 * 1024 * 1024) << written.size();
        const QJsonDocument back = QJsonDocument::fromJson(QByteArray::fromStdString(written));
        ASSERT_TRUE(back.isObject());
        EXPECT_EQ(back.toJson(QJsonDocument::Indented).toStdString(), maskedWhole(document));
        if (*c.absent)
            EXPECT_EQ(written.find(c.absent), std::string::npos);

        // Cut once half of the list is written: false, and no file.
        const std::string cutPath = folder.file(std::string(c.name) + "-cut.json");
        int asked = 0;
        const int half = static_cast<int>(list.size() / 2);
        EXPECT_FALSE(writeMaskedCopy(document, QString::fromStdString(cutPath), [&] { return ++asked > half; }));
        EXPECT_LE(asked, half + 2) << "the write went on after the cut";
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(cutPath)));
        EXPECT_EQ(QDir(QString::fromStdString(folder.path())).entryList(QStringList{"." + QString(c.name) + "*"},
                                                                         QDir::Hidden | QDir::Files).size(), 0);
    }
}

TEST(MaskedCopy, AFolderThatCannotBeWrittenLeavesNothing)
{
    const Corvanta::Test::TempDir folder;
    EXPECT_FALSE(writeMaskedCopy(QJsonObject{{"jobs", QJsonArray{job("a")}}},
                                 QString::fromStdString(folder.file("missing/copy.json"))));
    EXPECT_TRUE(QDir(QString::fromStdString(folder.path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
