// Saves the whole screen of the X server in DISPLAY to a PNG and fails when
// the picture is blank: fewer than --min-colours distinct colours.
//
//   korvel_screen_grab <out.png> [--min-colours N]

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: %s <out.png> [--min-colours N]\n", argv[0]);
        return 2;
    }
    const int minAt = args.indexOf(QStringLiteral("--min-colours"));
    const int minColours = minAt > 0 && minAt + 1 < args.size() ? args.at(minAt + 1).toInt() : 16;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return 1;
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (image.isNull() || !image.save(args.at(1)))
        return 1;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(line[x]);
    }
    std::printf("%s: %dx%d, %lld colours\n", qPrintable(args.at(1)), image.width(), image.height(),
                static_cast<long long>(colours.size()));
    return colours.size() >= minColours ? 0 : 3;
}
