#pragma once
// The agent's one configuration store. Six stores sit behind one typed
// interface: four INI files in the "config" folder of the program files
// (agent, server, actions, installation), the per-user default store and an
// in-memory map of the values the server hands over at run time.
//
// Every file write is flushed to disk and its outcome is returned: a write
// that did not reach the file reports false (the value still stays in the
// store's in-memory copy for this process). Files are kept at mode 0600.
//
// Secret values live in the same files, sealed by VemraSecurity under "V2"
// followed by the key; the division id ("DivisionUID") is always the first
// key part, the node id ("NodeUid") the second for node-bound values.

#include <QMap>
#include <QReadWriteLock>
#include <QRecursiveMutex>
#include <QString>
#include <QVariant>

#include <memory>
#include <string>

class QNetworkProxy;
class QSettings;

enum class SettingsType : int {
    Agent = 0,        // agent.conf
    Server = 1,       // server.conf
    Memory = 2,       // in-memory map, never persisted
    Actions = 3,      // actions.conf
    VemraWPM = 4,     // the framework's default per-user store
    Installation = 5, // installation.conf
};

// Where the file stores live. Read once, when the store is built; an empty
// record (agent, server or actions path empty) gets the default locations in
// the configuration folder of the program files.
struct SettingsStorageParams {
    QString agentSettingsPath;
    QString serverSettingsPath;
    QString actionsSettingsPath;
    QString installationSettingsPath;
    QString vemraWPMSettingsPath; // not used: the per-user store takes the framework's location
    int settingsFormat = 1;       // QSettings::Format; 1 is INI

    bool isEmpty() const;
    void fillDefaults();

    // The process-wide record.
    static SettingsStorageParams& global();
};

class Settings {
public:
    // The process-wide store, created on first use (on the main thread during
    // start-up, before other threads ask for it).
    static Settings* instance();
    static Settings* createInstance();
    // Drops the process-wide store so that the next instance() builds a new
    // one from the current SettingsStorageParams. For tests only.
    static void resetInstance();

    // Builds a store on the paths of SettingsStorageParams::global().
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // File stores: the stored value or defaultValue. Computed keys: the agent
    // "Version" and the in-memory "Host". An absent in-memory key gives an
    // empty text, not defaultValue.
    QVariant get(SettingsType type, const QString& key, const QVariant& defaultValue = QVariant()) const;
    // Writes and flushes; true when the file reported no error. A blank text
    // written to a server key removes the key.
    bool set(SettingsType type, const QString& key, const QVariant& value);
    bool contains(SettingsType type, const QString& key) const;
    bool remove(SettingsType type, const QString& key);
    // Flushes the agent, server, actions and installation files; true only
    // when all four report no error.
    bool sync();
    // Writes every agent, server and per-user value to the information log.
    // Only values known to be harmless are shown; secrets, sealed entries, the
    // key parts and anything unknown are masked.
    void dumpAll(const char* prefix) const;

    // The server address: in-memory value, else the server store's
    // "AgentHostOverride", else the server store's value of the key; a scheme
    // is put in front when missing and trailing "/" are removed.
    QString getHost(const QString& key, const QVariant& defaultValue = QVariant()) const;

    // Secure values. `required` marks node-bound values (second key part
    // "NodeUid"); others use the application pass phrase. `out` receives the
    // stored text also when the result is false (a plain value found under the
    // key itself is returned with false, sealed, and its plain copy removed
    // once the sealed one reads back).
    bool getSecure(const QString& divisionUid, SettingsType type, const QString& key, bool required, QString& out);
    bool readSecure(SettingsType type, const QString& key, bool required, QString& out);
    QString getSecureString(SettingsType type, const QString& key, bool required);
    bool hasSecure(SettingsType type, const QString& key, bool required);
    // True when the sealed value was written and verified in the file.
    bool setSecure(SettingsType type, const QString& key, const QString& value, bool required);
    void removeSecure(SettingsType type, const QString& key, bool required);

    // Writes the key and reads it back from the file on disk (not from the
    // store's in-memory copy); true when the text read equals the value.
    // The static form uses the process-wide store.
    static bool setAndVerify(SettingsType type, const std::string& key, const std::string& value);
    bool writeAndVerify(SettingsType type, const std::string& key, const std::string& value);

    // The program's own version as the build states it. Tests may replace it.
    static QString builtInVersion();
    static void setBuiltInVersion(const QString& version);

    // --- Proxy settings (settings_proxy.cpp) ---------------------------------
    // The proxy keys live in the server store; the password is sealed,
    // application-bound. The console writes a new password as the pending
    // one; after the next login cleanupPendingProxy moves it under
    // "ProxyAuthPassword". All of these hold proxyMutex() while they touch
    // the keys.

    // Reads the keys and hands them to the proxy handler; the first call also
    // makes this the handler's reload function.
    void loadProxySettings();
    // The proxy in force (loading the settings on first use).
    QNetworkProxy getProxyData();
    void getProxyConfig(QString& host, unsigned& port, QString& user, QString& password);
    // Console configuration: each non-empty value is stored (the port as a
    // decimal number, 0 when it is none); the password goes into the secure
    // store as the pending password. Then the handler reloads.
    void setProxyConfig(const QString& host, const QString& port, const QString& type, const QString& user,
                        const QString& password);
    // Console removal: marks the proxy for removal by the running service.
    void setPendingProxyRemoval();
    // A "PendingProxyRemoval" of exactly "1" removes the proxy and the marker.
    void handlePendingProxyRemoval();
    // Removes the proxy keys and passwords (with alsoAgentKey also the sealed
    // agent key) and clears the proxy in force.
    void removeProxy(bool alsoAgentKey);
    // After a login: moves a pending password under "ProxyAuthPassword".
    void cleanupPendingProxy();

    // Probes the store's lock without waiting: true when it could have been
    // taken for reading at this moment (it is released at once).
    bool lockAvailable() const;

    // Used by the proxy operations.
    QRecursiveMutex& proxyMutex() { return proxyMutex_; }
    bool proxyReloadHooked = false;

private:
    struct FileStore;

    FileStore* fileStore(SettingsType type) const;
    QVariant agentVersion(const QVariant& defaultValue) const;
    QVariant readFile(FileStore& store, const QString& key, const QVariant& defaultValue) const;
    bool writeFile(FileStore& store, SettingsType type, const QString& key, const QVariant& value);
    bool flush(FileStore& store) const;
    void obscureInstallationSecrets();
    void obscure(const QString& key);
    void dumpStore(const char* prefix, const FileStore& store, SettingsType type) const;
    QString readServerText(const QString& key) const;

    std::unique_ptr<FileStore> agent_;
    std::unique_ptr<FileStore> server_;
    std::unique_ptr<FileStore> actions_;
    std::unique_ptr<FileStore> installation_;
    std::unique_ptr<FileStore> perUser_;
    QMap<QString, QVariant> memory_;
    mutable QReadWriteLock lock_{QReadWriteLock::Recursive};
    QRecursiveMutex proxyMutex_;
};
