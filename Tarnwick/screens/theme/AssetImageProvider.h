#pragma once

// Draws the catalogue's SVG images for QML at the size the screen asks for (crisp at any scale):
//   image://asset/<name>                    the drawing as it is
//   image://symbol/<name>?color=#aarrggbb   the drawing's shape in one colour (template images, symbols)
// A name the catalogue lacks gives a transparent image of the asked size (and one log line).

#include <QQuickImageProvider>

namespace tw::app {

class AssetImageProvider : public QQuickImageProvider {
public:
    enum class Mode { asset, symbol };
    explicit AssetImageProvider(Mode mode);

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    /// The drawing of the id ("<name>" or "<name>?color=..."), rendered at `requestedSize` (a missing width
    /// or height keeps the drawing's aspect; none at all gives its own size).
    static QImage render(const QString& id, Mode mode, const QSize& requestedSize);

private:
    Mode m_mode;
};

} // namespace tw::app
