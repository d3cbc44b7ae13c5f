// The attached pictures: placeholder tile, the limit of five, removal rules,
// the decoration role only, and the attachments of a help request.

#include "tray_test_app.h"
#include "vr_pic_model.h"

#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QJsonObject>
#include <QGuiApplication>
#include <QListView>
#include <QScreen>
#include <QWindow>

#include <memory>

namespace {

QPixmap solid(QColor color, int w = 40, int h = 30)
{
    QPixmap p(w, h);
    p.fill(color);
    return p;
}

class PictureModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvanta::TrayTest::trayApp();
        view_ = std::make_unique<QListView>();
        view_->setIconSize(QSize(32, 18));
        model_ = new VRPicModel(view_.get());
        view_->setModel(model_);
        model_->addPlaceholder();
    }
    void TearDown() override
    {
        view_.reset();
        delete model_;
    }

    std::unique_ptr<QListView> view_;
    VRPicModel* model_ = nullptr;
};

} // namespace

TEST_F(PictureModel, FreshModelShowsOnlyThePlaceholder)
{
    EXPECT_EQ(model_->rowCount(), 1);
    EXPECT_EQ(model_->firstFreeRow(), 0);
    EXPECT_EQ(model_->picture(0), nullptr);
    EXPECT_TRUE(model_->attachmentsJson().isEmpty());
    EXPECT_FALSE(model_->removeRow(0)); // only the placeholder: nothing to remove
    EXPECT_EQ(model_->rowCount(QModelIndex(model_->index(0))), 0);
    // The tile: white with a dashed black frame and a green plus at the size of the view's icons.
    const QImage tile = qvariant_cast<QIcon>(model_->data(model_->index(0), Qt::DecorationRole)).pixmap(32, 18).toImage();
    ASSERT_EQ(tile.size(), QSize(32, 18));
    EXPECT_EQ(tile.pixelColor(16, 9), QColor(50, 205, 50));
    EXPECT_EQ(tile.pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(tile.pixelColor(4, 12), QColor(Qt::white));
}

TEST_F(PictureModel, FivePicturesFillTheListAndASixthIsRefused)
{
    const QColor colors[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(model_->addPicture(solid(colors[i])));
        EXPECT_EQ(model_->firstFreeRow(), i < 4 ? i + 1 : -1);
    }
    EXPECT_EQ(model_->rowCount(), 5);
    EXPECT_FALSE(model_->addPicture(solid(Qt::black)));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(model_->picture(i)->toImage().pixelColor(5, 5), colors[i]) << i;
    EXPECT_EQ(model_->picture(5), nullptr);

    // Removing the third: four pictures, the placeholder back in row 4.
    EXPECT_TRUE(model_->removeRow(2));
    EXPECT_EQ(model_->rowCount(), 5);
    EXPECT_EQ(model_->firstFreeRow(), 4);
    EXPECT_EQ(model_->picture(2)->toImage().pixelColor(5, 5), QColor(Qt::yellow));
    EXPECT_FALSE(model_->removeRow(4));                      // the placeholder stays
    EXPECT_FALSE(model_->removeRows(0, 2));                  // one at a time
    EXPECT_FALSE(model_->removeRows(0, 1, model_->index(1))); // root only
    EXPECT_FALSE(model_->removeRow(7));
    EXPECT_EQ(model_->rowCount(), 5);
    EXPECT_TRUE(model_->insertRows(0, 3));
    EXPECT_EQ(model_->rowCount(), 5);
}

TEST_F(PictureModel, OnlyTheDecorationRoleAnswers)
{
    ASSERT_TRUE(model_->addPicture(solid(Qt::red, 300, 200)));
    const QModelIndex picture = model_->index(0);
    const QImage thumb = qvariant_cast<QIcon>(model_->data(picture, Qt::DecorationRole)).pixmap(32, 18).toImage();
    EXPECT_EQ(thumb.size(), QSize(32, 18));
    EXPECT_EQ(thumb.pixelColor(0, 0), QColor(105, 105, 105)); // grey frame
    EXPECT_EQ(thumb.pixelColor(10, 9), QColor(Qt::red));
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::EditRole), int(Qt::SizeHintRole)})
        EXPECT_FALSE(model_->data(picture, role).isValid()) << role;
    EXPECT_FALSE(model_->data(QModelIndex(), Qt::DecorationRole).isValid());
    EXPECT_EQ(model_->picture(0)->size(), QSize(300, 200)); // kept whole for sending
}

TEST_F(PictureModel, AttachmentsInRowOrder)
{
    ASSERT_TRUE(model_->addPicture(solid(Qt::red, 7, 3)));
    ASSERT_TRUE(model_->addPicture(solid(Qt::blue, 5, 9)));
    const QJsonArray a = model_->attachmentsJson();
    ASSERT_EQ(a.size(), 2);
    const QSize sizes[] = {{7, 3}, {5, 9}};
    const QColor colors[] = {Qt::red, Qt::blue};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject o = a[i].toObject();
        EXPECT_EQ(o.size(), 2);
        EXPECT_EQ(o.value("format").toString(), "png");
        QImage image;
        ASSERT_TRUE(image.loadFromData(QByteArray::fromBase64(o.value("data").toString().toLatin1()), "PNG"));
        EXPECT_EQ(image.size(), sizes[i]);
        EXPECT_EQ(image.pixelColor(1, 1), colors[i]);
    }
}

TEST_F(PictureModel, NullPictureTakesAScreenshot)
{
    // On the offscreen platform the screen shows what its windows show: one
    // window covering the whole screen makes the screenshot's content known.
    QWidget cover;
    cover.setAutoFillBackground(true);
    QPalette palette = cover.palette();
    palette.setColor(QPalette::Window, QColor(10, 120, 200));
    cover.setPalette(palette);
    cover.setWindowFlags(Qt::FramelessWindowHint);
    cover.setGeometry(QGuiApplication::primaryScreen()->geometry());
    cover.show();
    Corvanta::Test::spinUntil([&] { return cover.windowHandle() && cover.windowHandle()->isExposed(); }, 3000);
    ASSERT_TRUE(model_->addPicture(QPixmap()));
    ASSERT_NE(model_->picture(0), nullptr);
    EXPECT_EQ(model_->picture(0)->size(), QGuiApplication::primaryScreen()->geometry().size());
    EXPECT_EQ(model_->picture(0)->toImage().pixelColor(50, 50), QColor(10, 120, 200));
    EXPECT_EQ(model_->firstFreeRow(), 1);
    cover.hide();
    QCoreApplication::processEvents();
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Nothing on screen to grab: refused, not an empty picture.
        EXPECT_FALSE(model_->addPicture(QPixmap()));
        EXPECT_EQ(model_->firstFreeRow(), 1);
    }
}

TEST(PictureModelEmpty, RefusesPicturesBeforeItsPlaceholder)
{
    Corvanta::TrayTest::trayApp();
    QListView view;
    VRPicModel model(&view);
    EXPECT_FALSE(model.addPicture(solid(Qt::red)));
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.firstFreeRow(), -1);
}
