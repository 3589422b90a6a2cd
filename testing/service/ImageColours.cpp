// Counts the distinct colours of a picture and fails when there are fewer
// than asked for: a grab of a blank or unpainted window has only a few.
//
//   korvel_image_colours IN.png MIN

#include <QImage>
#include <QSet>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.png MIN\n", argv[0]);
        return 2;
    }
    const QImage image = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            colours.insert(line[x]);
    }
    std::printf("%s: %dx%d, %lld colours\n", argv[1], image.width(), image.height(),
                static_cast<long long>(colours.size()));
    return colours.size() >= std::atoi(argv[2]) ? 0 : 3;
}
