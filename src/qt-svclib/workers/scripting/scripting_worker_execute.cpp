// Running one script action: the private script file, the account the
// script runs as, its environment, the bounded wait and the output text.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/url_helpers.h"
#include "agentlib/credentials/credential.h"
#include "agentlib/credentials/credential_manager.h"
#include "qt-svclib/filetransferautomation/file_transfer_automation.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "agentlib/scripting/action.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/q_scripting_process.h"
#include "qt-svclib/services/secure_chain_tokens.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "logging/tracer.h"
#include "qt-svclib/workers/scripting/script_arguments.h"
#include "qt-svclib/workers/scripting/script_run.h"

#include <QDir>
#include <QEventLoop>
#include <QUrl>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Corvanta::AgentLib::Scripting::Action;

const char kInstallActionUid[] = "cf405def-5ea5-4a1c-b39d-160e6244d510";

// Process-wide run counter of the script file names.
int g_scriptRun = 0;

QString effectiveUid(const Action& action)
{
    if (action.hasScript())
        return QString::fromStdString(action.script.scriptUid);
    if (!action.actionUid.empty())
        return QString::fromStdString(action.actionUid);
    return QString::fromStdString(action.script.scriptUid);
}

// A name for a file of its own in a folder: no path, no NUL, not "." or "..".
bool isPlainFileName(const std::string& name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The install action's URL: the parameter percent-decoded.
std::string installerUrl(const std::string& parameter)
{
    std::string url = parameter;
    if (Corvanta::Common::decodeUrl(url))
        return url;
    url = parameter;
    if (url.find('%') != std::string::npos) {
        for (std::size_t at = url.find("%%"); at != std::string::npos; at = url.find("%%", at + 1))
            url.erase(at, 1);
    }
    VRLOG_ERROR("Fallback to previous url unescape implementation {}", url);
    return url;
}

void appendOutput(QString& output, const QByteArray& bytes)
{
    for (const QByteArray& piece : bytes.split('\n')) {
        const int zero = piece.indexOf('\0');
        output += QString::fromUtf8(zero >= 0 ? piece.left(zero) : piece);
        output += QLatin1Char('\n');
    }
}

// Waits for a started child to end; false when it still runs after
// `timeoutMs`.
bool waitForEnd(QProcess& process, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = timeoutMs - elapsed.elapsed();
        if (left <= 0)
            return false;
        process.waitForFinished(static_cast<int>(std::min<qint64>(left, 1000)));
    }
    return true;
}

} // namespace

// The installer of one install action: its private folder, the file in it
// and the descriptor another account reads it through; removed on every way
// out.
struct ScriptingWorker::InstallerFile {
    std::string folder;
    std::string path;
    int fd = -1;
    void closeDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~InstallerFile()
    {
        closeDescriptor();
        if (!path.empty())
            ::unlink(path.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }
};

QString ScriptingWorker::fetchInstaller(const std::string& url, const std::string& fileName, bool throughDescriptor,
                                       std::shared_ptr<InstallerFile>& installer)
{
    // The installer runs as root: it is fetched over TLS only.
    const QUrl parsed(QString::fromStdString(url));
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty()) {
        VRLOG_ERROR("Installer address must be an https URL: {}", url);
        throw InstallRefused("Installer address must be an https URL: " + url);
    }
    const std::string name = fileName.empty() ? url.substr(url.rfind('/') + 1) : fileName;
    if (!isPlainFileName(name)) {
        const std::string reason = fileName.empty() ? "Installer address names no file: " + url
                                                    : "Installer file name is not usable: " + fileName;
        VRLOG_ERROR("{}", reason);
        throw InstallRefused(reason);
    }
    auto net = netWorker();
    if (!net)
        throw InstallRefused("No HTTP worker");

    // Shared with the reply handler, so that it outlives whichever ends last.
    struct Download {
        QEventLoop loop;
        std::shared_ptr<NetJob> job;
        bool answered = false;
    };
    auto download = std::make_shared<Download>();
    VRLOG_INFO("Sending request for script download");
    const int id = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), QString::fromStdString(url),
        [download](NetJobPtr job) {
            download->job = std::move(job);
            download->answered = true;
            download->loop.quit();
        },
        [](QNetworkRequest& request) {
            request.setAttribute(NetRequestAttribute::Retries, 10);
            request.setAttribute(QNetworkRequest::FollowRedirectsAttribute, true);
            request.setAttribute(NetRequestAttribute::MaximumAnswerBytes, NetRequestAttribute::PackageAnswerBytes);
        },
        -1, nullptr);
    VRLOG_DEBUG("Job {} submitted to NETWORKERNG", id);
    if (id == 0)
        throw InstallRefused("The installer download was refused");
    if (!download->answered)
        download->loop.exec();
    const std::shared_ptr<NetJob> job = std::move(download->job);
    if (!job || !job->success) {
        VRLOG_DEBUG("ERROR! LAMBDA jobID: {} {}", id, describeThreadContext(this).toStdString());
        throw InstallRefused("Installer download failed: " + url);
    }
    VRLOG_DEBUG("OK! LAMBDA application download, jobID: {} {}", id, describeThreadContext(this).toStdString());
    if (job->response.isEmpty())
        VRLOG_ERROR("File content is empty, downloading: {}", url);
    if (job->response.size() < 10) {
        VRLOG_ERROR("Downloaded file size is: {}, http code: {}", job->response.size(), job->httpCode);
        throw InstallRefused(
            QStringLiteral("Downloaded installer is too small (%1 bytes)").arg(job->response.size()).toStdString());
    }

    // A folder of its own keeps the installer's name private to the agent.
    const QString directory = scriptDirectory();
    if (directory.isEmpty())
        throw InstallRefused("Cannot write the installer");
    auto file = std::make_shared<InstallerFile>();
    std::string folder = directory.toStdString() + "/installer_XXXXXX";
    if (!::mkdtemp(folder.data())) {
        VRLOG_ERROR("Cannot open file: {}", folder);
        throw InstallRefused("Cannot write the installer");
    }
    file->folder = folder;
    const std::string path = folder + "/" + name;
    VRLOG_DEBUG("Saving file to: {}", path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        VRLOG_ERROR("Cannot open file: {}", path);
        throw InstallRefused("Cannot write the installer");
    }
    file->path = path;
    qint64 written = 0;
    while (written < job->response.size()) {
        const ssize_t n =
            ::write(fd, job->response.constData() + written, static_cast<size_t>(job->response.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    const bool complete = written == job->response.size() && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    if (!complete) {
        VRLOG_ERROR("Cannot open file: {}", path);
        throw InstallRefused("Cannot write the installer");
    }

    // Another account reads the installer through a descriptor it inherits.
    QString argument = QString::fromStdString(path);
    if (throughDescriptor) {
        file->fd = ::open(path.c_str(), O_RDONLY);
        if (file->fd < 0)
            throw InstallRefused("Cannot write the installer");
        argument = QStringLiteral("/dev/fd/%1").arg(file->fd);
    }
    installer = std::move(file);
    return argument;
}

void ScriptingWorker::DownloadAndInstallApplication(const std::string& url, const QString& scriptFile,
                                                    std::shared_ptr<QScriptingProcess>& process,
                                                    const QString& arguments, const std::string& fileName)
{
    std::shared_ptr<InstallerFile> installer;
    const QString installerArg = fetchInstaller(url, fileName, process->userId() != 0, installer);
    VRLOG_DEBUG("Script args: {} {} {}", scriptFile.toStdString(), installerArg.toStdString(), arguments.toStdString());
    VRLOG_INFO("Executing app install for {}", installer->path);
    process->setOwnProcessGroup(true);
    process->start(m_shellProgram, QStringList{scriptFile, installerArg, arguments}, QIODevice::ReadWrite);
    if (process->waitForStarted(30000)) {
        installer->closeDescriptor();
        if (!waitForEnd(*process, m_scriptTimeoutMs)) {
            VRLOG_WARN("Error executing script: no end after {} ms", m_scriptTimeoutMs);
            ::kill(-static_cast<pid_t>(process->processId()), SIGKILL);
            process->kill();
            process->waitForFinished(5000);
        }
    }
    VRLOG_INFO("App install for {} finished.", installer->path);
    VRLOG_INFO("App install for {} finished.", url);
}

QString ScriptingWorker::scriptDirectory() const
{
    const std::string temp = Utils::getTempDir();
    if (temp.empty())
        return QString();
    const QString dir = QString::fromStdString(temp) + QStringLiteral("/scripts");
    // Private to the agent: a planted link or a foreign folder is refused.
    struct stat st {};
    if (::lstat(dir.toLocal8Bit().constData(), &st) != 0) {
        if (::mkdir(dir.toLocal8Bit().constData(), 0700) != 0 && errno != EEXIST)
            return QString();
        if (::lstat(dir.toLocal8Bit().constData(), &st) != 0)
            return QString();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return QString();
    if ((st.st_mode & 0777) != 0700)
        ::chmod(dir.toLocal8Bit().constData(), 0700);
    return dir;
}

bool ScriptingWorker::createScriptFileContent(const std::string& directory, const QString& content, QString& path,
                                              QString* error)
{
    std::string pattern = directory + "/vemraAgentCurrentScript_" + std::to_string(g_scriptRun++) + "_XXXXXX.sh";
    const int fd = ::mkstemps(pattern.data(), 3);
    if (fd < 0) {
        const int cause = errno;
        VRLOG_WARN("Unable to open target file for write script contents. Path: {} ({})", pattern, std::strerror(cause));
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(cause));
        return false;
    }
    path = QString::fromStdString(pattern);
    const QByteArray bytes = content.toUtf8();
    qint64 written = 0;
    int writeError = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : ENOSPC;
            break;
        }
        written += n;
    }
    // Readable by others only through a descriptor handed to the child: the
    // folder itself is the agent's alone.
    const bool complete = written == bytes.size() && written > 0;
    const bool ok = complete && ::fchmod(fd, 0755) == 0;
    const int chmodError = complete && !ok ? errno : 0;
    ::close(fd);
    if (!ok) {
        if (error)
            *error = writeError != 0   ? QString::fromLocal8Bit(std::strerror(writeError))
                     : chmodError != 0 ? QString::fromLocal8Bit(std::strerror(chmodError))
                                       : QStringLiteral("the script is empty");
        if (writeError != 0)
            VRLOG_WARN("The script file {} could not be written: {}", pattern, std::strerror(writeError));
        if (written > 0)
            VRLOG_WARN("Failed setPermissions.");
        ::unlink(pattern.c_str());
        path.clear();
    }
    return ok;
}

bool ScriptingWorker::transferFile(const Action& action, QString& output)
{
    Corvanta::FileTransfer::FileTransferRequest request;
    request.url = action.script.code;
    request.fileName = action.script.fileName;
    request.fileExtension = action.script.fileExtension;
    request.sha256 = action.script.sha256;
    request.destination = action.script.destination;
    request.runAs = action.parameter("runAs");
    request.expand = action.script.expand;
    // One transfer object per action, discarded afterwards.
    Corvanta::FileTransfer::FileTransferAutomation transfer(m_downloader, m_credentialManager);
    transfer.setStopCheck([this] { return stopBegun(); });
    std::string message;
    const bool placed = transfer.transferFile(request, message);
    output = QString::fromStdString(message);
    return placed;
}

std::unique_ptr<ScriptRun> ScriptingWorker::startScript(const Action& action, const QString& script,
                                                       const QString& arguments, bool runThroughBash,
                                                       ScriptRun::Ended ended, QString& failure)
{
    const QString runAs = QString::fromStdString(action.parameter("runAs"));
    const QString uid = effectiveUid(action);
    VRLOG_DEBUG("ExecuteScript: action: name = {}, runAs = {}, actionUid = {}", action.name, runAs.toStdString(),
                uid.toStdString());
    VRLOG_DEBUG("ExecuteScript: content = {}, arguments = {}", script.toStdString(), arguments.toStdString());
    const bool install = uid == QLatin1String(kInstallActionUid);

    auto run = std::make_unique<ScriptRun>(kMaxOutputBytes, this);
    QScriptingProcess& process = run->process();
    QString account;
    if (runAs == QLatin1String("loggedonuser")) {
        account = Utils::getLoggedOnUser();
        if (account.isEmpty()) {
            VRLOG_WARN("No logged on user");
            failure = QStringLiteral("No logged on user");
            return nullptr;
        }
    } else if (!runAs.isEmpty() && runAs != QLatin1String("system")) {
        std::unique_ptr<Corvanta::AgentLib::Credentials::Credential> credential;
        if (m_credentialManager)
            credential = m_credentialManager->fetchCredentials(runAs.toStdString(), action.name, "Run script",
                                                               "no authorization");
        if (!credential) {
            VRLOG_WARN("Failed to retrieve credentials from server.");
            failure = QStringLiteral("Failed to retrieve credentials from server (credential %1)").arg(runAs);
            return nullptr;
        }
        account = QString::fromStdString(credential->username());
        if (account.isEmpty()) {
            VRLOG_WARN("Failed to find user.");
            failure = QStringLiteral("Failed to find user: credential %1 names no account").arg(runAs);
            return nullptr;
        }
    }
    if (!account.isEmpty() && !process.setUser(account.toStdString())) {
        VRLOG_WARN("Failed to find user.");
        failure = QStringLiteral("Failed to find user: no local account %1").arg(account);
        return nullptr;
    }
    // After the account: the parent-death signal must survive the switch.
    process.setEndsWithParent(true);
    const bool switchUser = process.userId() != 0;

    const QString directory = scriptDirectory();
    QString file;
    QString writeError;
    if (directory.isEmpty() || !createScriptFileContent(directory.toStdString(), script, file, &writeError)) {
        failure = writeError.isEmpty() ? QStringLiteral("The script file could not be written")
                                       : QStringLiteral("The script file could not be written: %1").arg(writeError);
        return nullptr;
    }
    run->addCleanup([file] {
        ::unlink(file.toLocal8Bit().constData());
        VRLOG_DEBUG("Removing script file <{}>", file.toStdString());
    });

    // Another account reads the script through a descriptor it inherits;
    // the file's folder stays closed to it.
    QString scriptPath = file;
    auto descriptor = std::make_shared<int>(-1);
    if (switchUser) {
        *descriptor = ::open(file.toLocal8Bit().constData(), O_RDONLY);
        if (*descriptor < 0) {
            failure = QStringLiteral("The script file could not be opened for %1").arg(account);
            return nullptr;
        }
        scriptPath = QStringLiteral("/dev/fd/%1").arg(*descriptor);
    }
    const auto closeDescriptor = [descriptor] {
        if (*descriptor >= 0)
            ::close(*descriptor);
        *descriptor = -1;
    };
    run->addCleanup(closeDescriptor);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : Corvanta::AgentLib::getAgentEnvVariables()->snapshot())
        env.insert(QString::fromStdWString(name), QString::fromStdWString(value));
    if (switchUser) {
        const QString name = QString::fromStdString(process.userName());
        if (env.contains(QStringLiteral("USER")))
            env.insert(QStringLiteral("USER"), name);
        if (env.contains(QStringLiteral("LOGNAME")))
            env.insert(QStringLiteral("LOGNAME"), name);
        const QString home = QStringLiteral("/home/") + name;
        if (env.contains(QStringLiteral("HOME")) && QFileInfo(home).isDir())
            env.insert(QStringLiteral("HOME"), home);
    }
    if (action.hasScript())
        action.forEachScriptVariable([&env](const std::wstring& name, const std::wstring& value) {
            env.insert(QString::fromStdWString(name), QString::fromStdWString(value));
        });
    process.setProcessEnvironment(env);

    if (!action.secureChainToken.empty()) {
        const QString token = QString::fromStdString(action.secureChainToken);
        Corvanta::Common::registerSecureChainToken(token);
        run->addCleanup([token] { Corvanta::Common::unregisterSecureChainToken(token); });
    }
    QObject::connect(&process, &QProcess::errorOccurred,
                     [](QProcess::ProcessError error) { qWarning() << "SCRIPT FAILED:" << error; });

    QString program;
    QStringList args;
    if (install) {
        std::shared_ptr<InstallerFile> installer;
        QString installerArg;
        try {
            installerArg = fetchInstaller(installerUrl(action.parameter("urlPath")), std::string(), switchUser,
                                          installer);
        } catch (const InstallRefused& refused) {
            failure = QString::fromStdString(refused.what());
            return nullptr;
        }
        run->addCleanup([installer] { VRLOG_INFO("App install for {} finished.", installer->path); });
        VRLOG_DEBUG("Script args: {} {} {}", scriptPath.toStdString(), installerArg.toStdString(),
                    arguments.toStdString());
        VRLOG_INFO("Executing app install for {}", installer->path);
        program = m_shellProgram;
        args = QStringList{scriptPath, installerArg, arguments};
        run->setOnStarted([closeDescriptor, installer] {
            closeDescriptor();
            installer->closeDescriptor();
        });
    } else {
        args = splitScriptArguments(arguments);
        program = scriptPath;
        if (runThroughBash) {
            args.prepend(scriptPath);
            program = m_shellProgram;
        }
        VRLOG_INFO("Executing script ({} / {} / {}) from location: {} with arguments: <{}>", action.name,
                   uid.toStdString(), runThroughBash ? "true" : "false", file.toStdString(), arguments.toStdString());
        // The descriptor stays open until the child holds its copy.
        run->setOnStarted(closeDescriptor);
    }
    run->start(program, args, m_scriptTimeoutMs, std::move(ended));
    return run;
}

QString ScriptingWorker::scriptOutputText(const Corvanta::AgentLib::Scripting::Action& action,
                                          const ScriptRun::Outcome& outcome)
{
    QString output;
    if (!outcome.completed) {
        // The cause first, then whatever the script printed before it ended.
        output = outcome.failure;
        if (!outcome.output.isEmpty()) {
            output += QLatin1Char('\n');
            appendOutput(output, outcome.output);
        }
    } else {
        const std::string summary = action.hasScript() ? action.scriptVariablesText() : std::string();
        output = QStringLiteral("Variables: ") +
                 (summary.empty() ? QStringLiteral("---") : QString::fromStdString(summary)) + QLatin1Char('\n');
        appendOutput(output, outcome.output);
    }
    if (outcome.truncated)
        output += QStringLiteral("[output truncated]");
    return output;
}

bool ScriptingWorker::executeScript(const Action& action, const QString& script, const QString& arguments,
                                    QString& output, int& exitCode, bool runThroughBash)
{
    if (action.isFileTransfer())
        return m_fileTransfer ? m_fileTransfer(action, output) : transferFile(action, output);
    QString failure;
    std::unique_ptr<ScriptRun> run = startScript(action, script, arguments, runThroughBash, nullptr, failure);
    if (!run) {
        output = failure;
        return false;
    }
    const ScriptRun::Outcome outcome = run->wait();
    VRLOG_INFO("Execution of script finished.");
    output += scriptOutputText(action, outcome);
    if (outcome.completed)
        exitCode = outcome.exitCode;
    return outcome.completed;
}
