#include "agent-common/resources/common_resources.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Corvanta::Common;

namespace {
QByteArray readResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}
} // namespace

TEST(CommonResources, CaBundleIsTheBuildMachinesBundle)
{
    const std::string expected = Corvanta::Test::readFile(CORVANTA_CA_BUNDLE_PATH);
    ASSERT_FALSE(expected.empty());
    const QByteArray embedded = readResource(CaBundleResourcePath);
    EXPECT_EQ(embedded.size(), static_cast<int>(expected.size()));
    EXPECT_TRUE(embedded == QByteArray::fromStdString(expected));
    EXPECT_EQ(QStringLiteral(":/distfiles/") + CaBundleFileName, CaBundleResourcePath);
}

TEST(CommonResources, TranslationTableIsValidJson)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(readResource(TranslationsResourcePath), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject modules = doc.object();
    for (const char* module : {"AVPrompts", "PatchingPrompts", "CommonPrompts"})
        EXPECT_TRUE(modules.value(module).toObject().value("en").isObject()) << module;
    EXPECT_EQ(modules["CommonPrompts"].toObject()["en"].toObject()["common_minute"].toString(), "minute(s)");
    EXPECT_EQ(modules["PatchingPrompts"].toObject()["en"].toObject()["patch_reboot_in"].toString(),
              "System is going to reboot in {}");
}
