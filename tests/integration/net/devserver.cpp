#include "devserver.h"

#include "support/sanitizer_cost.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QJsonDocument>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Corvanta::Test {

struct DevServer::Process {
    TempDir dir;
    pid_t pid = -1;
};

namespace {

size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string httpRequest(const std::string& method, const std::string& url, const std::string& body, long& status,
                        const char* contentType = "Content-Type: application/json", long timeoutSeconds = 30)
{
    std::string answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, contentType);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Under the sanitizers a remote call through the router may wait three
    // times as long (callAgent grows its time-out so): the request outlasts it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT,
                     Corvanta::Test::kUnderAddressSanitizer ? std::max(timeoutSeconds, 120L) : timeoutSeconds);
    if (method != "GET" && method != "DELETE") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

size_t sendFile(char* buffer, size_t size, size_t count, void* source)
{
    return std::fread(buffer, size, count, static_cast<std::FILE*>(source));
}

} // namespace

QJsonObject DevServer::putFile(const QString& name, const QString& path)
{
    std::FILE* source = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!source)
        return {};
    std::fseek(source, 0, SEEK_END);
    const curl_off_t size = std::ftell(source);
    std::rewind(source);
    std::string answer;
    CURL* curl = curl_easy_init();
    const std::string url = (info_.value("control_url").toString() + "/control/file/" + name).toStdString();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, sendFile);
    curl_easy_setopt(curl, CURLOPT_READDATA, source);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    std::fclose(source);
    if (status != 200) {
        std::cerr << "control PUT /control/file/" << name.toStdString() << ": " << status << " " << answer << "\n";
        return {};
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
}

DevServer& DevServer::instance()
{
    static DevServer server;
    return server;
}

DevServer::DevServer() : process_(std::make_unique<Process>())
{
    start();
}

DevServer::~DevServer()
{
    if (process_->pid > 0) {
        ::kill(process_->pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 150 && ::waitpid(process_->pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(process_->pid, &status, WNOHANG) == 0) {
            ::kill(process_->pid, SIGKILL);
            ::waitpid(process_->pid, &status, 0);
        }
    }
}

void DevServer::start()
{
    const QString dir = QString::fromStdString(process_->dir.path());
    const QString ready = dir + "/ready.json";
    const std::string run = std::string(CORVANTA_SOURCE_DIR) + "/tools/devserver/run";
    const std::string dirText = dir.toStdString();
    const std::string readyText = ready.toStdString();
    const std::string parent = std::to_string(::getpid());
    std::vector<std::string> args = {"/usr/bin/python3", run, "--state-dir", dirText, "--https-port", "0",
                                     "--wamp-port", "0", "--control-port", "0", "--upload-port", "0", "--ready-file", readyText,
                                     "--parent-pid", parent};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dirText + "/devserver.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&process_->pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        process_->pid = -1;
        std::cerr << "devserver did not start\n";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!QFile::exists(ready)) {
        int status = 0;
        const bool ended = ::waitpid(process_->pid, &status, WNOHANG) != 0;
        if (ended || std::chrono::steady_clock::now() > deadline) {
            if (!ended) {
                ::kill(process_->pid, SIGKILL);
                ::waitpid(process_->pid, &status, 0);
            }
            process_->pid = -1;
            std::cerr << "devserver not ready:\n" << readFile((dir + "/devserver.log").toStdString()) << "\n";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QFile file(ready);
    file.open(QIODevice::ReadOnly);
    info_ = QJsonDocument::fromJson(file.readAll()).object();
}

QJsonValue DevServer::control(const QString& method, const QString& path, const QJsonObject& body,
                              long timeoutSeconds)
{
    long status = 0;
    const std::string answer =
        httpRequest(method.toStdString(), (info_.value("control_url").toString() + path).toStdString(),
                    QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), status,
                    "Content-Type: application/json", timeoutSeconds);
    if (status != 200)
        std::cerr << "control " << method.toStdString() << " " << path.toStdString() << ": " << status << " "
                  << answer << "\n";
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(answer));
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

QJsonObject DevServer::publishFile(const QString& name, const std::string& content)
{
    long status = 0;
    const std::string answer =
        httpRequest("PUT", (info_.value("control_url").toString() + "/control/file/" + name).toStdString(), content,
                    status, "Content-Type: application/octet-stream");
    if (status != 200)
        std::cerr << "publish " << name.toStdString() << ": " << status << " " << answer << "\n";
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
}

QJsonArray DevServer::requests(const QString& path, int since)
{
    return control("GET", "/control/requests?path=" + path + "&since=" + QString::number(since))
        .toObject()
        .value("requests")
        .toArray();
}

int DevServer::lastRequestId()
{
    const QJsonArray all = control("GET", "/control/requests").toObject().value("requests").toArray();
    return all.isEmpty() ? 0 : all.last().toObject().value("id").toInt();
}

QJsonObject DevServer::createNode()
{
    static std::atomic<int> counter{0};
    const int n = ++counter;
    return control("POST", "/control/node",
                   QJsonObject{{"create", true},
                               {"clientUid", QString("client-%1").arg(n)},
                               {"machineId", QString("V5;machine-%1").arg(n)},
                               {"newSession", true}})
        .toObject();
}

} // namespace Corvanta::Test
