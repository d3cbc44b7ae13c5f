#include "cli_main.h"

#include "console_text_stream.h"

#include "buildinfo/build_info.h"
#include "customfieldsadaptor/cf_cli.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The switches that print one fact about the build and end the program
// before anything else happens; the same facts the agent prints.
bool printInformation(const char* argument)
{
    const Corvanta::Common::BuildInfo& build = Corvanta::Common::buildInfo();
    std::string line;
    if (std::strcmp(argument, "-app-version") == 0) {
        line = build.appVersion;
        line = line.substr(0, line.find('-'));
    } else if (std::strcmp(argument, "-git-version") == 0) {
        line = build.gitVersion;
    } else if (std::strcmp(argument, "-git-branch") == 0) {
        line = build.gitBranch;
    } else if (std::strcmp(argument, "-git-hash") == 0) {
        line = build.gitHash;
    } else if (std::strcmp(argument, "-app-buildts") == 0) {
        line = build.appBuildTs;
    } else if (std::strcmp(argument, "-qt-version") == 0) {
        line = qVersion();
    } else if (std::strcmp(argument, "-bits") == 0) {
        line = std::to_string(sizeof(void*));
    } else {
        return false;
    }
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    return true;
}

} // namespace

int utf8main(int argc, char** argv)
{
    if (argc >= 2 && argv[1] && printInformation(argv[1]))
        return 0;

    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    const bool directOutput = arguments.contains(QStringLiteral("--direct-out"));
    arguments.removeAll(QStringLiteral("--direct-out"));

    const CFAdaptor::CommandResult result = CFAdaptor::parseCLIArgumentsAndSTDIN(arguments);
    switch (result.code) {
    case 0: {
        ConsoleTextStream out(stdout, directOutput);
        out << result.text << '\n';
        return 0;
    }
    case 1: {
        ConsoleTextStream err(stderr, directOutput);
        err << result.text << '\n';
        return 1;
    }
    case -1: {
        ConsoleTextStream err(stderr, directOutput);
        err << QStringLiteral("Undefined command. Call 'corvanta-cli help' to get help") << '\n';
        return 1;
    }
    default: {
        ConsoleTextStream err(stderr, directOutput);
        err << QStringLiteral("Undefined error") << '\n';
        return 1;
    }
    }
}
