#include "proxy_console.h"

#include "agent-common/settings/settings.h"

#include <QRegularExpression>

#include <istream>
#include <ostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace ProxyConsole {
namespace {

class StdinEcho : public EchoControl {
public:
    bool disable() override
    {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0)
            return false;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        return active_;
    }
    void restore() override
    {
        if (active_)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        active_ = false;
    }

private:
    termios saved_{};
    bool active_ = false;
};

// One line of at most maxChars characters (the rest of a longer line is
// dropped); empty at the end of the input.
QString readValue(std::istream& in, std::size_t maxChars)
{
    std::string line;
    if (!std::getline(in, line))
        return QString();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > maxChars)
        line.resize(maxChars);
    return QString::fromStdString(line);
}

} // namespace

EchoControl& terminalEcho()
{
    static StdinEcho echo;
    return echo;
}

int proxyRemovalConsole(std::ostream& out)
{
    out << "== CORVANTA PROXY REMOVAL ==" << std::endl;
    out << "Please run under sudo for settings to take place.\n";
    markProxyRemoval();
    out << "Proxy config removal pending. Thank you." << std::endl;
    return 0;
}

int proxyConfigurationConsole(const QStringList& optionArguments, std::istream& in, std::ostream& out,
                              EchoControl& echo)
{
    out << "== CORVANTA PROXY CONFIGURATION ==" << std::endl;
    out << "Please run under sudo for settings to take place." << std::endl;
    out << "To remove previous proxy settings run: -remove-proxy" << std::endl;
    out << "Currently only HTTP is supported." << std::endl;
    const QString type = QStringLiteral("http");

    QString host;
    QString port;
    QString user;
    QString password;
    if (optionArguments.isEmpty()) {
        out << "Enter the Proxy Host: " << std::flush;
        host = readValue(in, 256);
        out << "Enter the Proxy Port: " << std::flush;
        port = readValue(in, 8);
        out << "Enter the Proxy User (optional): " << std::flush;
        user = readValue(in, 256);

        const bool hidden = echo.disable();
        for (;;) {
            out << "Enter the Proxy Password (optional): " << std::flush;
            password = readValue(in, 256);
            if (hidden)
                out << std::endl;
            if (password.isEmpty())
                break;
            out << "Confirm password:" << std::flush;
            const QString confirmation = readValue(in, 256);
            if (hidden)
                out << std::endl;
            if (password == confirmation) {
                out << "Password confirmed." << std::endl;
                break;
            }
            out << "Please retry password authentication:" << std::endl;
        }
        echo.restore();
    } else {
        for (int i = 0; i < optionArguments.size();) {
            const QString option = optionArguments.at(i).toLower();
            QString* target = option == QLatin1String("-host")       ? &host
                              : option == QLatin1String("-port")     ? &port
                              : option == QLatin1String("-user")     ? &user
                              : option == QLatin1String("-password") ? &password
                                                                     : nullptr;
            if (!target) {
                ++i;
                continue;
            }
            *target = i + 1 < optionArguments.size() ? optionArguments.at(i + 1) : QString();
            i += 2;
        }
    }

    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?\\d+$"));
    if (host.isEmpty() || !wholeNumber.match(port).hasMatch()) {
        out << "Invalid proxy host or port, please try again!" << std::endl;
        return 1;
    }
    out << "Setting proxy config..." << std::endl;
    storeProxyConfig(host, port, type, user, password);
    out << "Proxy config pending. Thank you." << std::endl;
    return 0;
}

void storeProxyConfig(const QString& host, const QString& port, const QString& type, const QString& user,
                      const QString& password)
{
    Settings::instance()->setProxyConfig(host, port, type, user, password);
}

void markProxyRemoval()
{
    Settings::instance()->setPendingProxyRemoval();
}

void removeProxy(bool alsoAgentKey)
{
    Settings::instance()->removeProxy(alsoAgentKey);
}

} // namespace ProxyConsole
