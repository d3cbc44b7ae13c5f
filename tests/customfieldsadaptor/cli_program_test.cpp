// The built corvanta-cli program: exit codes, streams, texts and the
// requests it makes, run with CORVANTA_ROOT pointing at a temporary folder
// (empty, or with a fake agent on the rooted socket name).

#include "fake_cf_agent.h"

#include "customfieldsadaptor/cf_cli.h"
#include "customfieldsadaptor/cf_ipc.h"
#include "support/qt_app.h"
#include "support/scoped_root.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct ProgramRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

class CliProgram : public ::testing::Test {
protected:
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedRoot root;

    void SetUp() override { Corvanta::Test::makeDirs(root.path() + "/tmp"); }

    // Runs the program; `input` is piped to it and closed unless keepInputOpen.
    ProgramRun run(const QStringList& arguments, const QByteArray& input = QByteArray(), bool keepInputOpen = false)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVANTA_ROOT", QString::fromStdString(root.path()));
        env.remove("VEMRA_SECURE_CHAIN_TOKEN");
        env.insert("LC_ALL", "C.UTF-8");
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(CORVANTA_CLI_PATH), arguments);
        EXPECT_TRUE(process.waitForStarted(5000));
        if (!input.isEmpty())
            process.write(input);
        if (!keepInputOpen)
            process.closeWriteChannel();
        const bool finished = process.waitForFinished(20000);
        EXPECT_TRUE(finished) << arguments.join(' ').toStdString();
        if (!finished) {
            process.kill();
            process.waitForFinished(2000);
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
                process.readAllStandardError()};
    }
};

const QByteArray kUndefined = "Undefined command. Call 'corvanta-cli help' to get help\n";

TEST_F(CliProgram, InformationSwitchesAndUndefinedCommands)
{
    for (const QStringList& args : {QStringList{"-bits"}, QStringList{"-bits", "get", "x"}}) {
        const ProgramRun r = run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "8\n");
        EXPECT_EQ(r.err, "");
    }
    const ProgramRun version = run({"-app-version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_FALSE(version.out.trimmed().isEmpty());
    EXPECT_FALSE(version.out.contains('-'));
    EXPECT_EQ(run({"-qt-version"}).out, QByteArray(qVersion()) + "\n");

    for (const QStringList& args : {QStringList{}, QStringList{"GET", "x"}, QStringList{"get"}, QStringList{"nosuch"},
                                    QStringList{"get", "-bits"} /* not first: an ordinary word */}) {
        const ProgramRun r = run(args);
        if (args == QStringList{"get", "-bits"}) {
            // "get -bits" is a field read, so it tries to reach the agent.
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.err.startsWith("Unable to establish IPC to the agent: "));
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_EQ(r.err, kUndefined) << args.join(' ').toStdString();
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliProgram, NoAgentAndArgumentErrors)
{
    const ProgramRun get = run({"get", "x"});
    EXPECT_EQ(get.exitCode, 1);
    EXPECT_TRUE(get.err.startsWith("Unable to establish IPC to the agent: ")) << get.err.toStdString();
    EXPECT_GT(get.err.size(), QByteArray("Unable to establish IPC to the agent: \n").size());
    EXPECT_EQ(get.out, "");
    for (const QStringList& args : {QStringList{"--direct-out", "get", "x"}, QStringList{"get", "x", "--direct-out"}}) {
        const ProgramRun r = run(args);
        EXPECT_EQ(r.exitCode, get.exitCode);
        EXPECT_EQ(r.err, get.err);
        EXPECT_EQ(r.out, get.out);
    }

    // The codec is refused before standard input is read: the program ends
    // although its input stays open.
    const ProgramRun codec = run({"set", "--stdin=NoSuch", "x"}, QByteArray(), true);
    EXPECT_EQ(codec.exitCode, 1);
    EXPECT_EQ(codec.err, "Unknown stdin codec: nosuch\n");

    const ProgramRun count = run({"org-set", "t", "x"});
    EXPECT_EQ(count.exitCode, 1);
    EXPECT_EQ(count.err, "Wrong params count: 1 / x\n");
    EXPECT_EQ(run({"get", "t", "d", "f", "extra"}).err, "Wrong params count: 3 / d f extra\n");
    EXPECT_EQ(run({"org-set", "--stdin", "t", "a", "b", "c"}, "v").err, "Wrong params count: 3 / a b c\n");
}

TEST_F(CliProgram, HelpAndCodecTexts)
{
    const QByteArray golden =
        QByteArray::fromStdString(Corvanta::Test::readFile(CORVANTA_SOURCE_DIR "/tests/customfieldsadaptor/data/cli_help.txt"));
    ASSERT_FALSE(golden.isEmpty());
    const ProgramRun help = run({"help", "ignored", "words"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, golden);
    EXPECT_EQ(help.err, "");
    // 63 lines of usage, then the empty line of the result.
    EXPECT_EQ(help.out.count('\n'), 64);
    EXPECT_TRUE(help.out.endsWith("(image blob upload not supported by CLI)\n\n"));

    const ProgramRun codecs = run({"codecs"});
    EXPECT_EQ(codecs.exitCode, 0);
    const QList<QByteArray> lines = codecs.out.split('\n');
    // Twelve lines of text, the codec list, its empty line, the result's
    // empty line, and what follows the last line feed.
    ASSERT_EQ(lines.size(), 16) << codecs.out.toStdString();
    EXPECT_EQ(lines.at(0), "Please note that the codec specified via --stdin=<codepage> must match the current "
                           "terminal session's codepage.");
    EXPECT_EQ(lines.at(2), "");
    EXPECT_EQ(lines.at(11), "The list below includes all available codecs supported by corvanta-cli:");
    EXPECT_TRUE(lines.at(12).split(',').contains(" UTF-8") || lines.at(12).startsWith("UTF-8,")) << lines.at(12).toStdString();
    EXPECT_EQ(lines.at(13), "");
    EXPECT_EQ(lines.at(14), "");
    EXPECT_EQ(lines.at(15), "");
}

class CliProgramWithAgent : public CliProgram {
protected:
    std::unique_ptr<FakeCFAgent> agent;

    void SetUp() override
    {
        CliProgram::SetUp();
        agent = std::make_unique<FakeCFAgent>(CFAdaptor::ipcServerName());
        ASSERT_TRUE(agent->listening());
        agent->setAnswer([](const QJsonObject& request) {
            QJsonObject answer = FakeCFAgent::echo(request);
            const QString cmd = request.value("cmd").toString();
            if (cmd == "getinternal") {
                QJsonObject f = request.value("fields").toArray().at(0).toObject();
                f.insert("attributeType", "TEXT");
                f.insert("attributeDefinitionScope", QJsonArray{"NODE"});
                answer.insert("fields", QJsonArray{f});
            } else if (cmd == "templates") {
                answer.insert("templates", QJsonArray{QJsonObject{{"id", "1"}, {"name", "Net"}},
                                                      QJsonObject{{"id", "2"}, {"name", "Site"}}});
            } else if (cmd == "instances") {
                answer.insert("instances", QJsonArray{QJsonObject{{"id", "44"}, {"name", "Office"}, {"created", true}},
                                                      QJsonObject{{"id", "45"}, {"name", "Lab"}, {"created", true}}});
            }
            return FakeCFAgent::reply(answer);
        });
    }
    void TearDown() override { agent.reset(); }

    QJsonObject lastRequest() const { return agent->requests().isEmpty() ? QJsonObject() : agent->requests().last(); }
    QString firstFieldName() const
    {
        return lastRequest().value("fields").toArray().at(0).toObject().value("attributeName").toString();
    }
    QJsonValue writtenValue() const
    {
        return lastRequest().value("fields").toArray().at(0).toObject().value("value");
    }
};

TEST_F(CliProgramWithAgent, RequestsMadeFromTheCommandLine)
{
    run({"get", "Color"});
    EXPECT_EQ(lastRequest().value("cmd").toString(), "get");
    EXPECT_EQ(firstFieldName(), "color");

    const ProgramRun set = run({"set", "f", "hello", "world"});
    EXPECT_EQ(set.exitCode, 0) << set.err.toStdString();
    EXPECT_EQ(set.out, "\n");
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(lastRequest().value("cmd").toString(), "set");
    EXPECT_EQ(writtenValue().toString(), "hello world");

    run({"set", "--stdin", "f"}, "abc\n");
    EXPECT_EQ(lastRequest().value("cmd").toString(), "set");
    EXPECT_EQ(writtenValue().toString(), "abc");

    run({"set", "--stdin=UTF-8", "f"}, "Gr\xC3\xB6\xC3\x9F" "e\n");
    EXPECT_EQ(writtenValue().toString(), QString::fromUtf8("Gr\xC3\xB6\xC3\x9F" "e"));
    run({"set", "--stdin=ISO-8859-1", "f"}, "Gr\xF6\xDF" "e");
    EXPECT_EQ(writtenValue().toString(), QString::fromUtf8("Gr\xC3\xB6\xC3\x9F" "e"));

    // A modifier after the name is an ordinary word: a documentation read.
    run({"get", "f", "--stdin"});
    const QJsonObject docRead = lastRequest();
    EXPECT_EQ(docRead.value("cmd").toString(), "docs-getbytemplatename");
    const QJsonObject entry = docRead.value("cdFields").toArray().at(0).toObject();
    EXPECT_EQ(entry.value("instance").toObject().value("template").toObject().value("name").toString(), "f");
    EXPECT_EQ(entry.value("attribute").toObject().value("attributeName").toString(), "--stdin");

    const ProgramRun ids = run({"templates", "--ids"});
    EXPECT_EQ(ids.exitCode, 0);
    EXPECT_EQ(ids.out, "1\n2\n");
    const ProgramRun names = run({"documents", "--names", "T"});
    EXPECT_EQ(names.exitCode, 0);
    EXPECT_EQ(names.out, "Office\nLab\n");
    EXPECT_EQ(lastRequest().value("cmdParams").toArray(), QJsonArray{"t"});

    run({"org-set", "Net", "Office", "Owner", "Ann"});
    EXPECT_EQ(lastRequest().value("cmd").toString(), "docs-getbyname-internal");
    const QJsonObject docEntry = lastRequest().value("cdFields").toArray().at(0).toObject();
    EXPECT_EQ(docEntry.value("instance").toObject().value("name").toString(), "Office");
    EXPECT_EQ(docEntry.value("attribute").toObject().value("attributeName").toString(), "Owner");
}

// The grammar in-process, with piped input from a buffer.
TEST_F(CliProgramWithAgent, GrammarReadsPipedInputOnlyWhenAsked)
{
    QByteArray piped("piped value\n");
    QBuffer input(&piped);
    CFAdaptor::CommandResult r =
        CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "set", "--pipe", "F", "ignored"}, input);
    EXPECT_EQ(r.code, 0) << r.text.toStdString();
    EXPECT_EQ(firstFieldName(), "f");
    EXPECT_EQ(writtenValue().toString(), "piped value");

    QBuffer untouched(&piped);
    r = CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "set", "f"}, untouched);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(untouched.isOpen());
    EXPECT_EQ(writtenValue(), QJsonValue(QJsonValue::Null)); // empty text goes out as null

    r = CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "tag-get", "--whatever"}, untouched);
    EXPECT_EQ(lastRequest().value("cmd").toString(), "tag-getlist-assigned");
    r = CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "options"}, untouched);
    EXPECT_EQ(lastRequest().value("cmd").toString(), "options");
    EXPECT_EQ(firstFieldName(), "");
    r = CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "clear"}, untouched);
    EXPECT_EQ(r.code, -1);
    r = CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "org-clear", "Net", "Office", "Owner"}, untouched);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(lastRequest().value("cmd").toString(), "docs-clearbyname");
    r = CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "org-options", "Net", "Owner"}, untouched);
    EXPECT_EQ(lastRequest().value("cmd").toString(), "docs-optionsbytemplatename");
    r = CFAdaptor::parseCLIArgumentsAndSTDIN({"corvanta-cli", "tag-set", "Web"}, untouched);
    EXPECT_EQ(lastRequest().value("cmd").toString(), "tag-getlist-available-internal");
    EXPECT_FALSE(untouched.isOpen());
}

} // namespace
