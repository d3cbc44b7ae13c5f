// Running one script action: the private script file, the account the
// script runs as, its environment, the bounded wait and the output text.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/agent_env_variables.h"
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

#include <QDir>
#include <QEventLoop>
#include <QUrl>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QtDebug>

#include <cerrno>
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

// Everything one run leaves behind, undone on every way out.
struct RunCleanup {
    QString file;
    int fd = -1;
    QString installer;
    int installerFd = -1;
    QString token;
    ~RunCleanup()
    {
        if (fd >= 0)
            ::close(fd);
        if (installerFd >= 0)
            ::close(installerFd);
        if (!installer.isEmpty())
            ::unlink(installer.toLocal8Bit().constData());
        if (!file.isEmpty()) {
            ::unlink(file.toLocal8Bit().constData());
            VRLOG_DEBUG("Removing script file <{}>", file.toStdString());
        }
        if (!token.isEmpty())
            Corvanta::Common::unregisterSecureChainToken(token);
    }
};

void appendOutput(QString& output, const QByteArray& bytes)
{
    for (const QByteArray& piece : bytes.split('\n')) {
        const int zero = piece.indexOf('\0');
        output += QString::fromUtf8(zero >= 0 ? piece.left(zero) : piece);
        output += QLatin1Char('\n');
    }
}

} // namespace

bool ScriptingWorker::downloadInstaller(const QString& urlParameter, QString& path, QString& output)
{
    const QString url = QUrl::fromPercentEncoding(urlParameter.toUtf8());
    const QUrl parsed(url, QUrl::StrictMode);
    // The installer runs as root: it is fetched over TLS only.
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty()) {
        output = QStringLiteral("Installer address must be an https URL: %1").arg(url);
        VRLOG_ERROR("{}", output.toStdString());
        return false;
    }
    if (parsed.fileName().isEmpty()) {
        output = QStringLiteral("Installer address names no file: %1").arg(url);
        VRLOG_ERROR("{}", output.toStdString());
        return false;
    }
    auto net = netWorker();
    if (!net) {
        output = QStringLiteral("No HTTP worker");
        return false;
    }
    VRLOG_INFO("Sending request for script download");
    QEventLoop loop;
    std::shared_ptr<NetJob> answer;
    bool done = false;
    const int id = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), url,
        [&loop, &answer, &done](NetJobPtr job) {
            answer = job;
            done = true;
            loop.quit();
        },
        [](QNetworkRequest& request) {
            request.setAttribute(NetRequestAttribute::Retries, 10);
            request.setAttribute(QNetworkRequest::FollowRedirectsAttribute, true);
        },
        -1, nullptr);
    VRLOG_DEBUG("Job {} submitted to NETWORKERNG", id);
    if (id == 0) {
        output = QStringLiteral("The installer download was refused");
        return false;
    }
    if (!done)
        loop.exec();
    if (!answer || !answer->success) {
        VRLOG_DEBUG("ERROR! LAMBDA jobID: {} {}", id, describeThreadContext(this).toStdString());
        output = QStringLiteral("Installer download failed: %1").arg(url);
        return false;
    }
    VRLOG_DEBUG("OK! LAMBDA application download, jobID: {} {}", id, describeThreadContext(this).toStdString());
    if (answer->response.size() < 10) {
        VRLOG_ERROR("Downloaded file size is: {}, http code: {}", answer->response.size(), answer->httpCode);
        output = QStringLiteral("Downloaded installer is too small (%1 bytes)").arg(answer->response.size());
        return false;
    }
    const QString directory = scriptDirectory();
    if (directory.isEmpty())
        return false;
    std::string pattern = directory.toStdString() + "/installer_XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        VRLOG_ERROR("Cannot open file: {}", pattern);
        return false;
    }
    path = QString::fromStdString(pattern);
    VRLOG_DEBUG("Saving file to: {}", pattern);
    qint64 written = 0;
    while (written < answer->response.size()) {
        const ssize_t n = ::write(fd, answer->response.constData() + written,
                                  static_cast<size_t>(answer->response.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    const bool ok = written == answer->response.size() && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(pattern.c_str());
        output = QStringLiteral("Cannot write the installer");
        return false;
    }
    return true;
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

bool ScriptingWorker::createScriptFileContent(const std::string& directory, const QString& content, QString& path)
{
    std::string pattern = directory + "/vemraAgentCurrentScript_" + std::to_string(g_scriptRun++) + "_XXXXXX.sh";
    const int fd = ::mkstemps(pattern.data(), 3);
    if (fd < 0) {
        VRLOG_WARN("Unable to open target file for write script contents. Path: {} ({})", pattern, std::strerror(errno));
        return false;
    }
    path = QString::fromStdString(pattern);
    const QByteArray bytes = content.toUtf8();
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    // Readable by others only through a descriptor handed to the child: the
    // folder itself is the agent's alone.
    const bool ok = written == bytes.size() && written > 0 && ::fchmod(fd, 0755) == 0;
    ::close(fd);
    if (!ok) {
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
    std::string message;
    const bool placed = transfer.transferFile(request, message);
    output = QString::fromStdString(message);
    return placed;
}

bool ScriptingWorker::executeScript(const Action& action, const QString& script, const QString& arguments,
                                    QString& output, int& exitCode, bool runThroughBash)
{
    const QString runAs = QString::fromStdString(action.parameter("runAs"));
    const QString uid = effectiveUid(action);
    VRLOG_DEBUG("ExecuteScript: action: name = {}, runAs = {}, actionUid = {}", action.name, runAs.toStdString(),
                uid.toStdString());
    VRLOG_DEBUG("ExecuteScript: content = {}, arguments = {}", script.toStdString(), arguments.toStdString());

    if (action.isFileTransfer())
        return m_fileTransfer ? m_fileTransfer(action, output) : transferFile(action, output);
    const bool install = uid == QLatin1String(kInstallActionUid);

    QScriptingProcess process;
    process.setOwnProcessGroup(true);
    QString account;
    if (runAs == QLatin1String("loggedonuser")) {
        account = Utils::getLoggedOnUser();
        if (account.isEmpty()) {
            VRLOG_WARN("No logged on user");
            output = QStringLiteral("No logged on user");
            return false;
        }
    } else if (!runAs.isEmpty() && runAs != QLatin1String("system")) {
        std::unique_ptr<Corvanta::AgentLib::Credentials::Credential> credential;
        if (m_credentialManager)
            credential = m_credentialManager->fetchCredentials(runAs.toStdString(), action.name, "Run script",
                                                               "no authorization");
        if (!credential) {
            VRLOG_WARN("Failed to retrieve credentials from server.");
            return false;
        }
        account = QString::fromStdString(credential->username());
    }
    if (!account.isEmpty() && !process.setUser(account.toStdString())) {
        VRLOG_WARN("Failed to find user.");
        return false;
    }
    const bool switchUser = process.userId() != 0;

    const QString directory = scriptDirectory();
    RunCleanup cleanup;
    QString file;
    if (directory.isEmpty() || !createScriptFileContent(directory.toStdString(), script, file))
        return false;
    cleanup.file = file;

    // Another account reads the script through a descriptor it inherits;
    // the file's folder stays closed to it.
    QString scriptPath = file;
    if (switchUser) {
        cleanup.fd = ::open(file.toLocal8Bit().constData(), O_RDONLY);
        if (cleanup.fd < 0)
            return false;
        scriptPath = QStringLiteral("/dev/fd/%1").arg(cleanup.fd);
    }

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
        cleanup.token = QString::fromStdString(action.secureChainToken);
        Corvanta::Common::registerSecureChainToken(cleanup.token);
    }
    QObject::connect(&process, &QProcess::errorOccurred,
                     [](QProcess::ProcessError error) { qWarning() << "SCRIPT FAILED:" << error; });
    process.setProcessChannelMode(QProcess::MergedChannels);

    QStringList args = splitScriptArguments(arguments);
    QString program = scriptPath;
    if (install) {
        // The installer, then the argument string whole.
        QString installer;
        if (!downloadInstaller(QString::fromStdString(action.parameter("urlPath")), installer, output))
            return false;
        cleanup.installer = installer;
        QString installerArg = installer;
        if (switchUser) {
            cleanup.installerFd = ::open(installer.toLocal8Bit().constData(), O_RDONLY);
            if (cleanup.installerFd < 0)
                return false;
            installerArg = QStringLiteral("/dev/fd/%1").arg(cleanup.installerFd);
        }
        VRLOG_DEBUG("Script args: {} {} {}", scriptPath.toStdString(), installerArg.toStdString(), arguments.toStdString());
        VRLOG_INFO("Executing app install for {}", installer.toStdString());
        args = QStringList{scriptPath, installerArg, arguments};
        program = m_shellProgram;
    } else if (runThroughBash) {
        args.prepend(scriptPath);
        program = m_shellProgram;
    }
    VRLOG_INFO("Executing script ({} / {} / {}) from location: {} with arguments: <{}>", action.name,
               uid.toStdString(), runThroughBash ? "true" : "false", file.toStdString(), arguments.toStdString());
    qint64 pid = 0;
    QObject::connect(&process, &QProcess::started, [&pid, &process] { pid = process.processId(); });
    process.start(program, args, QIODevice::ReadWrite);
    const bool started = process.waitForStarted(30000);
    if (cleanup.fd >= 0) {
        ::close(cleanup.fd);
        cleanup.fd = -1;
    }

    QByteArray collected;
    bool truncated = false;
    bool timedOut = false;
    if (cleanup.installerFd >= 0) {
        ::close(cleanup.installerFd);
        cleanup.installerFd = -1;
    }
    const auto take = [&] {
        const QByteArray chunk = process.readAll();
        const int room = kMaxOutputBytes - collected.size();
        if (chunk.size() > room) {
            collected.append(chunk.left(std::max(room, 0)));
            truncated = true;
        } else {
            collected.append(chunk);
        }
    };
    if (started) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (process.state() != QProcess::NotRunning) {
            const qint64 left = m_scriptTimeoutMs - elapsed.elapsed();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            process.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 1000)));
            take();
        }
        take();
    }
    VRLOG_INFO("Execution of script finished.");

    if (!started || timedOut || process.exitStatus() != QProcess::NormalExit) {
        // Nothing the script started outlives a failed run.
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        if (!started)
            VRLOG_WARN("Error executing script: it did not start ({})", process.errorString().toStdString());
        else if (timedOut)
            VRLOG_WARN("Error executing script: no end after {} ms", m_scriptTimeoutMs);
        else
            VRLOG_INFO("Error executing script, exit code: {}", process.exitCode());
        return false;
    }
    exitCode = process.exitCode();
    const std::string summary = action.hasScript() ? action.scriptVariablesText() : std::string();
    output += QStringLiteral("Variables: ") + (summary.empty() ? QStringLiteral("---") : QString::fromStdString(summary)) +
              QLatin1Char('\n');
    appendOutput(output, collected);
    if (truncated)
        output += QStringLiteral("[output truncated]");
    return true;
}
