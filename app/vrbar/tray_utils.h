#pragma once
// Free helpers of the tray application: who the user is, what the machine is
// called, the environment as a JSON object, "${NAME}" tokens in configured
// texts, pictures to and from Base64, the e-mail pattern of the help form and
// gzip over zlib. None keeps state.

#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace Corvanta::Tray {

// USER, or USERNAME when USER is empty (locale 8-bit decoding); empty when
// both are empty.
QString currentUserName();
// System host name; null when the call fails.
QString localHostName();
// Online processors in decimal, "1" when unknown.
QString processorCount();
// NIS domain name; empty for "(none)", null when the call fails.
QString localDomainName();

// The computed members that the environment object carries besides the
// process variables.
struct HostFacts {
    QString computerName;  // COMPUTERNAME
    QString osName;        // OS
    QString processors;    // NUMBER_OF_PROCESSORS
    QString architecture;  // PROCESSOR_ARCHITECTURE
    QString domainName;    // USERDOMAIN ("localhost" when empty)
    QString userName;      // USERNAME (USER, no fall-back)
};
HostFacts currentHostFacts();

// Builds the environment object from "NAME=value" entries: sorted, backslashes
// turned into slashes, a value cut at a further "=", then the computed members.
// With a non-empty allow-list only the variables it names are taken.
QJsonObject environmentObject(QStringList entries, const HostFacts& facts, const QStringList& allowList = {});
// The process environment (every variable) with the computed members.
QJsonObject systemEnvironmentMap();
// Only the allow-listed process variables with the computed members: what a
// help request carries off the machine.
QJsonObject helpRequestEnvironment();
// Process variables a help request may carry.
const QStringList& helpRequestEnvironmentAllowList();

// Variables a "${NAME}" token may expand to, besides the built-in tokens: a
// configured URL must not carry tokens or keys of the environment away.
const QStringList& placeholderVariableAllowList();
// "[" + the IPv4 addresses except 127.0.0.1, blank-separated + "]".
QString ipAddressListText(const QList<QHostAddress>& addresses);
// Value of one token such as "${USERNAME}"; unknown tokens come back unchanged.
QString resolvePlaceholder(const QString& token);
// Replaces every "${word}" token of the text.
QString expandPlaceholders(const QString& text);

QString imageToBase64Png(const QImage& image, int quality = -1);

// The text of a help request (`request` as the form builds it, indented JSON)
// with the pictures that `attachments` encodes at a scale (1: full size)
// under "data"/"attachments", whose frame on the tray socket takes at most
// `maxFrameBytes`. When the full-size pictures make it larger, all of them
// are scaled down by one factor, again while needed; empty text when even
// small pictures would not fit. `usedScale` receives the factor taken.
QString helpRequestWithin(QJsonObject request, const std::function<QJsonArray(double scale)>& attachments,
                          qint64 maxFrameBytes, double* usedScale = nullptr);
// A picture from a URL (http(s) only, within 10 s and 10 MiB), a local path,
// a "qrc:" resource or Base64 text; the red-frame icon when nothing loads.
QImage loadImageFromSource(const QString& source, const QString& format, const QString& unused = QStringLiteral("n"));
// Base64 picture data, format decided by the content; null when unreadable.
QImage decodeBase64Image(const QString& data, const QString& format);
// The 16x16 marker of an icon that could not be loaded.
QImage failedImageMarker();

// Download limits of loadImageFromSource (tests shorten the time).
struct ImageDownloadLimits {
    int timeoutMs = 10000;
    qint64 maxBytes = 10 * 1024 * 1024;
};
void setImageDownloadLimits(const ImageDownloadLimits& limits);
ImageDownloadLimits imageDownloadLimits();

const char* emailPattern();

// gzip stream of input into output; level above 9 is 9, below 0 the default.
bool gzipCompress(const QByteArray& input, QByteArray& output, int level);
bool gzipFile(const QString& source, const QString& target);

} // namespace Corvanta::Tray
