#include "logging/program_log.h"

#include "logging/vr_log.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <sys/stat.h>

void createLogFolder(const std::string& path)
{
    struct stat st;
    // The path's own bytes: the folder made is the one looked at.
    if (!path.empty() && ::lstat(path.c_str(), &st) != 0 && QDir().mkpath(QFile::decodeName(path.c_str())))
        ::chmod(path.c_str(), 0755);
}

void qtMessageToAgentLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    int severity = VR_SEV_INFO;
    switch (type) {
    case QtDebugMsg:
        if (!AgentLogger::isVerbose())
            return;
        severity = VR_SEV_DEBUG;
        break;
    case QtInfoMsg:
        severity = VR_SEV_INFO;
        break;
    case QtWarningMsg:
        severity = VR_SEV_WARNING;
        break;
    case QtCriticalMsg:
        severity = VR_SEV_ERROR;
        break;
    case QtFatalMsg:
        severity = VR_SEV_FATAL;
        break;
    }
    vrlog::log(severity, context.file ? context.file : "", static_cast<unsigned>(context.line > 0 ? context.line : 0),
               message.toStdString());
}
