// The output of the system tools the Linux collectors and the condition
// handlers run, read by the parsers and row builders that turn it into data
// sets: top, ps, netstat, nmcli, lsblk, df, free, lscpu, who, lsof,
// systemctl, service, dmidecode, stat, uptime, uname and dpkg-query.
//
// Input: the first line names the tool output (see kParsers), the rest is the
// output; where a builder takes two outputs they are separated by a line
// "--8<--".

#include "fuzz_support.h"

#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/parsers/linuxcommands/netstat_output_parser.h"
#include "qt-svclib/parsers/linuxcommands/nmcli_output_parser.h"
#include "qt-svclib/parsers/linuxcommands/top_output_parser.h"
#include "qt-svclib/policy/conditions/process_state_condition_handler.h"
#include "qt-svclib/workers/monitoring/linux/agent_stats.h"
#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/linux/computer_system_data.h"
#include "qt-svclib/workers/monitoring/linux/logged_on_user_data.h"
#include "qt-svclib/workers/monitoring/linux/memory_data.h"
#include "qt-svclib/workers/monitoring/linux/os_data.h"
#include "qt-svclib/workers/monitoring/linux/port_status_data.h"
#include "qt-svclib/workers/monitoring/linux/process_data.h"
#include "qt-svclib/workers/monitoring/linux/processor_data.h"
#include "qt-svclib/workers/monitoring/linux/service_data.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <map>

using namespace Corvanta::Collectors;

namespace {

using Parts = std::vector<std::string>;

QString q(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

const QDateTime& now()
{
    static const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    return t;
}

void top(const Parts& p)
{
    const QByteArray text = QByteArray::fromStdString(p[0]);
    const QList<QByteArray> lines = text.split('\n');
    (void)TopOutputParser::parseCpuLines(lines, 1);
    (void)TopOutputParser::parseCpuLines(lines, 2);
    (void)parseTopProcesses(q(p[0]), 5);
    (void)parseTopProcesses(q(p[0]), 0);
}

void psTop(const Parts& p)
{
    const QString top = p.size() > 1 ? q(p[1]) : QString();
    (void)parseRunningProcesses(q(p[0]), top, true);
    (void)parseRunningProcesses(q(p[0]), top, false);
}

void psList(const Parts& p)
{
    (void)parsePsProcessList(q(p[0]), 4.0);
    (void)parsePsProcessList(q(p[0]), 0.0);
    (void)parseSelfFigures(q(p[0]));
}

void psConditions(const Parts& p)
{
    (void)Corvanta::Conditions::ProcessStateConditionHandler::ParseProcesses(p[0], 4242, 4343);
}

void netstat(const Parts& p)
{
    (void)parseNetstatInterfaces(q(p[0]));
}

void nmcli(const Parts& p)
{
    (void)parseNmcliConnections(q(p[0]));
    (void)parseNmcliDevices(q(p[0]));
}

void lsblk(const Parts& p)
{
    const QString text = q(p[0]);
    (void)parseLsblk(text);
    (void)diskDriveRows(text, [&text](const QString& name) { return deviceInfoFromListing(text, "/dev/" + name); });
    (void)cdromRows(text, [](const QString&) { return QStringLiteral("DVD-RW"); },
                    [](const QString&) { return QStringLiteral("HL-DT-ST"); });
    QStringList names;
    (void)diskVolumeRows(text, [](const QString& name) { return name.startsWith(QLatin1String("loop")); }, names);
    (void)diskPartitionCandidates(text);
    const QStringList columns{"TYPE", "KNAME", "SIZE", "MODEL", "VENDOR", "MOUNTPOINT", "FSTYPE", "LOG-SEC"};
    (void)lsblkView(text, columns, true, true);
    (void)lsblkView(text, columns, false, false);
    // The volumes' usage, when df's output follows.
    if (p.size() > 1)
        (void)diskVolumePerfRows(q(p[1]), names);
}

void df(const Parts& p)
{
    QStringList names;
    for (const QString& line : q(p[0]).split(QLatin1Char('\n')))
        names << line.section(QLatin1Char(' '), -1);
    (void)diskVolumePerfRows(q(p[0]), names);
}

void freeMemory(const Parts& p)
{
    (void)parseFreeStatic(q(p[0]));
    (void)parseFreePerformance(q(p[0]));
}

void lscpu(const Parts& p)
{
    const LscpuSummary summary = parseLscpu(q(p[0]), 4);
    for (const QJsonValue& row : summary.rows) {
        const QJsonObject o = row.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            (void)cacheSizeBytes(it.value().toString());
    }
}

void who(const Parts& p)
{
    (void)loggedOnUserRows(q(p[0]), now());
    (void)bootTimeFromWho(q(p[0]), now());
}

void lsof(const Parts& p)
{
    (void)portStatusRows(q(p[0]));
}

void services(const Parts& p)
{
    const QJsonArray disabled = parseDisabledServices(p.size() > 1 ? q(p[1]) : QString());
    (void)systemdServiceRows(q(p[0]), disabled);
    (void)sysvServiceRows(q(p[0]));
}

void dmidecode(const Parts& p)
{
    (void)biosVersionText(q(p[0]));
}

void bootTime(const Parts& p)
{
    (void)statHasDateWords(q(p[0]));
    (void)bootTimeFromStat(q(p[0]));
    (void)bootTimeFromUptime(q(p[0]));
}

void uname(const Parts& p)
{
    QJsonObject row;
    (void)architectureClass(q(p[0]));
    applyVersionFields(row, q(p[0]).trimmed(), parseOsReleaseMap(p.size() > 1 ? q(p[1]) : QString()));
}

void dpkgQuery(const Parts& p)
{
    (void)Corvanta::SoftwareInventory::parsePackageList(QByteArray::fromStdString(p[0]));
}

const std::map<std::string, std::function<void(const Parts&)>> kParsers = {
    {"top", top},           {"ps+top", psTop},           {"ps", psList},     {"ps-conditions", psConditions},
    {"netstat", netstat},   {"nmcli", nmcli},            {"lsblk", lsblk},   {"df", df},
    {"free", freeMemory},   {"lscpu", lscpu},            {"who", who},       {"lsof", lsof},
    {"systemctl", services}, {"dmidecode", dmidecode},   {"boot-time", bootTime}, {"uname", uname},
    {"dpkg-query", dpkgQuery},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const Corvanta::Fuzz::Named input = Corvanta::Fuzz::splitName(Corvanta::Fuzz::bytesText(data, size));
    const auto parser = kParsers.find(input.name);
    if (parser == kParsers.end())
        return 0;
    parser->second(Corvanta::Fuzz::splitParts(input.body));
    return 0;
}
