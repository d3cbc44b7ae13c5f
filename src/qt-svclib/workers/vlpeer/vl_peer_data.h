#pragma once
// The values of the remote-control streamer peer that need no worker: the
// session key's record, version normalisation, the background-update window
// and the error vocabulary answered to the server.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <cstdint>

namespace VLPeer {

// The binary record carried Base64-encoded (URL-safe alphabet, padding
// optional) in a session request's "key". Missing bytes read as zeros;
// bytes after the 184th are ignored.
struct KeyData {
    static constexpr int kRecordSize = 184;

    std::int64_t validTillEpochMSecs = 0;
    QString sessionName;
    QByteArray srcIp;      // 16 bytes
    QByteArray params;     // 64 bytes
    QByteArray paramsHash; // 32 bytes
    QByteArray keyHash;    // 32 bytes

    // An empty or undecodable key gives the all-zero record.
    static KeyData decode(const QString& key);
    // "validTillEpochMSecs", "sessionName", "srcIp", "params", "paramsHash",
    // "keyBerpHash" (hexadecimal in lower case).
    QJsonObject toJson() const;
};

// Trimmed, split at "."; three parts give "a.b.c.0", four "a.b.c.d", any
// other count "0.1.0.0". Parts stay texts.
QString normaliseVersion(const QString& version);

// Minutes from now to the background update check for the window setting
// (minutes, as text; empty or not a number: the default) and a random value.
int autoUpdateDelayMinutes(const QString& windowSetting, std::uint32_t random);

// The name of an error code ("UNDEFINED" for an unknown one).
QString errorName(int code);

// A key validity end within 90 minutes of now either way passes.
constexpr std::int64_t kMaxTimeLagMs = 5400000;

} // namespace VLPeer
