// Copies of the built-in CA bundle for the libcurl-based clients.

#include "qt-shared/utils.h"

#include "agent-common/atomic_copy.h"
#include "agent-common/commonutils_system.h"
#include "agent-common/private_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

void Utils::updateCaBundle(const QString& dataDirectory, const QString& programDirectory)
{
    const QString programDir = programDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : programDirectory;
    const QString oldBundle = programDir + QStringLiteral("/curl-ca-bundle.crt");
    if (QFile::exists(oldBundle))
        qInfo().noquote() << "Removing curl-ca-bundle.crt: " << (QFile::remove(oldBundle) ? "true" : "false");
    else
        qInfo().noquote() << "Verified, does not exists: " << oldBundle;

    for (const QString& name : {QStringLiteral("corvanta-curl-ca-bundle.crt")}) {
        const QString resource = QStringLiteral(":/distfiles/%1").arg(name);
        if (!QFile::exists(resource)) {
            qWarning().noquote() << "Certificate bundle not found for: " << name;
            continue;
        }
        const QString downloadDir = QDir(QStringLiteral("%1/download").arg(dataDirectory)).absolutePath();
        if (!QDir(downloadDir).exists())
            QDir().mkdir(downloadDir);
        const QString downloadCopy = QStringLiteral("%1/%2").arg(downloadDir, name);
        if (!Corvanta::Common::copyFileAtomically(resource, downloadCopy)) {
            qWarning().noquote() << "Certificate failed to copy to: " << downloadCopy;
            continue;
        }
        const QString programCopy = QStringLiteral("%1/%2").arg(programDir, name);
        // A copy another user owns or can write is not trusted, whatever it
        // holds: it is rewritten.
        const bool programExists = QFile::exists(programCopy) &&
                                   Corvanta::Common::isProgramOwnFile(QFile::encodeName(programCopy).toStdString());
        const std::string programDigest = programExists ? CommonUtils::sha256OfFile(programCopy.toStdString()) : std::string();
        const std::string downloadDigest = CommonUtils::sha256OfFile(downloadCopy.toStdString());
        if (programExists && !programDigest.empty() && programDigest == downloadDigest)
            continue;
        const bool copied = Corvanta::Common::copyFileAtomically(resource, programCopy);
        qInfo().noquote() << "Update unpacked cert bundle: " << programCopy << (copied ? "true" : "false");
    }
}
