#pragma once
// The records of one registration or login: what the agent sends
// (AgentAuthRequest) and what it gets back (AgentAuthResult). Plain values,
// copied freely; texts are UTF-8 QStrings, an empty text means "not known".

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace Corvanta::QtPart {

// Identity and connection values of one agent.
struct AgentSettingsData {
    QString host;     // server address with scheme
    std::int32_t port = 0;
    QString basePath; // base path of the server API
    QString nodeId;   // decimal text
    QString nodeUid;  // secret: the WAMP authentication key
    QString divisionUid;
    QString agentKey; // secret: only its length is ever logged
    QString locationId;
    QString version;
    QString clientUid; // at most 36 characters
    QString tokenID;
    QString machineId;
    QString hostOverride;
    QString newHost; // target of a CHANGE_SERVER answer
    QString sandboxName;
    QString overrideAgentType;
    QJsonObject installerInfo; // empty when there is nothing to report
    QStringList serverDnsEntries;
    bool ignoreVersionMismatch = false;
    bool forceReregister = false;
};

// Pacing of the login attempts.
struct LoginRetrySettings {
    std::int32_t sleepMSecsBeforeRetryRequest = 0;
    std::int32_t sleepMSecsBeforeExit = 0;
    std::int32_t maxLoginRetryCount = 0;
    std::int32_t suspendIterationCount = 0;
    std::int32_t suspendIterationSeconds = 0;
};

struct AgentAuthRequest : AgentSettingsData, LoginRetrySettings {
};

// Session values of a granted login.
struct CurrentSessionData {
    QString sessionKey; // secret
    QString wampAuthId; // "<sessionKey>@agent.<host>": secret as well
    QString wampRealm;
    QString wampUrl;
    QString lastSuccessSubmitTime;
    QString serverSubmitTime;
    std::int32_t serverUtcNow = 0;
    std::int32_t serverOffset = 0;
    QString companyName;
    QString phone;
    QString email;
    QString rebootYesNoMessage;
    QString rebootNotifyMessage;
    QString managedByJson;
    QString organizationId;
    QString organizationName;
    QString locationIdFallback;
    QString locationName;
    QStringList responsibilities;
    QString approvalStatus;
    std::int32_t created = 0;
    QString agentVersionFromServer;
    QString agentMode;
    QString installMessage;
    QMap<QString, QMap<QString, QString>> featureProperties;
};

struct AgentAuthResult {
    bool handleStopDaemon = false;
    bool handleUninstallAgent = false;
    bool handleReregisterAgentFull = false;
    bool handleReregisterAgentOnConflict = false;
    bool handleStopProcess = false;
    bool handleUpdateAgent = false;
    bool changeServerRequested = false;
    bool bootFlagResetAll = false;
    bool bootFlagEnableDebug = false;
    bool bootFlagEnableCPUID = false;
    bool bootFlagEnableTvUpgrades = false;
    bool featureFlagWingetEngine = false;          // "feature_flags.winget_engine"
    bool featureFlagVemra3ppDisablement = false;   // "feature_flags.vemra_3pp_disablement"
    bool featureFlagSoftwareActivitiesV2 = false;  // "feature_flags.software_activities_v2"
    bool featureFlagSystemdTimersEnabled = false;  // "feature_flags.systemd_timers_enabled"

    QString resultErrorString;
    bool resultSuccess = false;
    QString rawResponse;      // body of the last answer
    QString registrationKind; // "LOGIN", "NEW_REGISTRATION_NEW_NODEID", ...
    AgentSettingsData settingsData;
    CurrentSessionData sessionData;
};

} // namespace Corvanta::QtPart
