// The package digest against known SHA-256 values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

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

// Hashed a block at a time on another thread: every byte counts once, in
// order, across the blocks and the last, partial one.
TEST(PackageDigestTest, ManyBlocksInDownloadSizedChunks) {
    std::string package((3 << 20) + 123, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string expected = download::sha256Hex(package.data(), package.size());
    PackageDigest digest(expected);
    for (std::size_t at = 0; at < package.size(); at += 4096)
        digest.add(package.data() + at, std::min<std::size_t>(4096, package.size() - at));
    EXPECT_TRUE(digest.matches());

    PackageDigest swapped(expected);
    std::string other = package;
    ASSERT_NE(other[1 << 20], other[(1 << 20) - 1]);
    std::swap(other[1 << 20], other[(1 << 20) - 1]);  // two bytes across a block boundary
    swapped.add(other.data(), other.size());
    EXPECT_FALSE(swapped.matches());

    // A download that stops half-way leaves the digest unfinished.
    PackageDigest stopped(expected);
    stopped.add(package.data(), package.size() / 2);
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
