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

    // Modes 2 to 4: output folders by count and age, then the log families;
    // any other mode runs only the log families and the size limit.
    static void trimLogs(int mode);
    static void deleteOldLogs(int mode);
};
