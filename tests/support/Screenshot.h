#pragma once
// Checks a rendered window and, with KASTELO_SCREENSHOT_DIR set (tools/screenshots.sh does this
// under Xvfb), keeps it there as a PNG file for the documentation.
#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdlib>
#include <gtest/gtest.h>

namespace kastelo::test
{

inline void KeepScreenshot(const QPixmap& Shot, const char* Name)
{
    ASSERT_FALSE(Shot.isNull()) << Name;
    // Not one flat colour: something was drawn.
    const QImage image = Shot.toImage();
    bool varied = false;
    for (int y = 0; y < image.height() && !varied; y += 3)
        for (int x = 0; x < image.width() && !varied; x += 3)
            varied = image.pixel(x, y) != image.pixel(0, 0);
    EXPECT_TRUE(varied) << Name;
    if (const char* dir = std::getenv("KASTELO_SCREENSHOT_DIR")) {
        EXPECT_TRUE(Shot.save(QString::fromUtf8(dir) + "/" + Name, "PNG")) << Name;
    }
}

} // namespace kastelo::test
