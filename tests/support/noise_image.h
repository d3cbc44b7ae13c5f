#pragma once
// A picture of a busy screen as far as PNG is concerned: every pixel random
// (the same for the same seed), so that its encoding stays about as large as
// its pixels. Header-only: the test binaries that use it link Qt Gui through
// the layer libraries.

#include <QImage>
#include <QRandomGenerator>

namespace Corvanta::Test {

inline QImage noiseImage(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xFF000000u | (random.generate() & 0xFFFFFFu);
    }
    return image;
}

} // namespace Corvanta::Test
