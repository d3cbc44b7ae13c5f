#pragma once
// The settings the server link reads and writes, behind one small seam: the
// server address and port, the base path, the node identity of the X-VR-ID
// header, the extra CA file and the upgrade follow-up flags. Every read of the
// HTTP worker, the downloader and the submissions goes through netSettings(),
// so the whole link switches store in one place.
//
// The default reads and writes the process-wide settings store (Settings):
// server "Host", "Port", "AgentHostOverride", "DivisionUID", "ExtraCaFile",
// agent "NodeId", "BasePath", the in-memory "Host" the login leaves behind.
// Tests install their own InMemoryNetSettings.

#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace Corvanta::Common::Net {

enum class NetStore { Agent, Server, Memory };

class INetSettings {
public:
    virtual ~INetSettings() = default;
    // The stored value, or def when the key is absent.
    virtual QString value(NetStore store, const QString& key, const QString& def = QString()) const = 0;
    virtual void setValue(NetStore store, const QString& key, const QString& value) = 0;
    // Base address of API requests: the in-memory "Host", else the server
    // "AgentHostOverride", else the server "Host"; "DefaultHTTPProto" (or
    // "https://") put in front when it has no scheme; no trailing "/".
    virtual QString host() const = 0;
    // Probe of the store's lock without waiting: true when it could be taken.
    virtual bool lockAvailable() = 0;
};

// The process-wide settings store behind the seam (the default).
class SettingsNetSettings final : public INetSettings {
public:
    QString value(NetStore store, const QString& key, const QString& def = QString()) const override;
    void setValue(NetStore store, const QString& key, const QString& value) override;
    QString host() const override;
    bool lockAvailable() override;
};

class InMemoryNetSettings final : public INetSettings {
public:
    QString value(NetStore store, const QString& key, const QString& def = QString()) const override;
    void setValue(NetStore store, const QString& key, const QString& value) override;
    QString host() const override;
    bool lockAvailable() override;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<int, QString>, QString> values_;
};

// The settings in force (never null).
INetSettings& netSettings();
std::shared_ptr<INetSettings> sharedNetSettings();
// nullptr restores the default (settings store).
void setNetSettings(std::shared_ptr<INetSettings> settings);

// Server "Port"; 443 when missing, empty or not a positive number (a port of
// 0 would send every request to host:0).
int serverPort();
// The host helper above with the port: "https://host:port".
QString serverBaseUrl();
// The agent "NodeId" as text, empty while the agent has none.
QString nodeId();

// Installs settings for a scope and restores the previous ones.
class ScopedNetSettings {
public:
    explicit ScopedNetSettings(std::shared_ptr<INetSettings> settings);
    ~ScopedNetSettings();
    ScopedNetSettings(const ScopedNetSettings&) = delete;
    ScopedNetSettings& operator=(const ScopedNetSettings&) = delete;

private:
    std::shared_ptr<INetSettings> previous_;
};

} // namespace Corvanta::Common::Net
