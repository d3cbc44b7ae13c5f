// The challenge answer against signatures computed by python3-autobahn's
// compute_wcs (data/wampcra_vectors.json, made by data/make_wampcra_vectors.py).

#include "qt-svclib/workers/wamp/wampcra.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(WampCra, MatchesTheReferenceSignatures)
{
    const std::string text =
        Corvanta::Test::readFile(CORVANTA_SOURCE_DIR "/tests/qt-svclib/workers/wamp/data/wampcra_vectors.json");
    const nlohmann::json vectors = nlohmann::json::parse(text);
    ASSERT_GE(vectors.size(), 5u);
    for (const auto& v : vectors) {
        const std::string signature =
            Corvanta::WAMP::wampCraSignature(v["secret"].get<std::string>(), v["challenge"].get<std::string>());
        EXPECT_EQ(signature, v["signature"].get<std::string>()) << "secret " << v["secret"];
        EXPECT_EQ(signature.size(), 44u);
        EXPECT_EQ(signature.back(), '=');
    }
}

} // namespace
