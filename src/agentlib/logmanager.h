#pragma once
// Keeps the data directory from filling up with old logs and JSON copies. The
// service core trims at start-up and on its 900000 ms timer, always mode 2.

#include <string>

class LogManager {
public:
    static void setApplicationDataPath(const std::string& path);
    static void setApplicationExePath(const std::string& path);
    static void setTempPath(const std::string& path);
    static std::string applicationDataPath();
    // The log folder of the data path `dataPath` as the start found it (the
    // folder root's link at "<data>/logs" leads to); used while `dataPath`
    // is the application data path, "<data>/logs" otherwise.
    static void setLogsPath(const std::string& dataPath, const std::string& logs);
    static std::string logsPath();

    // Modes 2 to 4: output folders by count and age, then the log families;
    // any other mode runs only the log families and the size limit.
    static void trimLogs(int mode);
    static void deleteOldLogs(int mode);
};
