// The skinned background of the frameless windows: the nine-part stretch,
// the four ways a resize prepares the background, and the shared skin cache.

#include "windows/StyledDialog.h"

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Every pixel of the picture has its own colour, so a pixel taken from the
// wrong place shows.
QRgb skinColour(int x, int y)
{
    return qRgb(10 + x * 23 % 240, 10 + y * 29 % 240, 255 - (x * 7 + y * 11) % 200);
}

QImage makeSkinImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, skinColour(x, y));
    return image;
}

QImage asArgb(const QPixmap& pixmap)
{
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

// The skin's column (or row) a stretched picture's pixel comes from: corners
// keep their own, edges and middle repeat the last one of the first part.
int sourceOf(int at, int corner, int target, int source)
{
    const int farStart = target - (source - corner);
    if (at < corner)
        return at;
    if (at >= farStart)
        return corner + (at - farStart);
    return corner - 1;
}

class StyledDialogSkinFolder : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString write(const QString& name, int width, int height)
    {
        const QString path = folder.filePath(name);
        EXPECT_TRUE(makeSkinImage(width, height).save(path, "PNG"));
        return path;
    }

    static const SkinCacheEntry* entryFor(const QString& path)
    {
        for (const SkinCacheEntry& entry : StyledDialog::SkinCache())
            if (entry.filePath == path)
                return &entry;
        return nullptr;
    }

    QTemporaryDir folder;
};

} // namespace

TEST(StyledDialogStretch, CornersKeptEdgesAndMiddleRepeatTheInnerLines)
{
    struct Case
    {
        int skinWidth, skinHeight, width, height, cornerWidth, cornerHeight;
    };
    const Case cases[] = {
        {4, 4, 4, 4, 2, 2},     // same size: a plain copy
        {4, 4, 5, 5, 2, 2},     // one repeated column and row
        {4, 4, 7, 6, 2, 2},
        {5, 3, 12, 9, 2, 1},    // odd sizes: the right and bottom parts are the larger
        {6, 6, 30, 6, 3, 3},    // wider only: no middle
        {6, 6, 6, 20, 3, 3},    // taller only
        {6, 4, 15, 11, 1, 3},   // corners other than the halves
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.skinWidth << "x" << c.skinHeight << " -> " << c.width << "x"
                                        << c.height << " corner " << c.cornerWidth << "," << c.cornerHeight);
        const QPixmap skin = QPixmap::fromImage(makeSkinImage(c.skinWidth, c.skinHeight));
        const QImage result =
            asArgb(StyledDialog::StretchSkin(skin, c.width, c.height, c.cornerWidth, c.cornerHeight));
        ASSERT_EQ(result.size(), QSize(c.width, c.height));
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const QRgb want = skinColour(sourceOf(x, c.cornerWidth, c.width, c.skinWidth),
                                             sourceOf(y, c.cornerHeight, c.height, c.skinHeight));
                if (result.pixel(x, y) != want && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(StyledDialogStretch, DegenerateCornersStayInsideThePicture)
{
    // A picture one pixel wide has no left half; the stretch must still take
    // its pixels from inside the picture, and never leave holes.
    const QPixmap skin = QPixmap::fromImage(makeSkinImage(1, 1));
    const QImage result = asArgb(StyledDialog::StretchSkin(skin, 5, 4, 0, 0));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(result.pixel(x, y), skinColour(0, 0)) << x << "," << y;

    const QPixmap wide = QPixmap::fromImage(makeSkinImage(4, 4));
    const QImage clamped = asArgb(StyledDialog::StretchSkin(wide, 6, 6, 9, 9));
    EXPECT_EQ(clamped.size(), QSize(6, 6));
    EXPECT_EQ(clamped.pixel(0, 0), skinColour(0, 0));
    EXPECT_EQ(clamped.pixel(5, 5), skinColour(3, 3));
}

TEST_F(StyledDialogSkinFolder, ResizePreparesTheBackgroundByTheWindowsSize)
{
    const QString path = write("bg.png", 10, 8);
    StyledDialog dialog;
    ASSERT_TRUE(dialog.InitSkin("png", path, QString(), QString()));
    ASSERT_NE(dialog.skinPixmap, nullptr);
    dialog.show();
    const QImage skin = makeSkinImage(10, 8);

    // Same size: the skin itself.
    dialog.resize(10, 8);
    EXPECT_EQ(asArgb(dialog.preparedPixmap), skin);
    EXPECT_EQ(asArgb(dialog.grab()), skin);

    // Larger on both sides: the nine-part stretch with the halves as corners.
    dialog.resize(11, 9);
    EXPECT_EQ(asArgb(dialog.preparedPixmap), asArgb(StyledDialog::StretchSkin(*dialog.skinPixmap, 11, 9, 5, 4)));
    EXPECT_EQ(asArgb(dialog.preparedPixmap).pixel(5, 4), skinColour(4, 3));
    EXPECT_EQ(asArgb(dialog.grab()), asArgb(dialog.preparedPixmap));

    // Narrower but taller: the whole skin, scaled by the painter, nothing cut.
    dialog.resize(8, 12);
    EXPECT_EQ(asArgb(dialog.preparedPixmap), skin);
    const QImage scaled = asArgb(dialog.grab());
    ASSERT_EQ(scaled.size(), QSize(8, 12));
    EXPECT_EQ(scaled.pixel(0, 0), skinColour(0, 0));
    EXPECT_EQ(scaled.pixel(7, 11), skinColour(9, 7));

    // Smaller on both sides: the skin's top-left part at the window's size.
    dialog.resize(6, 5);
    EXPECT_EQ(asArgb(dialog.preparedPixmap), skin.copy(0, 0, 6, 5));
}

TEST_F(StyledDialogSkinFolder, MissingSkinPaintsNoSkinAndKeepsTheBackground)
{
    StyledDialog dialog;
    EXPECT_FALSE(dialog.InitSkin("png", folder.filePath("absent.png"), QString(), QString()));
    EXPECT_EQ(dialog.skinPixmap, nullptr);
    EXPECT_EQ(entryFor(folder.filePath("absent.png")), nullptr);
    dialog.show();
    dialog.resize(40, 30);
    EXPECT_TRUE(dialog.preparedPixmap.isNull());
    EXPECT_EQ(dialog.grab().size(), QSize(40, 30));

    QPixmap sentinel;
    QPixmap* out = &sentinel;
    EXPECT_FALSE(StyledDialog::LoadSkinPixmap(QString(), &out, "png"));
    EXPECT_EQ(out, nullptr);
}

TEST_F(StyledDialogSkinFolder, WindowsNamingTheSameFileShareOnePicture)
{
    const QString path = write("shared.png", 6, 6);
    const QString other = write("other.png", 4, 4);
    auto first = std::make_unique<StyledDialog>();
    auto second = std::make_unique<StyledDialog>();
    ASSERT_TRUE(first->InitSkin("png", path, QString(), QString()));
    ASSERT_TRUE(second->InitSkin("png", path, QString(), QString()));
    EXPECT_EQ(first->skinPixmap, second->skinPixmap);
    ASSERT_NE(entryFor(path), nullptr);
    EXPECT_EQ(entryFor(path)->refCount, 2);

    // The key is the text as given: another spelling of the same file is
    // another entry.
    StyledDialog spelt;
    ASSERT_TRUE(spelt.InitSkin("png", folder.path() + "/./shared.png", QString(), QString()));
    EXPECT_NE(spelt.skinPixmap, first->skinPixmap);

    first.reset();
    ASSERT_NE(entryFor(path), nullptr);
    EXPECT_EQ(entryFor(path)->refCount, 1);
    EXPECT_EQ(entryFor(path)->pixmap, second->skinPixmap);
    EXPECT_EQ(second->skinPixmap->size(), QSize(6, 6));

    // A new skin for a window lets go of the old one.
    ASSERT_TRUE(second->InitSkin("png", other, QString(), QString()));
    EXPECT_EQ(entryFor(path), nullptr);
    EXPECT_EQ(entryFor(other)->refCount, 1);
    second.reset();
    EXPECT_EQ(entryFor(other), nullptr);
}

TEST_F(StyledDialogSkinFolder, InitSkinSizesTheWindowFromTheSizeTexts)
{
    const QString path = write("sized.png", 8, 8);
    StyledDialog dialog;
    ASSERT_TRUE(dialog.InitSkin("png", path, "300,200", ""));
    EXPECT_EQ(dialog.preferredSize, QSize(300, 200));
    EXPECT_EQ(dialog.leastSize, QSize(300, 200));
    EXPECT_EQ(dialog.savedSize, QSize(300, 200));
    EXPECT_EQ(dialog.size(), QSize(300, 200));
    // Only the frameless hint is asked for; the toolkit marks a window
    // without a parent as a window by itself.
    EXPECT_EQ(dialog.windowFlags() & ~Qt::WindowFlags(Qt::Window), Qt::WindowFlags(0x800));
    EXPECT_TRUE(dialog.moveTarget == &dialog);
}
