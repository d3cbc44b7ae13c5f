#include "qt-svclib/workers/vlpeer/vl_peer_data.h"

#include <QStringList>

namespace VLPeer {

namespace {

std::int64_t littleEndian64(const QByteArray& bytes, int offset)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes.at(offset + i));
    return static_cast<std::int64_t>(value);
}

} // namespace

KeyData KeyData::decode(const QString& key)
{
    QByteArray record;
    const auto decoded = QByteArray::fromBase64Encoding(
        key.trimmed().toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded)
        record = decoded.decoded;
    record = record.left(kRecordSize);
    record.append(QByteArray(kRecordSize - record.size(), '\0'));

    KeyData data;
    data.validTillEpochMSecs = littleEndian64(record, 0);
    QByteArray name = record.mid(8, 32);
    const int zero = name.indexOf('\0');
    if (zero >= 0)
        name.truncate(zero);
    data.sessionName = QString::fromLatin1(name);
    data.srcIp = record.mid(40, 16);
    data.params = record.mid(56, 64);
    data.paramsHash = record.mid(120, 32);
    data.keyHash = record.mid(152, 32);
    return data;
}

QJsonObject KeyData::toJson() const
{
    return QJsonObject{
        {QStringLiteral("validTillEpochMSecs"), QString::number(validTillEpochMSecs)},
        {QStringLiteral("sessionName"), sessionName},
        {QStringLiteral("srcIp"), QString::fromLatin1(srcIp.toHex())},
        {QStringLiteral("params"), QString::fromLatin1(params.toHex())},
        {QStringLiteral("paramsHash"), QString::fromLatin1(paramsHash.toHex())},
        {QStringLiteral("keyBerpHash"), QString::fromLatin1(keyHash.toHex())},
    };
}

QString normaliseVersion(const QString& version)
{
    const QStringList parts = version.trimmed().split(QLatin1Char('.'));
    if (version.trimmed().isEmpty())
        return QStringLiteral("0.1.0.0");
    if (parts.size() == 3)
        return QStringLiteral("%1.%2.%3.0").arg(parts[0], parts[1], parts[2]);
    if (parts.size() == 4)
        return QStringLiteral("%1.%2.%3.%4").arg(parts[0], parts[1], parts[2], parts[3]);
    return QStringLiteral("0.1.0.0");
}

int autoUpdateDelayMinutes(const QString& windowSetting, std::uint32_t random)
{
    bool ok = false;
    const int w = windowSetting.trimmed().toInt(&ok);
    if (ok && w == 0)
        return 0;
    if (ok && w >= 1 && w <= 120)
        return static_cast<int>(random % static_cast<std::uint32_t>(w + 1));
    if (ok && w >= 121 && w <= 480)
        return 120 + static_cast<int>(random % static_cast<std::uint32_t>(w - 119));
    return 120 + static_cast<int>(random % 361u);
}

QString errorName(int code)
{
    static const char* const names[] = {"NO_ERROR",
                                        "MAX_NUMBER_OF_RUNNING_STREAMERS_REACHED",
                                        "UNABLE_TO_START_STREAMER_PROCESS",
                                        "OPERATION_IS_IN_PROGRESS",
                                        "EMPTY_URL_PARAM",
                                        "EMPTY_VERSION_PARAM",
                                        "UNABLE_TO_CREATE_SESSION_FILE",
                                        "NO_LOGGEDON_USER",
                                        "TOO_BIG_TIMELAG",
                                        "MISSED_OS_DEPENDENCIES"};
    if (code < 0 || code > 9)
        return QStringLiteral("UNDEFINED");
    return QString::fromLatin1(names[code]);
}

} // namespace VLPeer
