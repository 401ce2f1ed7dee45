// The embedded pictures and icon: sizes, no transparent-key colour, the two
// backgrounds agreeing where the links lie, and decoding once per process.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/ui/Gdi.h"
#include "platform/ui/Resource.h"
#include "ui/UiResources.h"

using namespace plat;

namespace {

struct PictureCase {
    int id, width, height;
};

class Pictures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterUiResources(); }
};

int countKeyPixels(const Bitmap& b) {
    int n = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            if (b.PixelAt(x, y) == kTransparentKey && b.AlphaAt(x, y) != 0) ++n;
    return n;
}

}  // namespace

TEST_F(Pictures, EveryBitmapHasItsSizeIsOpaqueAndHoldsNoKeyColour) {
    const PictureCase cases[] = {
        {106, 430, 260}, {109, 430, 260}, {131, 200, 70}, {132, 200, 70}, {133, 200, 70},
        {141, 200, 70},  {134, 27, 28},   {135, 27, 28},  {136, 27, 28},  {137, 27, 28},
        {138, 27, 28},   {139, 27, 28},   {140, 27, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Bitmap b = LoadBitmapResource(c.id);
        ASSERT_TRUE(b);
        EXPECT_EQ(b.Width(), c.width);
        EXPECT_EQ(b.Height(), c.height);
        EXPECT_FALSE(b.HasAlpha());
        EXPECT_EQ(countKeyPixels(b), 0);
    }
}

TEST_F(Pictures, ButtonStatesAreDistinctPictures) {
    // Each state of a button must look different, or the user sees no feedback.
    const int groups[][4] = {{131, 132, 133, 141}, {137, 136, 135, 134}, {140, 139, 138, 0}};
    for (const auto& g : groups) {
        for (int i = 0; i < 4 && g[i]; ++i)
            for (int j = i + 1; j < 4 && g[j]; ++j) {
                SCOPED_TRACE(std::to_string(g[i]) + " vs " + std::to_string(g[j]));
                EXPECT_FALSE(LoadBitmapResource(g[i]).SamePixels(LoadBitmapResource(g[j])));
            }
    }
}

TEST_F(Pictures, IconGroupHoldsEverySizeWithAlpha) {
    for (int size : {256, 128, 64, 48, 16}) {
        SCOPED_TRACE(size);
        Bitmap icon = Bitmap::FromPng(FindResource(142, size));
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon.Width(), size);
        EXPECT_EQ(icon.Height(), size);
        EXPECT_TRUE(icon.HasAlpha());
        EXPECT_EQ(icon.AlphaAt(0, 0), 0) << "corners outside the round badge are transparent";
        EXPECT_EQ(icon.AlphaAt(size / 2, size / 2), 255);
        EXPECT_EQ(countKeyPixels(icon), 0);
    }
    // A size between the stored ones is scaled from the next larger image.
    EXPECT_EQ(LoadIconResource(142, 32).Width(), 32);
}

TEST_F(Pictures, BackgroundsAreIdenticalWhereTheLinksLieAndDifferInTheLettering) {
    Bitmap zh = LoadBitmapResource(106), other = LoadBitmapResource(109);
    ASSERT_TRUE(zh && other);
    for (int y = 220; y <= 256; ++y)
        for (int x = 267; x < 430; ++x)
            ASSERT_EQ(zh.PixelAt(x, y), other.PixelAt(x, y)) << x << "," << y;
    // The Chinese title (x 11-152, y 10-21) is only in 106.
    int differing = 0;
    for (int y = 10; y <= 21; ++y)
        for (int x = 11; x <= 152; ++x) differing += !(zh.PixelAt(x, y) == other.PixelAt(x, y));
    EXPECT_GT(differing, 100);
}

TEST_F(Pictures, BackgroundsHaveTheirBorderAndBaseColours) {
    Bitmap bg = LoadBitmapResource(109);
    const Point border[] = {{0, 0}, {429, 0}, {0, 259}, {429, 259}, {200, 0}, {0, 130}};
    for (Point p : border) EXPECT_EQ(bg.PixelAt(p.x, p.y), Rgb(10, 79, 118)) << p.x << "," << p.y;
    // The glow: brighter and more cyan near the top middle than at the bottom.
    Color glow = bg.PixelAt(215, 30), base = bg.PixelAt(215, 250);
    EXPECT_GT(glow.g, base.g + 40);
    EXPECT_GT(glow.b, base.b + 30);
}

namespace {

std::vector<unsigned char> pngOf(Color c) {
    Bitmap b = Bitmap::Create(2, 2);
    {
        DC dc(b);
        dc.FillRect(Rect{0, 0, 2, 2}, c);
    }
    const std::string path = ::testing::TempDir() + "/pictures_test.png";
    EXPECT_TRUE(b.SavePng(path));
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(Pictures, EachPictureIsDecodedOnceUntilItsTableIsRegisteredAgain) {
    EXPECT_EQ(LoadBitmapResource(141).Surface(), LoadBitmapResource(141).Surface());
    // The table keeps pointing at the bytes: they live as long as the process.
    static const std::vector<unsigned char> red = pngOf(Rgb(200, 0, 0)), blue = pngOf(Rgb(0, 0, 200));
    const ResourceEntry first{9001, 0, red.data(), red.size()};
    RegisterResources(&first, 1);
    EXPECT_EQ(LoadBitmapResource(9001).PixelAt(1, 1), Rgb(200, 0, 0));
    const ResourceEntry second{9001, 0, blue.data(), blue.size()};
    RegisterResources(&second, 1);
    EXPECT_EQ(LoadBitmapResource(9001).PixelAt(1, 1), Rgb(0, 0, 200));
    EXPECT_FALSE(LoadBitmapResource(9002));
}
