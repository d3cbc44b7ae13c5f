#include "tray_utils.h"

#include "agent-common/private_files.h"
#include "agent-common/tray_frame.h"
#include "agent-common/tray_keys.h"

#include <QBuffer>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <zlib.h>

namespace Corvanta::Tray {

namespace {

ImageDownloadLimits g_downloadLimits;

QString hostCallText(int (*call)(char*, size_t))
{
    char buffer[256] = {};
    if (call(buffer, sizeof(buffer) - 1) != 0)
        return QString();
    return QString::fromUtf8(buffer);
}

QString environmentValue(const QString& name)
{
    return QString::fromUtf8(qgetenv(name.toLatin1().constData()));
}

} // namespace

QString currentUserName()
{
    QString name = QString::fromLocal8Bit(qgetenv("USER"));
    if (name.isEmpty())
        name = QString::fromLocal8Bit(qgetenv("USERNAME"));
    return name;
}

QString localHostName()
{
    return hostCallText(&::gethostname);
}

QString processorCount()
{
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return QString::number(count > 0 ? count : 1);
}

QString localDomainName()
{
    const QString name = hostCallText(&::getdomainname);
    if (name.compare(QLatin1String("(none)"), Qt::CaseInsensitive) == 0)
        return QString(QLatin1String(""));
    return name;
}

HostFacts currentHostFacts()
{
    HostFacts facts;
    facts.computerName = localHostName();
    facts.osName = QSysInfo::prettyProductName();
    facts.processors = processorCount();
    facts.architecture = QSysInfo::currentCpuArchitecture();
    facts.domainName = localDomainName();
    facts.userName = QString::fromUtf8(qgetenv("USER"));
    return facts;
}

QJsonObject environmentObject(QStringList entries, const HostFacts& facts, const QStringList& allowList)
{
    entries.sort(Qt::CaseSensitive);
    QJsonObject object;
    for (QString entry : entries) {
        entry.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QStringList parts = entry.split(QLatin1Char('='), Qt::KeepEmptyParts);
        const QString key = parts.value(0);
        if (key.isEmpty())
            continue;
        if (!allowList.isEmpty() && !allowList.contains(key))
            continue;
        object.insert(key, parts.value(1));
    }
    object.insert(QStringLiteral("COMPUTERNAME"), facts.computerName);
    object.insert(QStringLiteral("OS"), facts.osName);
    object.insert(QStringLiteral("NUMBER_OF_PROCESSORS"), facts.processors);
    object.insert(QStringLiteral("PROCESSOR_ARCHITECTURE"), facts.architecture);
    object.insert(QStringLiteral("USERDOMAIN"),
                  facts.domainName.isEmpty() ? QStringLiteral("localhost") : facts.domainName);
    object.insert(QStringLiteral("USERNAME"), facts.userName);
    return object;
}

QJsonObject systemEnvironmentMap()
{
    return environmentObject(QProcessEnvironment::systemEnvironment().toStringList(), currentHostFacts());
}

const QStringList& helpRequestEnvironmentAllowList()
{
    return Common::trayHelpEnvironmentVariables();
}

QJsonObject helpRequestEnvironment()
{
    return environmentObject(QProcessEnvironment::systemEnvironment().toStringList(), currentHostFacts(),
                             helpRequestEnvironmentAllowList());
}

const QStringList& placeholderVariableAllowList()
{
    static const QStringList names{
        QStringLiteral("USER"),     QStringLiteral("USERNAME"), QStringLiteral("LOGNAME"),
        QStringLiteral("HOME"),     QStringLiteral("LANG"),     QStringLiteral("HOSTNAME"),
        QStringLiteral("DISPLAY"),  QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("XDG_SESSION_TYPE")};
    return names;
}

QString ipAddressListText(const QList<QHostAddress>& addresses)
{
    QString text = QStringLiteral("[");
    for (const QHostAddress& address : addresses) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address == QHostAddress(QHostAddress::LocalHost))
            continue;
        text += address.toString() + QLatin1Char(' ');
    }
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text + QLatin1Char(']');
}

QString resolvePlaceholder(const QString& token)
{
    if (token == QLatin1String("${USERNAME}"))
        return currentUserName();
    if (token == QLatin1String("${HOSTNAME}"))
        return QHostInfo::localHostName();
    if (token == QLatin1String("${DOMAIN}"))
        return QHostInfo::localDomainName();
    if (token == QLatin1String("${IP_ADDR}"))
        return ipAddressListText(QNetworkInterface::allAddresses());
    if (token == QLatin1String("${TIMESTAMP}"))
        return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HH:mm:ss.zzz"));
    static const QRegularExpression named(QStringLiteral("^\\$\\{(.+)\\}$"));
    const QRegularExpressionMatch match = named.match(token);
    if (!match.hasMatch())
        return token;
    const QString name = match.captured(1);
    if (!placeholderVariableAllowList().contains(name))
        return token;
    const QString value = environmentValue(name);
    return value.isEmpty() ? token : value;
}

QString expandPlaceholders(const QString& text)
{
    static const QRegularExpression tokenPattern(QStringLiteral("\\$\\{(\\w+)\\}"));
    QString result = text;
    QRegularExpressionMatchIterator it = tokenPattern.globalMatch(text);
    QStringList done;
    while (it.hasNext()) {
        const QString token = it.next().captured(0);
        if (done.contains(token))
            continue;
        done << token;
        result.replace(token, resolvePlaceholder(token), Qt::CaseSensitive);
    }
    return result;
}

QString imageToBase64Png(const QImage& image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png", quality);
    return QString::fromLatin1(bytes.toBase64());
}

QString helpRequestWithin(QJsonObject request, const std::function<QJsonArray(double scale)>& attachments,
                          qint64 maxFrameBytes, double* usedScale)
{
    // A picture is never made smaller than this share of its size: below it
    // nothing is left to see, and the request is refused instead.
    constexpr double kSmallestScale = 0.05;
    const auto textWith = [&request](const QJsonArray& pictures) {
        QJsonObject data = request.value(QLatin1String("data")).toObject();
        data.insert(QStringLiteral("attachments"), pictures);
        request.insert(QStringLiteral("data"), data);
        return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Indented));
    };
    const qint64 bare = Common::TrayFrame::frameBytes(textWith(QJsonArray()));
    double scale = 1.0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QJsonArray pictures = attachments(scale);
        const QString text = textWith(pictures);
        const qint64 size = Common::TrayFrame::frameBytes(text);
        if (size <= maxFrameBytes) {
            if (usedScale)
                *usedScale = scale;
            return text;
        }
        if (pictures.isEmpty() || bare >= maxFrameBytes)
            break;
        // Encoded pictures grow about with their area: shrink both sides by
        // the square root of what has to go, with some room to spare.
        const double share = double(maxFrameBytes - bare) / double(size - bare);
        scale *= std::sqrt(share) * 0.95;
        if (scale < kSmallestScale)
            break;
    }
    if (usedScale)
        *usedScale = 0;
    return QString();
}

void setImageDownloadLimits(const ImageDownloadLimits& limits)
{
    g_downloadLimits = limits;
}

ImageDownloadLimits imageDownloadLimits()
{
    return g_downloadLimits;
}

namespace {

// GET of an http(s) picture, bounded in time and size; empty on any failure.
QByteArray downloadBounded(const QUrl& url)
{
    const ImageDownloadLimits limits = g_downloadLimits;
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(3);
    QNetworkReply* reply = manager.get(request);
    QByteArray data;
    bool failed = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        failed = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        data += reply->readAll();
        if (data.size() > limits.maxBytes) {
            failed = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(limits.timeoutMs);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!failed)
        data += reply->readAll();
    if (reply->error() != QNetworkReply::NoError || data.size() > limits.maxBytes)
        failed = true;
    delete reply;
    return failed ? QByteArray() : data;
}

} // namespace

QImage failedImageMarker()
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::red, 1));
    // A stroked QRect covers its size plus the pen: 13 wide spans pixels 1 to 14.
    painter.drawRect(QRect(1, 1, 13, 13));
    return image;
}

QImage loadImageFromSource(const QString& source, const QString& format, const QString& /*unused*/)
{
    const QUrl url(source, QUrl::TolerantMode);
    QImage image;
    if (url.isValid()) {
        QString path;
        const QString scheme = url.scheme().toLower();
        if (url.isLocalFile()) {
            path = url.toLocalFile();
        } else if (QFileInfo::exists(url.toString())) {
            path = url.toString();
        } else if (scheme == QLatin1String("qrc")) {
            path = QLatin1Char(':') + url.path();
        } else if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
            const QByteArray data = downloadBounded(url);
            if (!data.isEmpty())
                image.loadFromData(data);
        }
        if (!path.isEmpty()) {
            QFileInfo info(path);
            if (info.exists() && info.isReadable())
                image.load(path);
        }
    }
    if (image.isNull() && !format.isEmpty())
        image.loadFromData(QByteArray::fromBase64(source.toLatin1()), format.toLatin1().constData());
    if (image.isNull())
        image = failedImageMarker();
    return image;
}

QImage decodeBase64Image(const QString& data, const QString& format)
{
    const QByteArray bytes = QByteArray::fromBase64(data.toLatin1());
    qDebug() << "imagebase64_fmt=" << format << data.size() << bytes.size();
    QImage image;
    QTemporaryFile file;
    if (file.open()) {
        file.write(bytes);
        file.close();
        QImageReader reader(file.fileName());
        reader.setAutoDetectImageFormat(true);
        reader.setDecideFormatFromContent(true);
        reader.setAutoTransform(true);
        image = reader.read();
    }
    return image;
}

const char* emailPattern()
{
    return "^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@((?=[a-z0-9-]{1,63}\\.)(xn--)?[a-z0-9]+(-[a-z0-9]+)*\\.)+[a-z]{2,63}$";
}

bool gzipCompress(const QByteArray& input, QByteArray& output, int level)
{
    output.clear();
    if (input.isEmpty())
        return true;
    if (level > 9)
        level = 9;
    if (level < 0)
        level = Z_DEFAULT_COMPRESSION;
    constexpr int kChunk = 32768;
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    char out[kChunk];
    int result = Z_OK;
    qsizetype offset = 0;
    while (offset < input.size()) {
        const qsizetype slice = std::min<qsizetype>(kChunk, input.size() - offset);
        const bool last = offset + slice >= input.size();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData() + offset));
        stream.avail_in = static_cast<uInt>(slice);
        offset += slice;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = kChunk;
            result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR) {
                deflateEnd(&stream);
                return false;
            }
            output.append(out, kChunk - static_cast<int>(stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return result == Z_STREAM_END;
}

bool gzipFile(const QString& source, const QString& target)
{
    QByteArray input;
    QFile in(source);
    if (in.open(QIODevice::ReadOnly))
        input = in.readAll();
    QByteArray output;
    if (!gzipCompress(input, output, -1))
        return false;
    // Put in place whole through the one atomic writer: a full disk is a
    // failed packing, not an empty archive.
    std::string error;
    if (!Corvanta::Common::writeFileAtomically(QFile::encodeName(target).toStdString(), output.constData(),
                                               static_cast<std::size_t>(output.size()), 0644, &error)) {
        qWarning().noquote() << "Cannot write" << target << QString::fromStdString(error);
        return false;
    }
    return true;
}

} // namespace Corvanta::Tray
