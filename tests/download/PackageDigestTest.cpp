// The package digest against known SHA-256 values.
#include <gtest/gtest.h>

#include <string>

#include "download/PackageDigest.h"

using download::PackageDigest;

namespace {

// FIPS 180-2, example "abc".
const std::string Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(PackageDigestTest, MatchesThePinnedDigestWhateverTheChunksAndTheCase) {
    std::string upper = Abc;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& pinned : {Abc, upper}) {
        SCOPED_TRACE(pinned);
        PackageDigest whole(pinned);
        whole.add("abc", 3);
        EXPECT_TRUE(whole.matches());
        PackageDigest pieces(pinned);
        pieces.add("a", 1);
        pieces.add("", 0);
        pieces.add("bc", 2);
        EXPECT_TRUE(pieces.matches());
    }
    EXPECT_EQ(download::sha256Hex("abc", 3), Abc);
}

TEST(PackageDigestTest, OtherBytesDoNotMatch) {
    for (const std::string& bytes : {std::string("abd"), std::string("ab"), std::string("abcc"), std::string()}) {
        SCOPED_TRACE(bytes);
        PackageDigest digest(Abc);
        digest.add(bytes.data(), bytes.size());
        EXPECT_FALSE(digest.matches());
    }
}

TEST(PackageDigestTest, NothingPinnedMatchesAnything) {
    PackageDigest digest("");
    digest.add("anything", 8);
    EXPECT_TRUE(digest.matches());
}

}  // namespace
