/*
 * Turns an image id into pixels in one pass: split off the query, look the name up in the
 * catalogue, work out the target size, draw the SVG and, in symbol mode, recolour it. A failed
 * lookup or an unreadable drawing ends early with transparent pixels.
 */
#include "Tarnwick/screens/theme/AssetImageProvider.h"

#include "Tarnwick/screens/theme/ResourceBundleClass.h"

#include <QPainter>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace tw::app {

AssetImageProvider::AssetImageProvider(Mode mode) : QQuickImageProvider(QQuickImageProvider::Image), m_mode(mode) {}

QImage AssetImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    QImage image = render(id, m_mode, requestedSize);
    if (size) *size = image.size();
    return image;
}

QImage AssetImageProvider::render(const QString& id, Mode mode, const QSize& requestedSize) {
    const qsizetype mark = id.indexOf(QLatin1Char('?'));
    const QString name = mark < 0 ? id : id.left(mark);
    QColor tint(Qt::black);
    if (mark >= 0) {
        const QUrlQuery query(id.mid(mark + 1));
        // Full decoding turns "%23ff112233" back into "#ff112233". A missing or malformed colour
        // leaves the tint black.
        const QColor asked(query.queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded));
        if (asked.isValid()) tint = asked;
    }

    // Qt Quick reports a null image as a load error, so a failure gives a transparent one, 1x1
    // unless both sides were asked for.
    auto blank = [&requestedSize] {
        QImage empty(requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(1, 1),
                     QImage::Format_ARGB32_Premultiplied);
        empty.fill(Qt::transparent);
        return empty;
    };

    const auto asset = ResourceBundleClass::shared().image(name);
    if (!asset) return blank();
    QSvgRenderer renderer(asset->path);
    if (!renderer.isValid()) return blank();

    const QSize natural = renderer.defaultSize();
    QSize target = natural;
    if (requestedSize.width() > 0 && requestedSize.height() > 0) {
        target = natural.scaled(requestedSize, Qt::KeepAspectRatio);
    } else if (requestedSize.width() > 0) {
        // The missing side follows the drawing's aspect: 24x12 asked at width 100 gives height 12
        // * 100 / 24 = 50. The inner qMax prevents a division by zero.
        target = QSize(requestedSize.width(), qMax(1, natural.height() * requestedSize.width() / qMax(1, natural.width())));
    } else if (requestedSize.height() > 0) {
        target = QSize(qMax(1, natural.width() * requestedSize.height() / qMax(1, natural.height())), requestedSize.height());
    }
    target = target.expandedTo(QSize(1, 1)).boundedTo(QSize(4096, 4096));

    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    if (mode == Mode::symbol) {
        // SourceIn keeps the alpha already drawn and replaces its colour, so the fill must come
        // after render(). A half-transparent tint halves that alpha.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    painter.end();
    return image;
}

} // namespace tw::app
