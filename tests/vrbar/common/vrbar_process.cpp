#include "vrbar_process.h"

#include <QDirIterator>
#include <QSharedMemory>

#include <unistd.h>

namespace Corvanta::TrayTest {

VrbarWorld::VrbarWorld()
{
    for (const char* sub : {"root/opt/CorvantaAgent/programdata", "root/opt/CorvantaAgent/programfiles", "root/tmp",
                            "home", "run", "tmp"})
        Test::makeDirs(dir_.file(sub));
}

VrbarWorld::~VrbarWorld()
{
    stopAll();
    // An instance that was killed leaves its segment behind; attaching and
    // detaching as the last user removes it (the key file is in our TMPDIR).
    Test::ScopedEnv tmp("TMPDIR", tmpDir().c_str());
    QSharedMemory segment(QStringLiteral("VRBarGUI_user_") + QString::number(::getuid()));
    if (segment.attach(QSharedMemory::ReadOnly))
        segment.detach();
}

QProcessEnvironment VrbarWorld::environment(const std::map<QString, const char*>& vars) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"VR_NOLOCK", "VR_DEBUG", "SCREENDUPLICATE", "USERNAME", "CORVANTA_ROOT"})
        env.remove(name);
    env.insert("CORVANTA_ROOT", QString::fromStdString(root()));
    env.insert("HOME", QString::fromStdString(home()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeDir()));
    env.insert("TMPDIR", QString::fromStdString(tmpDir()));
    env.insert("USER", "tester");
    if (useDisplay) {
        env.remove("QT_QPA_PLATFORM");
        env.insert("LANG", "C");
        env.insert("LC_ALL", "C");
    } else {
        env.insert("QT_QPA_PLATFORM", "offscreen");
    }
    for (const auto& [name, value] : vars) {
        // Local 8-bit both ways: the bytes reach the child unchanged whatever
        // the test's locale.
        if (value)
            env.insert(name, QString::fromLocal8Bit(value));
        else
            env.remove(name);
    }
    return env;
}

QProcess* VrbarWorld::start(const QStringList& args, const std::map<QString, const char*>& vars)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(environment(vars));
    p->start(QStringLiteral(VRBAR_PROGRAM), args);
    p->waitForStarted(10000);
    processes_.push_back(std::move(p));
    return processes_.back().get();
}

int VrbarWorld::run(const QStringList& args, const std::map<QString, const char*>& vars, std::string* out,
                    std::string* err, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(environment(vars));
    p.start(QStringLiteral(VRBAR_PROGRAM), args);
    p.waitForStarted(10000);
    const bool ended = p.waitForFinished(timeoutMs);
    if (!ended) {
        p.kill();
        p.waitForFinished(5000);
    }
    if (out)
        *out = p.readAllStandardOutput().toStdString();
    if (err)
        *err = p.readAllStandardError().toStdString();
    if (!ended)
        return -1000;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1001;
}

void VrbarWorld::stopAll()
{
    for (auto& p : processes_) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }
    processes_.clear();
}

QStringList logFilesBelow(const std::string& folder)
{
    QStringList found;
    const QString base = QString::fromStdString(folder);
    QDirIterator it(base, {QStringLiteral("*.log")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next().mid(base.size() + 1);
    found.sort();
    return found;
}

} // namespace Corvanta::TrayTest
