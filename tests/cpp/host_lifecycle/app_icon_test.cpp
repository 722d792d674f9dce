/*
 * Checks that installAppIcon sets the application-wide icon, which windows without their own then
 * show, and that a missing resource leaves it empty without stopping the program. One QApplication
 * serves all tests of the suite.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include "appicon.h"

namespace {

const QColor kBrand(0x38, 0xbd, 0xf8);

class AppIcon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The platform is chosen when QApplication is built, so this comes first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps hold of argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "app_icon_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // The icon belongs to the application and would otherwise carry over to the next test.
  void TearDown() override { QApplication::setWindowIcon(QIcon()); }
  static QApplication* app_;
};
QApplication* AppIcon::app_ = nullptr;

TEST_F(AppIcon, WindowsWithoutAnIconOfTheirOwnShowTheExecutables) {
  installAppIcon();
  QWidget window;
  const QIcon icon = window.windowIcon();
  const QList<QSize> sizes = icon.availableSizes();
  for (int side : {16, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;

  // A football in the brand colour: the ball's face, with a dark patch at
  // its centre.
  const QImage image = icon.pixmap(QSize(256, 256)).toImage();
  ASSERT_EQ(image.size(), QSize(256, 256));
  EXPECT_EQ(image.pixelColor(160, 84).rgb(), kBrand.rgb());
  EXPECT_LT(image.pixelColor(128, 128).lightness(), 60);
}

TEST_F(AppIcon, StartUpGoesOnWithoutOne) {
  EXPECT_TRUE(loadAppIcon(QStringLiteral(":/nowhere")).isNull());
  installAppIcon(QStringLiteral(":/nowhere"));
  EXPECT_TRUE(QApplication::windowIcon().isNull());
  EXPECT_TRUE(QWidget().windowIcon().availableSizes().isEmpty());
}

}  // namespace
