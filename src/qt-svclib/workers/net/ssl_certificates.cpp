#include "logging/vr_log.h"

#include "qt-svclib/workers/net/ssl_certificates.h"

#include "agent-common/resources/common_resources.h"
#include "base/clock.h"
#include "qt-svclib/network/net_settings.h"

#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <mutex>
#include "agent-common/regular_qfile.h"
#include <cerrno>
#include <cstring>

namespace Corvanta::Common::Net {

const QString ExtraCaFileSetting = QStringLiteral("ExtraCaFile");

namespace {

std::mutex g_configMutex;

// Appends to the default configuration without switching off the on-demand
// loading of the system's own roots (writing a whole CA list through
// QSslConfiguration would), so the machine's trust store stays in use.
void appendDefaultCaCertificates(const QList<QSslCertificate>& certificates)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(certificates);
    QT_WARNING_POP
}

} // namespace

int defaultCaCertificateCount()
{
    return QSslConfiguration::defaultConfiguration().caCertificates().size();
}

CaCertificatesLoadResult addCaCertificatesFromFile(const QString& path)
{
    CaCertificatesLoadResult result;
    QFile file;
    if (!Corvanta::Common::openForReading(file, path, false)) {
        VRLOG_ERROR("Error opening certificates file: {}", std::strerror(errno));
        result.openFailed = true;
        return result;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromDevice(&file, QSsl::Pem);
    file.close();
    result.total = certificates.size();

    const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::instance().nowMs(), Qt::UTC);
    for (const auto& certificate : certificates) {
        if (certificate.expiryDate() < now)
            ++result.expired;
    }
    if (certificates.isEmpty())
        return result;

    std::lock_guard<std::mutex> lock(g_configMutex);
    const int before = defaultCaCertificateCount();
    appendDefaultCaCertificates(certificates);
    result.added = defaultCaCertificateCount() - before;
    return result;
}

CaCertificatesLoadResult addCaBundleCertificates()
{
    return addCaCertificatesFromFile(Corvanta::Common::CaBundleResourcePath);
}

bool loadExtraCaFileFromSettings()
{
    const QString path = netSettings().value(NetStore::Server, ExtraCaFileSetting).trimmed();
    if (path.isEmpty())
        return false;
    static std::mutex mutex;
    static QSet<QString> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded.contains(path))
        return true;
    const CaCertificatesLoadResult result = addCaCertificatesFromFile(path);
    VRLOG_INFO("Extra CA file {}: {} certificates, {} expired, {} added", path, result.total, result.expired,
               result.added);
    if (result.openFailed || result.total == 0)
        return false;
    loaded.insert(path);
    return true;
}

} // namespace Corvanta::Common::Net
