// The library's file digest: raw bytes of the chosen algorithm.

#include "agentlib/agent_utils.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

TEST(AgentUtilsFileHash, RawDigestOrEmpty)
{
    Corvanta::Test::TempDir tmp;
    const QString empty = QString::fromStdString(tmp.write("empty", ""));
    const QByteArray digest = Corvanta::AgentLib::fileHash(empty, QCryptographicHash::Sha256);
    EXPECT_EQ(digest.size(), 32);
    EXPECT_EQ(digest, QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256));
    EXPECT_EQ(Corvanta::AgentLib::fileHash(QString::fromStdString(tmp.write("abc", "abc")), QCryptographicHash::Sha1)
                  .toHex(),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_TRUE(Corvanta::AgentLib::fileHash(QString::fromStdString(tmp.file("missing")), QCryptographicHash::Sha256)
                    .isEmpty());
}
