// icon-render: draws an SVG image as square PNGs of the given sizes, for the icon theme of the installed app.
//
//   icon-render <image.svg> <icon name> <output directory> <size>...
//
// Writes <output directory>/<size>x<size>/apps/<icon name>.png for each size.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: icon-render <image.svg> <icon name> <output directory> <size>...\n";

// A command line it cannot follow: the mistake first, then how it is used.
int refuse(const std::string& message) {
    std::fprintf(stderr, "icon-render: %s\n%s", message.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-') return refuse("unknown option " + arg);
        if (i < 4) continue;
        bool ok = false;
        const int size = QString::fromStdString(arg).toInt(&ok);
        if (!ok || size <= 0 || size > 4096) return refuse(arg + " is not a size (1 to 4096)");
        sizes.push_back(size);
    }
    if (argc < 5) return refuse("wants an image, an icon name, an output directory and sizes");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString source = QString::fromLocal8Bit(argv[1]);
    QSvgRenderer renderer(source);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "icon-render: %s is not a readable SVG image\n", argv[1]);
        return 1;
    }
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (const int size : sizes) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        painter.end();
        const QString directory = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[3])).arg(size);
        const QString file = directory + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!QDir().mkpath(directory) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "icon-render: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
