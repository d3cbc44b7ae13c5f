#include "qt-svclib/workers/monitoring/linux/init_scripts.h"

#include "base/host_files.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

#include <unistd.h>

namespace Corvanta::Collectors {

namespace {

// Scripts are a few kilobytes; anything beyond this is read no further.
constexpr std::size_t kMaxScriptBytes = 256 * 1024;
// A machine with more init scripts than this has something else going on.
constexpr int kMaxScripts = 2000;

using Variables = QHash<QString, QString>;

// $NAME, ${NAME}, ${NAME:-word}, ${NAME:=word} and ${NAME:+word} with the
// values known so far; anything else (command substitution, arithmetic)
// makes the text unknown.
std::optional<QString> expand(const QString& text, const Variables& variables)
{
    static const QRegularExpression reference(
        QStringLiteral("\\$(?:\\{([A-Za-z_][A-Za-z0-9_]*)(?:(:[-=+])([^}]*))?\\}|([A-Za-z_][A-Za-z0-9_]*))"));
    if (text.contains(QLatin1String("$(")) || text.contains(QLatin1Char('`')))
        return std::nullopt;
    QString out;
    int from = 0;
    auto it = reference.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(from, m.capturedStart() - from);
        from = m.capturedEnd();
        const QString name = m.captured(1).isEmpty() ? m.captured(4) : m.captured(1);
        const QString value = variables.value(name);
        const QString op = m.captured(2);
        if (op == QLatin1String(":+")) {
            out += value.isEmpty() ? QString() : expand(m.captured(3), variables).value_or(QString());
        } else if (op == QLatin1String(":-") || op == QLatin1String(":=")) {
            out += value.isEmpty() ? expand(m.captured(3), variables).value_or(QString()) : value;
        } else {
            // Set where this reading cannot follow (a sourced defaults file,
            // the environment): the text is unknown.
            if (!variables.contains(name))
                return std::nullopt;
            out += value;
        }
    }
    out += text.mid(from);
    if (out.contains(QLatin1Char('$')))
        return std::nullopt;
    return out;
}

// Shell words of a text, quotes removed, up to the first command separator
// or redirection. With keepExpansions, ${...} stays whole (quotes and blanks
// inside it included), for expand() to take afterwards.
QStringList shellWords(const QString& text, bool keepExpansions = false)
{
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (keepExpansions && quote.isNull() && c == QLatin1Char('$') && i + 1 < text.size() &&
            text.at(i + 1) == QLatin1Char('{')) {
            const int close = text.indexOf(QLatin1Char('}'), i);
            if (close > i) {
                word += text.mid(i, close - i + 1);
                inWord = true;
                i = close;
                continue;
            }
        }
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
            inWord = true;
            continue;
        }
        if (c.isSpace() || c == QLatin1Char(';') || c == QLatin1Char('&') || c == QLatin1Char('|') ||
            c == QLatin1Char('>') || c == QLatin1Char('<') || c == QLatin1Char(')')) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
            if (!c.isSpace())
                return words;
            continue;
        }
        word += c;
        inWord = true;
    }
    if (inWord)
        words.append(word);
    return words;
}

// The arguments of a call, each expanded; nullopt for a word that cannot be
// read. An expansion may give several words (${PIDFILE:+-p "$PIDFILE"}).
QList<std::optional<QString>> callArguments(const QString& text, const Variables& variables)
{
    QList<std::optional<QString>> arguments;
    for (const QString& raw : shellWords(text, true)) {
        const std::optional<QString> expanded = expand(raw, variables);
        if (!expanded) {
            arguments.append(std::nullopt);
            continue;
        }
        if (!raw.contains(QLatin1String("${"))) {
            arguments.append(*expanded);
            continue;
        }
        for (const QString& word : shellWords(*expanded))
            arguments.append(word);
    }
    return arguments;
}

// The value of an assignment as the shell reads it: a quoted string, or the
// text up to the first blank or separator. Single quotes take the text as it
// stands, without expansion.
std::optional<QString> assignedValue(const QString& rest, const Variables& variables)
{
    if (rest.startsWith(QLatin1Char('\''))) {
        const int end = rest.indexOf(QLatin1Char('\''), 1);
        return end < 0 ? rest.mid(1) : rest.mid(1, end - 1);
    }
    if (rest.startsWith(QLatin1Char('"'))) {
        const int end = rest.indexOf(QLatin1Char('"'), 1);
        return expand(end < 0 ? rest.mid(1) : rest.mid(1, end - 1), variables);
    }
    int end = 0;
    while (end < rest.size() && !rest.at(end).isSpace() && rest.at(end) != QLatin1Char(';'))
        ++end;
    return expand(rest.left(end), variables);
}

QString baseName(const QString& path)
{
    return path.section(QLatin1Char('/'), -1);
}

bool isIgnoredScript(const QString& name)
{
    static const QStringList ignored = {
        QStringLiteral("functions"), QStringLiteral("halt"),     QStringLiteral("killall"), QStringLiteral("single"),
        QStringLiteral("linuxconf"), QStringLiteral("kudzu"),    QStringLiteral("skeleton"), QStringLiteral("README"),
        QStringLiteral("rc"),        QStringLiteral("rcS"),      QStringLiteral("reboot"),  QStringLiteral("bootclean.sh")};
    return ignored.contains(name) || name.endsWith(QLatin1String(".dpkg-dist")) ||
           name.endsWith(QLatin1String(".dpkg-old"));
}

// The first pid of a pid file, as `read pid < file` takes it.
std::optional<qint64> pidOf(const QString& text)
{
    const QStringList words = text.section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool ok = false;
    const qint64 pid = words.isEmpty() ? 0 : words.first().toLongLong(&ok);
    return ok && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

QList<ProcessIdentity> machineProcesses()
{
    QList<ProcessIdentity> processes;
    // processIds() passes over names too long to be a process id (a
    // fixture's /proc can hold any name).
    for (const qint64 pid : processIds()) {
        const std::string base = "/proc/" + std::to_string(pid);
        ProcessIdentity p;
        p.pid = pid;
        p.executable = QString::fromStdString(Common::HostFiles::readLink(base + "/exe"));
        p.executable.remove(QStringLiteral(" (deleted)"));
        const std::optional<std::string> cmdline = Common::HostFiles::read(base + "/cmdline", 4096);
        if (cmdline)
            p.argv0 = QString::fromUtf8(cmdline->c_str()); // up to the first NUL
        p.comm = QString::fromStdString(Common::HostFiles::read(base + "/comm", 256).value_or(std::string())).trimmed();
        processes.append(p);
    }
    return processes;
}

} // namespace

InitScriptStatus parseInitScript(const QString& text)
{
    static const QRegularExpression assignment(
        QStringLiteral("^\\s*(?:export\\s+|local\\s+|readonly\\s+)?([A-Za-z_][A-Za-z0-9_]*)=(.*)$"));
    static const QRegularExpression statusLabel(
        QStringLiteral("^\\s*\\(?\\s*([A-Za-z0-9_*-]+\\|)*\\s*status\\s*(\\|[A-Za-z0-9_*-]+\\s*)*\\)"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression statusCall(QStringLiteral("(^|[\\s;&|(])status_of_proc(\\s+(.*))?$"));

    InitScriptStatus status;
    const bool initDScript = text.contains(QLatin1String("/lib/init/init-d-script"));
    status.answersStatus = initDScript || statusLabel.match(text).hasMatch();
    Variables variables;
    std::optional<QList<std::optional<QString>>> call;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString code = line.section(QLatin1Char('#'), 0, 0);
        const QRegularExpressionMatch set = assignment.match(code);
        if (set.hasMatch()) {
            const std::optional<QString> value = assignedValue(set.captured(2).trimmed(), variables);
            if (value)
                variables.insert(set.captured(1), *value);
            else
                variables.remove(set.captured(1));
            continue;
        }
        const QRegularExpressionMatch used = statusCall.match(code);
        if (!call && used.hasMatch() && !code.contains(QLatin1String("status_of_proc ()")) &&
            !code.contains(QLatin1String("status_of_proc()"))) {
            call = callArguments(used.captured(3), variables);
        }
    }

    if (!call && initDScript) {
        // init-d-script's own status: status_of_proc ${PIDFILE:+-p "$PIDFILE"} "${DAEMON:-none}" "$NAME"
        QString daemon = variables.value(QStringLiteral("DAEMON"));
        QString scriptName = variables.value(QStringLiteral("NAME"));
        if (scriptName.isEmpty())
            scriptName = baseName(daemon);
        QString pidFile = variables.value(QStringLiteral("PIDFILE"));
        if (pidFile == QLatin1String("none"))
            pidFile.clear();
        else if (pidFile.isEmpty())
            pidFile = QStringLiteral("/var/run/") + scriptName + QStringLiteral(".pid");
        if (daemon == QLatin1String("none"))
            daemon.clear();
        call = QList<std::optional<QString>>();
        if (!pidFile.isEmpty())
            *call << QStringLiteral("-p") << pidFile;
        *call << (daemon.isEmpty() ? QStringLiteral("none") : daemon) << scriptName;
    }
    if (!call) {
        // A status of the script's own making: its PIDFILE or DAEMON, if it names one.
        const QString pidFile = variables.value(QStringLiteral("PIDFILE"));
        if (!pidFile.isEmpty() && pidFile != QLatin1String("none"))
            status.pidFile = pidFile;
        status.daemon = variables.value(QStringLiteral("DAEMON"));
        if (status.daemon == QLatin1String("none"))
            status.daemon.clear();
        return status;
    }
    // status_of_proc [-p pidfile] daemon name; a pid file that cannot be
    // read leaves the search for the daemon.
    for (int i = 0; i < call->size(); ++i) {
        const std::optional<QString>& word = call->at(i);
        if (word && *word == QLatin1String("-p") && i + 1 < call->size()) {
            status.pidFile = call->at(++i);
        } else if (word && word->startsWith(QLatin1String("-p")) && word->size() > 2) {
            status.pidFile = word->mid(2);
        } else if (!word || !word->startsWith(QLatin1Char('-'))) {
            status.daemon = word.value_or(QString());
            break;
        }
    }
    if (status.daemon == QLatin1String("none"))
        status.daemon.clear();
    return status;
}

bool initScriptRunning(const InitScriptStatus& status,
                       const std::function<std::optional<QString>(const QString&)>& readFile,
                       const std::function<bool(qint64)>& alive,
                       const std::function<QList<ProcessIdentity>()>& processes)
{
    if (!status.answersStatus)
        return false;
    // pidofproc: the pid file given, else /var/run/<daemon>.pid.
    const QString pidFile = status.pidFile ? *status.pidFile
                                           : (status.daemon.isEmpty() ? QString()
                                                                      : QStringLiteral("/var/run/") + baseName(status.daemon) +
                                                                            QStringLiteral(".pid"));
    if (!pidFile.isEmpty()) {
        if (const std::optional<QString> text = readFile(pidFile)) {
            const std::optional<qint64> pid = pidOf(*text);
            return pid && alive(*pid);
        }
        // A pid file that was given and is missing: not running, no search.
        if (status.pidFile)
            return false;
    }
    if (status.daemon.isEmpty())
        return false;
    // pidof -x: the program itself, or a script run under its name.
    const QString program = baseName(status.daemon);
    for (const ProcessIdentity& p : processes()) {
        if (p.executable == status.daemon || p.argv0 == status.daemon || baseName(p.argv0) == program ||
            (!p.comm.isEmpty() && p.comm == program.left(15)))
            return true;
    }
    return false;
}

QString serviceStatusAllFromInitScripts()
{
    const auto readFile = [](const QString& path) { return readHostFile(path.toUtf8().constData(), 4096); };
    const auto alive = [](qint64 pid) {
        return Common::HostFiles::exists("/proc/" + std::to_string(pid) + "/stat");
    };
    std::optional<QList<ProcessIdentity>> processes;
    const auto listProcesses = [&processes]() {
        if (!processes)
            processes = machineProcesses();
        return *processes;
    };
    QString text;
    int scripts = 0;
    // `service` walks the folder's names in the C locale's order.
    for (const std::string& entry : Common::HostFiles::list("/etc/init.d")) {
        const QString name = QString::fromStdString(entry);
        if (isIgnoredScript(name))
            continue;
        const std::string path = Common::HostFiles::path("/etc/init.d/" + entry);
        if (::access(path.c_str(), X_OK) != 0)
            continue;
        if (++scripts > kMaxScripts)
            break;
        const QString script =
            readHostFile(("/etc/init.d/" + entry).c_str(), kMaxScriptBytes).value_or(QString());
        const InitScriptStatus status = parseInitScript(script);
        const QString mark = !status.answersStatus                                        ? QStringLiteral("?")
                             : initScriptRunning(status, readFile, alive, listProcesses) ? QStringLiteral("+")
                                                                                          : QStringLiteral("-");
        text += QStringLiteral(" [ %1 ]  %2\n").arg(mark, name);
    }
    return text;
}

} // namespace Corvanta::Collectors
