#include "Tarnwick/screens/map/WorldMapItem.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/screens/map/WorldData.h"
#include "Tarnwick/stores/LocationManager.h"

#include <QFile>
#include <QGuiApplication>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QQuickWindow>
#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QSGOpacityNode>
#include <QSGRendererInterface>
#include <QSGSimpleRectNode>
#include <QSGTextureMaterial>
#include <QSGTransformNode>
#include <QStyleHints>
#include <QSvgRenderer>

#include <cmath>

namespace tw::app {

namespace {

using map::LayerKind;

// Below this scale (the world narrower than 4,096 pixels) the simplified land is drawn: the same picture at a
// fraction of the vertices.
constexpr double kSimplifiedBelowScale = 4096;

QSGGeometry* worldGeometry(const map::Layer& layer, bool lines) {
    const int n = int(layer.vertexCount());
    const int m = int(layer.indices.size());
    auto* g = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), 3 * n, 3 * m, QSGGeometry::UnsignedIntType);
    g->setDrawingMode(lines ? QSGGeometry::DrawLines : QSGGeometry::DrawTriangles);
    if (lines) g->setLineWidth(1);
    QSGGeometry::Point2D* v = g->vertexDataAsPoint2D();
    quint32* idx = g->indexDataAsUInt();
    // Three copies side by side: whatever the centre, the view never reaches past them.
    for (int copy = 0; copy < 3; ++copy) {
        const float offset = float(copy - 1);
        for (int i = 0; i < n; ++i) v[copy * n + i].set(layer.vertices[2 * i] + offset, layer.vertices[2 * i + 1]);
        for (int i = 0; i < m; ++i) idx[copy * m + i] = layer.indices[i] + quint32(copy * n);
    }
    return g;
}

QSGGeometryNode* worldNode(const map::Layer& layer, bool lines, const QColor& color) {
    auto* node = new QSGGeometryNode;
    node->setGeometry(worldGeometry(layer, lines));
    node->setFlag(QSGNode::OwnsGeometry);
    auto* material = new QSGFlatColorMaterial;
    material->setColor(color);
    node->setMaterial(material);
    node->setFlag(QSGNode::OwnsMaterial);
    return node;
}

void recolor(QSGGeometryNode* node, const QColor& color) {
    auto* material = static_cast<QSGFlatColorMaterial*>(node->material());
    if (material->color() == color) return;
    material->setColor(color);
    node->markDirty(QSGNode::DirtyMaterial);
}

class PinsNode : public QSGGeometryNode {
public:
    PinsNode() : m_geometry(QSGGeometry::defaultAttributes_TexturedPoint2D(), 0, 0, QSGGeometry::UnsignedIntType) {
        m_geometry.setDrawingMode(QSGGeometry::DrawTriangles);
        setGeometry(&m_geometry);
        m_material.setFiltering(QSGTexture::Linear);
        setMaterial(&m_material);
    }
    ~PinsNode() override { delete m_texture; }

    void setTexture(QSGTexture* texture) {
        delete m_texture;
        m_texture = texture;
        m_material.setTexture(texture);
        markDirty(QSGNode::DirtyMaterial);
    }
    QSGGeometry& geometryData() { return m_geometry; }

private:
    QSGGeometry m_geometry;
    QSGTextureMaterial m_material;
    QSGTexture* m_texture = nullptr;
};

struct MapNode : QSGNode {
    QSGSimpleRectNode* water = nullptr;
    QSGTransformNode* transform = nullptr;
    QSGOpacityNode* full = nullptr;
    QSGOpacityNode* simplified = nullptr;
    QSGGeometryNode* land = nullptr;
    QSGGeometryNode* borders = nullptr;
    QSGGeometryNode* landSimplified = nullptr;
    QSGGeometryNode* bordersSimplified = nullptr;
    PinsNode* pins = nullptr;
};

// The disc in the pin colour with the image in white over it, at the screen's pixel density.
QImage drawPin(const QColor& color, const QString& svg, qreal dpr) {
    const int side = int(std::ceil(WorldMapItem::kPinSize * dpr));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, side, side));
    if (!svg.isEmpty()) {
        const int inner = int(std::round(WorldMapItem::kPinImageSize * dpr));
        QImage logo(inner, inner, QImage::Format_ARGB32_Premultiplied);
        logo.fill(Qt::transparent);
        {
            QPainter lp(&logo);
            QSvgRenderer renderer(svg);
            renderer.render(&lp, QRectF(0, 0, inner, inner));
            lp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            lp.fillRect(logo.rect(), Qt::white);
        }
        p.drawImage(QPointF((side - inner) / 2.0, (side - inner) / 2.0), logo);
    }
    return image;
}

} // namespace

WorldMapItem::WorldMapItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    setClip(true);
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptTouchEvents(true);
}

WorldMapItem::~WorldMapItem() = default;

const map::WorldData& WorldMapItem::world() {
    static const map::WorldData data = [] {
        QFile file(QStringLiteral(":/tarnwick/map/world.bin"));
        if (!file.open(QIODevice::ReadOnly)) {
            appLogger().error("The map's land data is missing from the program");
            return map::WorldData{};
        }
        const QByteArray bytes = file.readAll();
        auto parsed = map::WorldData::parse(
            std::span(reinterpret_cast<const std::byte*>(bytes.constData()), std::size_t(bytes.size())));
        if (!parsed) {
            appLogger().error("The map's land data does not read: %s", parsed.error());
            return map::WorldData{};
        }
        return std::move(*parsed);
    }();
    return data;
}

QObject* WorldMapItem::store() const { return m_store.data(); }

void WorldMapItem::setStore(QObject* store) {
    auto* manager = qobject_cast<LocationManager*>(store);
    if (manager == m_store) return;
    if (m_store) disconnect(m_store, nullptr, this, nullptr);
    m_store = manager;
    m_shownRegion.reset();
    m_fitted = false;
    if (m_store) {
        connect(m_store, &LocationManager::regionChanged, this, &WorldMapItem::followRegion);
        connect(m_store, &LocationManager::mapLocationPinsChanged, this, &WorldMapItem::followPins);
        connect(m_store, &LocationManager::positionChanged, this, &WorldMapItem::followPosition);
    }
    emit storeChanged();
    followRegion();
    followPins();
    followPosition();
}

void WorldMapItem::followRegion() {
    if (!m_store) return;
    const MapRegion region = m_store->region();
    // What the map wrote back itself, or already shows.
    if (m_fitted && m_shownRegion == region) return;
    m_shownRegion = region;
    if (width() <= 0 || height() <= 0) {
        m_fitted = false; // fitted once the item has a size
        return;
    }
    m_fitted = true;
    setView(map::Viewport::fit(region, width(), height()), false);
}

void WorldMapItem::followPins() {
    std::vector<Pin> pins;
    if (m_store) {
        const auto& locations = m_store->mapLocationPins();
        pins.reserve(std::size_t(locations.size()));
        for (const MapLocation& location : locations) {
            // A coordinate off the globe has no place on the map.
            if (!map::isShowable(location.latitude, location.longitude)) continue;
            pins.push_back({location, *map::project(location.latitude, location.longitude)});
        }
    }
    m_pins = std::move(pins);
    emit pinsChanged();
    // A reload makes new pins: a selection that is none of them goes with its label.
    if (m_selected) {
        bool found = false;
        for (const Pin& pin : m_pins) found = found || pin.location == *m_selected;
        if (!found) select(std::nullopt);
    }
    update();
}

void WorldMapItem::followPosition() {
    std::optional<map::UnitPoint> position;
    if (m_store) {
        const QGeoCoordinate where = m_store->position();
        if (where.isValid() && map::isShowable(where.latitude(), where.longitude()))
            position = map::project(where.latitude(), where.longitude());
    }
    const bool had = m_position.has_value();
    m_position = position;
    if (had != m_position.has_value()) emit positionChanged();
    emit viewChanged();
}

void WorldMapItem::setView(const map::Viewport& view, bool writeBack) {
    if (view == m_view) return;
    m_view = view;
    if (writeBack && m_store) {
        const MapRegion region = m_view.region();
        m_shownRegion = region;
        m_store->setRegion(region);
    }
    emit viewChanged();
    update();
}

void WorldMapItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() == oldGeometry.size()) return;
    if (!m_fitted && m_store && newGeometry.width() > 0 && newGeometry.height() > 0) {
        m_shownRegion.reset();
        followRegion();
        return;
    }
    map::Viewport view = m_view;
    view.width = newGeometry.width();
    view.height = newGeometry.height();
    setView(view.clamped(), false);
}

void WorldMapItem::setLandColor(const QColor& c) {
    if (c == m_landColor) return;
    m_landColor = c;
    emit colorsChanged();
    update();
}

void WorldMapItem::setWaterColor(const QColor& c) {
    if (c == m_waterColor) return;
    m_waterColor = c;
    emit colorsChanged();
    update();
}

void WorldMapItem::setBorderColor(const QColor& c) {
    if (c == m_borderColor) return;
    m_borderColor = c;
    emit colorsChanged();
    update();
}

void WorldMapItem::setPinColor(const QColor& c) {
    if (c == m_pinColor) return;
    m_pinColor = c;
    m_pinTextureDirty = true;
    emit colorsChanged();
    update();
}

void WorldMapItem::setPinImage(const QString& path) {
    if (path == m_pinImage) return;
    m_pinImage = path;
    m_pinTextureDirty = true;
    emit colorsChanged();
    update();
}

QPointF WorldMapItem::pointOf(double latitude, double longitude) const {
    if (!map::isShowable(latitude, longitude)) return {};
    double x = 0, y = 0;
    m_view.toScreen(*map::project(latitude, longitude), x, y);
    return {x, y};
}

QPointF WorldMapItem::selectedPoint() const {
    return m_selected ? pointOf(m_selected->latitude, m_selected->longitude) : QPointF();
}

QPointF WorldMapItem::positionPoint() const {
    if (!m_position) return {};
    double x = 0, y = 0;
    m_view.toScreen(*m_position, x, y);
    return {x, y};
}

int WorldMapItem::pinAt(const QPointF& point) const {
    const double radius = kPinSize / 2;
    // Drawn in order, so the last one under the pointer is on top.
    for (int i = int(m_pins.size()) - 1; i >= 0; --i) {
        double x = 0, y = 0;
        m_view.toScreen(m_pins[std::size_t(i)].at, x, y);
        for (double copy : {0.0, -m_view.scale, m_view.scale}) {
            if (std::hypot(point.x() - (x + copy), point.y() - y) <= radius) return i;
        }
    }
    return -1;
}

void WorldMapItem::tap(const QPointF& point) {
    const int index = pinAt(point);
    if (index < 0) return;
    const MapLocation& pin = m_pins[std::size_t(index)].location;
    if (m_selected && *m_selected == pin) select(std::nullopt);
    else select(pin);
}

void WorldMapItem::select(const std::optional<MapLocation>& pin) {
    if (pin == m_selected) return;
    m_selected = pin;
    emit selectionChanged();
    emit viewChanged();
    update();
}

void WorldMapItem::panBy(const QPointF& delta) { setView(m_view.panned(delta.x(), delta.y()), true); }

void WorldMapItem::zoomAbout(const QPointF& point, double factor) {
    if (!std::isfinite(factor) || factor <= 0) return;
    setView(m_view.zoomedAbout(point.x(), point.y(), factor), true);
}

void WorldMapItem::mousePressEvent(QMouseEvent* event) {
    m_pressAt = m_lastAt = event->position();
    m_pressed = true;
    m_dragging = false;
    event->accept();
}

void WorldMapItem::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed) return;
    const QPointF at = event->position();
    if (!m_dragging && (at - m_pressAt).manhattanLength() >= QGuiApplication::styleHints()->startDragDistance()) {
        m_dragging = true;
        setKeepMouseGrab(true);
    }
    if (m_dragging) panBy(at - m_lastAt);
    m_lastAt = at;
    event->accept();
}

void WorldMapItem::mouseReleaseEvent(QMouseEvent* event) {
    if (m_pressed && !m_dragging) tap(event->position());
    m_pressed = false;
    m_dragging = false;
    setKeepMouseGrab(false);
    event->accept();
}

void WorldMapItem::mouseDoubleClickEvent(QMouseEvent* event) {
    zoomAbout(event->position(), 2);
    // The release that ends a double-click is no tap: the first click was.
    m_pressed = true;
    m_dragging = true;
    event->accept();
}

void WorldMapItem::wheelEvent(QWheelEvent* event) {
    const QPoint angle = event->angleDelta();
    const double steps = angle.y() != 0 ? angle.y() / 120.0 : event->pixelDelta().y() / 120.0;
    if (steps != 0) zoomAbout(event->position(), std::exp2(steps / 2)); // a notch is a half zoom level
    event->accept();
}

void WorldMapItem::touchEvent(QTouchEvent* event) {
    const auto& points = event->points();
    if (points.size() < 2) {
        m_pinchDistance = 0;
        event->ignore(); // one finger drags and taps as the mouse does
        return;
    }
    const QPointF a = points[0].position(), b = points[1].position();
    const QPointF centre = (a + b) / 2;
    const double distance = std::hypot(a.x() - b.x(), a.y() - b.y());
    if (m_pinchDistance > 0 && distance > 0) {
        panBy(centre - m_pinchCentre);
        zoomAbout(centre, distance / m_pinchDistance);
    }
    m_pinchDistance = event->type() == QEvent::TouchEnd ? 0 : distance;
    m_pinchCentre = centre;
    event->accept();
}

bool WorldMapItem::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            zoomAbout(gesture->position(), 1 + gesture->value());
            return true;
        }
    }
    return QQuickItem::event(event);
}

QSGNode* WorldMapItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    // The software renderer draws no geometry nodes: the map shows nothing there (tests of the map's logic run
    // on it; pictures are taken with a real one).
    if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        delete old;
        return nullptr;
    }
    auto* node = static_cast<MapNode*>(old);
    if (!node) {
        node = new MapNode;
        const map::WorldData& data = world();
        node->water = new QSGSimpleRectNode(boundingRect(), m_waterColor);
        node->transform = new QSGTransformNode;
        node->full = new QSGOpacityNode;
        node->simplified = new QSGOpacityNode;
        node->land = worldNode(data.layer(LayerKind::Land), false, m_landColor);
        node->borders = worldNode(data.layer(LayerKind::Borders), true, m_borderColor);
        node->landSimplified = worldNode(data.layer(LayerKind::LandSimplified), false, m_landColor);
        node->bordersSimplified = worldNode(data.layer(LayerKind::BordersSimplified), true, m_borderColor);
        node->full->appendChildNode(node->land);
        node->full->appendChildNode(node->borders);
        node->simplified->appendChildNode(node->landSimplified);
        node->simplified->appendChildNode(node->bordersSimplified);
        node->transform->appendChildNode(node->full);
        node->transform->appendChildNode(node->simplified);
        node->pins = new PinsNode;
        node->appendChildNode(node->water);
        node->appendChildNode(node->transform);
        node->appendChildNode(node->pins);
        m_pinTextureDirty = true;
    }

    node->water->setRect(boundingRect());
    node->water->setColor(m_waterColor);
    recolor(node->land, m_landColor);
    recolor(node->landSimplified, m_landColor);
    recolor(node->borders, m_borderColor);
    recolor(node->bordersSimplified, m_borderColor);

    // The one matrix a pan or zoom changes.
    QMatrix4x4 matrix;
    matrix.translate(float(m_view.width / 2 - m_view.centreX * m_view.scale),
                     float(m_view.height / 2 - m_view.centreY * m_view.scale));
    matrix.scale(float(m_view.scale));
    node->transform->setMatrix(matrix);
    const bool simplified = m_view.scale < kSimplifiedBelowScale;
    node->full->setOpacity(simplified ? 0 : 1);
    node->simplified->setOpacity(simplified ? 1 : 0);

    const qreal dpr = window()->effectiveDevicePixelRatio();
    if (m_pinTextureDirty) {
        node->pins->setTexture(
            window()->createTextureFromImage(drawPin(m_pinColor, m_pinImage, dpr), QQuickWindow::TextureHasAlphaChannel));
        m_pinTextureDirty = false;
    }

    // The pins' quads where they are now, only those on the item, in the store's order (later ones on top).
    QSGGeometry& g = node->pins->geometryData();
    const double half = kPinSize / 2;
    std::vector<QPointF> centres;
    centres.reserve(m_pins.size());
    for (const Pin& pin : m_pins) {
        double x = 0, y = 0;
        m_view.toScreen(pin.at, x, y);
        if (y < -half || y > m_view.height + half) continue;
        for (double copy : {-m_view.scale, 0.0, m_view.scale}) {
            const double cx = x + copy;
            if (cx < -half || cx > m_view.width + half) continue;
            // On whole device pixels, so the image stays sharp.
            centres.emplace_back(std::round(cx * dpr) / dpr, std::round(y * dpr) / dpr);
        }
    }
    g.allocate(int(centres.size() * 4), int(centres.size() * 6));
    QSGGeometry::TexturedPoint2D* v = g.vertexDataAsTexturedPoint2D();
    quint32* idx = g.indexDataAsUInt();
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const float x0 = float(centres[i].x() - half), y0 = float(centres[i].y() - half);
        const float x1 = float(x0 + kPinSize), y1 = float(y0 + kPinSize);
        v[4 * i + 0].set(x0, y0, 0, 0);
        v[4 * i + 1].set(x1, y0, 1, 0);
        v[4 * i + 2].set(x0, y1, 0, 1);
        v[4 * i + 3].set(x1, y1, 1, 1);
        const auto b = quint32(4 * i);
        quint32* q = idx + 6 * i;
        q[0] = b, q[1] = b + 1, q[2] = b + 2, q[3] = b + 1, q[4] = b + 3, q[5] = b + 2;
    }
    node->pins->markDirty(QSGNode::DirtyGeometry);
    return node;
}

} // namespace tw::app
