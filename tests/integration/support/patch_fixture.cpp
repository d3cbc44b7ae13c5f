#include "patch_fixture.h"

#include "devserver.h"
#include "support/temp_dir.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <cstdlib>
#include <cstring>
#include <zip.h>

namespace Corvanta::Test::Patch {

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void setDocument(DevServer& server, const QString& path, const QString& body)
{
    server.control("POST", "/control/document",
                   QJsonObject{{"path", path}, {"body_text", body}, {"content_type", "application/json"}});
}

QByteArray enginePackage(const std::string& standin, const std::string& zipPath)
{
    const std::string engine = readFile(standin);
    int err = 0;
    zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr || engine.empty()) {
        if (za != nullptr)
            zip_discard(za);
        return QByteArray();
    }
    void* copy = std::malloc(engine.size());
    std::memcpy(copy, engine.data(), engine.size());
    zip_file_add(za, "VemraTrelm", zip_source_buffer(za, copy, engine.size(), 1), ZIP_FL_ENC_UTF_8);
    zip_close(za);
    return QByteArray::fromStdString(readFile(zipPath));
}

QString enginePackagePath(const char* version)
{
    return QStringLiteral("/files/trelm-standin-%1.zip").arg(QString::fromLatin1(version));
}

bool publishEngine(DevServer& server, TempDir& files, const std::string& standin, const char* version)
{
    const QByteArray package = enginePackage(standin, files.file("trelm.zip"));
    if (package.isEmpty())
        return false;
    const QString path = enginePackagePath(version);
    server.control("POST", "/control/file",
                   QJsonObject{{"name", path.mid(7)}, {"body_b64", QString::fromLatin1(package.toBase64())}});
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    const QJsonArray manifest{
        QJsonObject{{"code", "PATCH_MGMT_TRELM_LINUX"},
                    {"version", version},
                    {"urlMap", QJsonObject{{"url_x64", server.baseUrl() + path}}},
                    {"sha256Map", QJsonObject{{"sha256_x64", sha}}}}};
    setDocument(server, "/ws/agent/patching/components/LINUX", QString::fromUtf8(QJsonDocument(manifest).toJson()));
    return true;
}

QJsonObject patchJob(const QString& uid, const char* kind, const char* status)
{
    return {{"jobUid", uid}, {"jobType", "PATCH_MANAGEMENT"}, {"jobStatus", status}, {"sourceUid", kind}};
}

void listJobs(DevServer& server, const QJsonArray& jobs)
{
    listDocument(server, QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", jobs}});
}

void listDocument(DevServer& server, const QJsonObject& document)
{
    setDocument(server, QString::fromLatin1(kJobsPath), compact(document));
}

QList<QJsonObject> jobReports(DevServer& server, int node, const QString& uid)
{
    QList<QJsonObject> out;
    const QJsonObject answer =
        server.control("GET", "/control/job-reports?node=" + QString::number(node) + "&jobUid=" + uid).toObject();
    for (const auto& r : answer.value("reports").toArray())
        out << r.toObject();
    return out;
}

QStringList reportStates(DevServer& server, int node, const QString& uid)
{
    QStringList out;
    for (const QJsonObject& r : jobReports(server, node, uid))
        out << r.value("jobStatus").toString() + "/" + r.value("jobResult").toString();
    return out;
}

QMap<QString, QStringList> allReportStates(DevServer& server, int node)
{
    QMap<QString, QStringList> out;
    const QJsonObject all =
        server.control("GET", "/control/job-reports?node=" + QString::number(node)).toObject().value("reports").toObject();
    for (auto it = all.begin(); it != all.end(); ++it)
        for (const auto& r : it.value().toArray())
            out[it.key()] << r.toObject().value("jobStatus").toString() + "/" + r.toObject().value("jobResult").toString();
    return out;
}

} // namespace Corvanta::Test::Patch
