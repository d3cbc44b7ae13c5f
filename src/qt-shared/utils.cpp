#include "qt-shared/utils.h"

#include "agent-common/json_document.h"
#include "agent-common/process/command_runner.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTime>

#include <limits>

// --- Running external commands ----------------------------------------------

QByteArray Utils::runCommand(const QString& program, const QStringList& arguments, int timeoutMs, qint64* processId,
                             bool mergeChannels, bool* failed)
{
    if (failed)
        *failed = false;
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = mergeChannels;
    const auto runner = Corvanta::Common::sharedCommandRunner();
    const Corvanta::Common::CommandResult r = runner->run(program, arguments, timeoutMs, options);
    if (processId)
        *processId = r.pid;
    const QString joined = arguments.join(QLatin1Char(','));

    if (r.failedToStart) {
        VRLOG_ERROR("Failed to start: '{}' Args: '{}', Reason: '{}'", program, joined, r.errorText);
        if (failed)
            *failed = true;
        return {};
    }
    if (r.timedOut) {
        VRLOG_ERROR("Failed to wait for: {} with params: {}", program, joined);
        if (failed)
            *failed = true;
        return {};
    }
    if (r.exitCode != 0 || r.crashed)
        VRLOG_ERROR("Running: {} Args: {} ExitCode: {} Status: {} ", program, joined, r.exitCode,
                    r.crashed ? "Crash" : "Normal");
    VRLOG_DEBUG("exitCode() = {}, exitStatus= {} ", r.exitCode, r.crashed ? 1 : 0);
    if (failed && (r.exitCode != 0 || r.crashed))
        *failed = true;
    return r.standardOutput;
}

bool Utils::runCommandSeparateChannels(const QString& program, const QStringList& arguments,
                                       QList<QByteArray>& outputLines, QList<QByteArray>& errorLines, int timeoutMs)
{
    Corvanta::Common::CommandOptions options;
    options.mergeChannels = false;
    const auto runner = Corvanta::Common::sharedCommandRunner();
    const Corvanta::Common::CommandResult r = runner->run(program, arguments, timeoutMs, options);
    const QString joined = arguments.join(QLatin1Char(','));

    if (r.failedToStart) {
        VRLOG_ERROR("Failed to start: '{}' Args: '{}', Reason: '{}'", program, joined, r.errorText);
        errorLines.append(r.errorText.toLocal8Bit());
        return false;
    }
    VRLOG_DEBUG("Process started {}", program);
    if (r.timedOut) {
        VRLOG_ERROR("Failed to wait for: {} with params: {}", program, joined);
        return false;
    }
    VRLOG_DEBUG("Process completed");
    outputLines = r.standardOutput.split('\n');
    errorLines = r.standardError.split('\n');
    if (r.exitCode != 0 || r.crashed) {
        VRLOG_ERROR("Running: {} Args: {} ExitCode: {} Status: {} ", program, joined, r.exitCode,
                    r.crashed ? "Crash" : "Normal");
        return false;
    }
    return true;
}

// --- Date-times in JSON ---------------------------------------------------------

QDateTime Utils::dateTimeFromJson(const QJsonValue& value, bool inMilliseconds)
{
    if (value.isString())
        return QDateTime::fromString(value.toString(), Qt::ISODate);
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Truncate toward zero; values beyond the 64-bit range saturate.
        qint64 whole = 0;
        if (number >= 9.2233720368547758e18)
            whole = std::numeric_limits<qint64>::max();
        else if (number <= -9.2233720368547758e18)
            whole = std::numeric_limits<qint64>::min();
        else if (number == number)
            whole = static_cast<qint64>(number);
        if (inMilliseconds)
            return QDateTime::fromMSecsSinceEpoch(whole, Qt::UTC);
        const quint32 seconds = static_cast<quint32>(static_cast<quint64>(whole) & 0xffffffffULL);
        return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds), Qt::UTC);
    }
    qWarning() << "Invalid date time" << value << inMilliseconds;
    return QDateTime();
}

QJsonValue Utils::dateTimeToJson(const QDateTime& dateTime, bool asText, bool inMilliseconds, bool dateOnly)
{
    if (!dateTime.isValid())
        return QJsonValue(QJsonValue::Null);
    if (asText)
        return dateOnly ? dateTime.date().toString(Qt::ISODate) : dateTime.toString(Qt::ISODate);
    if (inMilliseconds) {
        qint64 ms = dateTime.toMSecsSinceEpoch();
        // The server treats a count on a ten-second boundary as "no time".
        if (ms % 10000 == 0)
            ++ms;
        return QJsonValue(ms);
    }
    const qint64 seconds = dateTime.toSecsSinceEpoch();
    const quint32 count = (seconds < 0 || seconds > static_cast<qint64>(std::numeric_limits<quint32>::max()))
                              ? std::numeric_limits<quint32>::max()
                              : static_cast<quint32>(seconds);
    return QJsonValue(static_cast<qint64>(count));
}

QJsonValue Utils::dateToJson(const QDate& date, bool asText, bool inMilliseconds)
{
    return dateTimeToJson(QDateTime(date, QTime(0, 0), Qt::LocalTime), asText, inMilliseconds, true);
}

QJsonValue Utils::dateTimeJsonRoundTrip(const QJsonValue& value, int addSeconds)
{
    const QDateTime dt = dateTimeFromJson(value, false);
    if (!dt.isValid())
        return QJsonValue(QJsonValue::Null);
    return dateTimeToJson(dt.addSecs(addSeconds), false, true, false);
}

QDateTime Utils::currentDateTimeUtc()
{
    return QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs(), Qt::UTC);
}

QByteArray Utils::isoToSpaceSeparated(const QByteArray& iso)
{
    QByteArray out = iso;
    const int t = out.indexOf('T');
    if (t >= 0)
        out[t] = ' ';
    const int z = out.indexOf('Z');
    if (z >= 0)
        out.remove(z, 1);
    return out;
}

QString Utils::addDurationToIsoText(const QString& dateTimeText, const QString& durationText)
{
    static const QString format = QStringLiteral("yyyy-MM-ddThh:mm:ssZ");
    QDateTime dt = QDateTime::fromString(dateTimeText, format);
    // The text names UTC; keep it there so that a daylight-saving change of
    // the local zone cannot shift the sum.
    dt.setTimeSpec(Qt::UTC);
    const QTime duration = QTime::fromString(durationText.section(QLatin1Char('.'), 0, 0), QStringLiteral("hh:mm:ss"));
    const int seconds = duration.isValid() ? QTime(0, 0).secsTo(duration) : 0;
    if (seconds > 0)
        dt = dt.addSecs(seconds);
    return dt.toString(format);
}

QString Utils::isoTextToUtcText(const QString& text)
{
    const QDateTime dt =
        QDateTime::fromString(text.section(QLatin1Char('.'), 0, 0), QStringLiteral("yyyy-MM-ddThh:mm:ss"));
    return dt.toString(QStringLiteral("yyyy-MM-ddThh:mm:ssZ"));
}

// --- Text and JSON helpers --------------------------------------------------------

QStringList Utils::permissionsToString(int permissions)
{
    static const struct {
        int bit;
        const char* name;
    } table[] = {
        {0x4000, "ReadOwner"}, {0x2000, "WriteOwner"}, {0x1000, "ExeOwner"}, {0x0400, "ReadUser"},
        {0x0200, "WriteUser"}, {0x0100, "ExeUser"},    {0x0040, "ReadGroup"}, {0x0020, "WriteGroup"},
        {0x0010, "ExeGroup"},  {0x0004, "ReadOther"},  {0x0002, "WriteOther"}, {0x0001, "ExeOther"},
    };
    QStringList names;
    for (const auto& entry : table) {
        if (permissions & entry.bit)
            names << QLatin1String(entry.name);
    }
    return names;
}

bool Utils::jsonObjectToString(const QJsonObject& object, QString& text)
{
    const QString json = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    if (json.isEmpty())
        return false;
    text = json;
    return true;
}

bool Utils::parseJsonObject(const QString& text, QJsonObject& object)
{
    const QJsonDocument doc = Corvanta::Common::parseJsonDocument(text.toUtf8());
    if (!doc.isObject() || doc.object().isEmpty())
        return false;
    object = doc.object();
    return true;
}

QVariant Utils::jsonValueAtPath(const QJsonObject& object, const QString& path, const QVariant& defaultValue)
{
    const QStringList steps = path.split(QLatin1Char('.'));
    QJsonValue current(object);
    for (const QString& step : steps) {
        if (!current.isObject())
            return defaultValue;
        const QJsonObject o = current.toObject();
        const auto it = o.constFind(step);
        if (it == o.constEnd())
            return defaultValue;
        current = it.value();
    }
    return current.toVariant();
}

int Utils::jsonValueToInt(const QJsonValue& value)
{
    const int number = value.toInt();
    return number != 0 ? number : value.toString().toInt();
}

QString Utils::appendRequiresReboot(const QString& name) { return name + QStringLiteral(" requires a reboot."); }

QString Utils::escapeNonPrintable(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 32 && b <= 126)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
    }
    return out;
}

QString Utils::yesNo(bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); }

QString Utils::ordinalName(int position)
{
    switch (position) {
    case 1:
        return QStringLiteral("first");
    case 2:
        return QStringLiteral("second");
    case 3:
        return QStringLiteral("third");
    case 4:
        return QStringLiteral("fourth");
    case 5:
        return QStringLiteral("penultimate");
    case 6:
        return QStringLiteral("last");
    default:
        return QString(QLatin1String(""));
    }
}

QString Utils::monthNameToNumber(const QString& month)
{
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (month == QLatin1String(names[i]))
            return QString::number(i + 1);
    }
    return QString();
}

QString Utils::quotedTimeText(int hours, int minutes)
{
    return QStringLiteral("\"%1:%2\"").arg(hours, 2, 10, QLatin1Char('0')).arg(minutes, 2, 10, QLatin1Char('0'));
}

unsigned Utils::randomInRange(unsigned low, unsigned high)
{
    const unsigned span = high - low;
    if (span == 0)
        return low; // no number lies above low and up to high
    return low + 1 + QRandomGenerator::global()->generate() % span;
}

QString Utils::lowerWithoutLastChar(const QString& text)
{
    const QString lower = text.toLower();
    return lower.left(lower.size() > 0 ? lower.size() - 1 : 0);
}

// --- Directories ------------------------------------------------------------------

void Utils::removeDirectory(const QString& path)
{
    if (!QDir(path).removeRecursively())
        VRLOG_WARN("Can not remove {}", path);
}

bool Utils::removeDirectoryTree(const QString& path)
{
    QDir dir(path);
    if (!dir.exists())
        return true;
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::DirsFirst);
    for (const QFileInfo& entry : entries) {
        // A link is removed as a link; its target is never entered.
        if (entry.isDir() && !entry.isSymLink()) {
            if (!removeDirectoryTree(entry.absoluteFilePath()))
                return false;
        } else if (!QFile::remove(entry.absoluteFilePath())) {
            return false;
        }
    }
    return dir.rmdir(dir.absolutePath());
}

bool Utils::removeDirectoryContents(const QString& path, const QString& nameFilter)
{
    QDir dir(path);
    if (!dir.exists())
        return true;
    bool allRemoved = true;
    const QStringList names = dir.entryList(QStringList{nameFilter}, QDir::Files);
    for (const QString& name : names) {
        if (dir.remove(name)) {
            VRLOG_INFO("Successfully removed: {}", name);
        } else {
            VRLOG_WARN("Failed to remove: {}", name);
            allRemoved = false;
        }
    }
    return allRemoved;
}
