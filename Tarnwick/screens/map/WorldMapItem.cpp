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

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace tw::app {

namespace {

using map::LayerKind;

// Below this scale (the world narrower than 4,096 pixels) the simplified land is drawn: the same picture at a
// fraction of the vertices.
constexpr double kSimplifiedBelowScale = 4096;

// The world's layers cut into tiles, so that a frame hands the renderer only the land near the view: at a city's
// zoom a few tiles of one copy instead of every coastline three times.
constexpr int kTilesPerSide = 4;
constexpr int kCopies = 3; // the world east and west of itself, for endless panning

struct Tile {
    float x0 = 1, y0 = 1, x1 = 0, y1 = 0; // bounds of its vertices
    std::vector<float> vertices;
    std::vector<quint32> indices;
};

std::vector<Tile> tilesOf(const map::Layer& layer, bool lines) {
    const std::size_t step = lines ? 2 : 3;
    const std::size_t count = layer.indices.size() / step;
    // Each primitive goes to the tile of its centre; then tile by tile, with one table of where each vertex went
    // in the tile at hand (stamped with the tile, so it needs no clearing).
    std::vector<std::vector<std::size_t>> members(kTilesPerSide * kTilesPerSide);
    for (std::size_t p = 0; p < count; ++p) {
        float cx = 0, cy = 0;
        for (std::size_t k = 0; k < step; ++k) {
            cx += layer.vertices[2 * layer.indices[p * step + k]];
            cy += layer.vertices[2 * layer.indices[p * step + k] + 1];
        }
        const int tx = std::clamp(int(cx / float(step) * kTilesPerSide), 0, kTilesPerSide - 1);
        const int ty = std::clamp(int(cy / float(step) * kTilesPerSide), 0, kTilesPerSide - 1);
        members[std::size_t(ty * kTilesPerSide + tx)].push_back(p);
    }
    std::vector<std::uint32_t> local(layer.vertexCount());
    std::vector<int> stamp(layer.vertexCount(), -1);
    std::vector<Tile> tiles;
    for (std::size_t t = 0; t < members.size(); ++t) {
        if (members[t].empty()) continue;
        Tile tile;
        tile.indices.reserve(members[t].size() * step);
        for (std::size_t p : members[t]) {
            for (std::size_t k = 0; k < step; ++k) {
                const quint32 v = layer.indices[p * step + k];
                if (stamp[v] != int(t)) {
                    stamp[v] = int(t);
                    local[v] = std::uint32_t(tile.vertices.size() / 2);
                    const float x = layer.vertices[2 * v], y = layer.vertices[2 * v + 1];
                    tile.vertices.insert(tile.vertices.end(), {x, y});
                    tile.x0 = std::min(tile.x0, x), tile.y0 = std::min(tile.y0, y);
                    tile.x1 = std::max(tile.x1, x), tile.y1 = std::max(tile.y1, y);
                }
                tile.indices.push_back(local[v]);
            }
        }
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

// The world data compiled into the program; empty, with a message in the log, if it does not read.
map::WorldData loadWorld() {
    QFile file(QStringLiteral(":/tarnwick/map/world.bin"));
    if (!file.open(QIODevice::ReadOnly)) {
        appLogger().error("The map's land data is missing from the program");
        return {};
    }
    const QByteArray bytes = file.readAll();
    auto parsed = map::WorldData::parse(
        std::span(reinterpret_cast<const std::byte*>(bytes.constData()), std::size_t(bytes.size())));
    if (!parsed) {
        appLogger().error("The map's land data does not read: %s", parsed.error());
        return {};
    }
    return std::move(*parsed);
}

// Land and borders keep the pan's matrix on the graphics side: the renderer must not merge their nodes into
// batches it would transform vertex by vertex on every frame.
class WorldMaterial : public QSGFlatColorMaterial {
public:
    WorldMaterial() { setFlag(RequiresFullMatrix); }
};

void recolor(QSGGeometryNode* node, const QColor& color) {
    auto* material = static_cast<WorldMaterial*>(node->material());
    if (material->color() == color) return;
    material->setColor(color);
    node->markDirty(QSGNode::DirtyMaterial);
}

QSGGeometry* tileGeometry(const Tile& tile, bool lines) {
    const int n = int(tile.vertices.size() / 2);
    const int m = int(tile.indices.size());
    auto* g = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), n, m, QSGGeometry::UnsignedIntType);
    g->setDrawingMode(lines ? QSGGeometry::DrawLines : QSGGeometry::DrawTriangles);
    if (lines) g->setLineWidth(1);
    // A tile may hold no geometry (open sea): nothing to copy, and no storage on either side.
    if (!tile.vertices.empty())
        std::memcpy(g->vertexData(), tile.vertices.data(), tile.vertices.size() * sizeof(float));
    if (!tile.indices.empty()) std::memcpy(g->indexData(), tile.indices.data(), tile.indices.size() * sizeof(quint32));
    return g;
}

// One drawn tile of one copy of the world.
struct TileNode {
    QSGOpacityNode* shown = nullptr;
    QSGGeometryNode* geometry = nullptr;
    QRectF bounds; // in unit coordinates, the copy's offset included
    bool land = true;
    bool simplified = false;
};

class PinsNode : public QSGGeometryNode {
public:
    PinsNode() : m_geometry(QSGGeometry::defaultAttributes_TexturedPoint2D(), 0, 0, QSGGeometry::UnsignedIntType) {
        m_geometry.setDrawingMode(QSGGeometry::DrawTriangles);
        setGeometry(&m_geometry);
        m_material.setFiltering(QSGTexture::Linear);
        setMaterial(&m_material);
    }
    ~PinsNode() override { delete m_texture; }

    /// The pin's picture, drawn for a screen of `devicePixelRatio`.
    void setTexture(QSGTexture* texture, qreal devicePixelRatio) {
        delete m_texture;
        m_texture = texture;
        m_textureRatio = devicePixelRatio;
        m_material.setTexture(texture);
        markDirty(QSGNode::DirtyMaterial);
    }
    /// The device pixel ratio the texture was drawn for; none before the first.
    qreal textureRatio() const { return m_textureRatio; }
    QSGGeometry& geometryData() { return m_geometry; }

private:
    QSGGeometry m_geometry;
    QSGTextureMaterial m_material;
    QSGTexture* m_texture = nullptr;
    qreal m_textureRatio = 0;
};

struct MapNode : QSGNode {
    QSGSimpleRectNode* water = nullptr;
    QSGTransformNode* transform = nullptr;
    std::vector<TileNode> tiles;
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

QObject* WorldMapItem::store() const {
    return m_store.data();
}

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
        for (const Pin& pin : m_pins)
            found = found || pin.location == *m_selected;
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
    m_colorsDirty = true;
    emit colorsChanged();
    update();
}

void WorldMapItem::setWaterColor(const QColor& c) {
    if (c == m_waterColor) return;
    m_waterColor = c;
    m_colorsDirty = true;
    emit colorsChanged();
    update();
}

void WorldMapItem::setBorderColor(const QColor& c) {
    if (c == m_borderColor) return;
    m_borderColor = c;
    m_colorsDirty = true;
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
    if (m_selected && *m_selected == pin)
        select(std::nullopt);
    else
        select(pin);
}

void WorldMapItem::select(const std::optional<MapLocation>& pin) {
    if (pin == m_selected) return;
    m_selected = pin;
    // The selection is shown by the label over the map (MapView.qml); the item draws nothing of it.
    emit selectionChanged();
    emit viewChanged();
}

void WorldMapItem::panBy(const QPointF& delta) {
    setView(m_view.panned(delta.x(), delta.y()), true);
}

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

void WorldMapItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // The pins' picture and their places on whole device pixels depend on the screen's density.
    if (change == ItemDevicePixelRatioHasChanged) update();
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
        node->water = new QSGSimpleRectNode(boundingRect(), m_waterColor);
        node->transform = new QSGTransformNode;
        struct LayerTiles {
            LayerKind kind;
            bool lines;
        };
        // Land under borders; each layer's tiles made once for the program, from world data read only for that.
        static const std::array<std::vector<Tile>, map::kLayerKinds> tiles = [] {
            const map::WorldData data = loadWorld();
            std::array<std::vector<Tile>, map::kLayerKinds> t;
            for (LayerKind kind : {LayerKind::Land, LayerKind::LandSimplified})
                t[std::size_t(kind)] = tilesOf(data.layer(kind), false);
            for (LayerKind kind : {LayerKind::Borders, LayerKind::BordersSimplified})
                t[std::size_t(kind)] = tilesOf(data.layer(kind), true);
            return t;
        }();
        for (int copy = 0; copy < kCopies; ++copy) {
            auto* offset = new QSGTransformNode;
            QMatrix4x4 shift;
            shift.translate(float(copy - 1), 0);
            offset->setMatrix(shift);
            node->transform->appendChildNode(offset);
            for (LayerTiles layer :
                 {LayerTiles{LayerKind::Land, false}, LayerTiles{LayerKind::LandSimplified, false},
                  LayerTiles{LayerKind::Borders, true}, LayerTiles{LayerKind::BordersSimplified, true}}) {
                for (const Tile& tile : tiles[std::size_t(layer.kind)]) {
                    TileNode t;
                    t.shown = new QSGOpacityNode;
                    t.shown->setOpacity(0);
                    t.geometry = new QSGGeometryNode;
                    t.geometry->setGeometry(tileGeometry(tile, layer.lines));
                    t.geometry->setFlag(QSGNode::OwnsGeometry);
                    t.geometry->setMaterial(new WorldMaterial);
                    t.geometry->setFlag(QSGNode::OwnsMaterial);
                    t.shown->appendChildNode(t.geometry);
                    offset->appendChildNode(t.shown);
                    t.bounds = QRectF(QPointF(tile.x0 + copy - 1, tile.y0), QPointF(tile.x1 + copy - 1, tile.y1));
                    t.land = !layer.lines;
                    t.simplified =
                        layer.kind == LayerKind::LandSimplified || layer.kind == LayerKind::BordersSimplified;
                    node->tiles.push_back(t);
                }
            }
        }
        node->appendChildNode(node->water);
        node->appendChildNode(node->transform);
        node->pins = new PinsNode;
        node->appendChildNode(node->pins);
        m_pinTextureDirty = true;
        m_colorsDirty = true;
    }

    // Each set of a rect or colour marks the node dirty for the renderer: only what changed is set.
    if (node->water->rect() != boundingRect()) node->water->setRect(boundingRect());
    const bool recolorTiles = std::exchange(m_colorsDirty, false);
    if (recolorTiles) node->water->setColor(m_waterColor);

    // The one matrix a pan or zoom changes.
    QMatrix4x4 matrix;
    matrix.translate(float(m_view.width / 2 - m_view.centreX * m_view.scale),
                     float(m_view.height / 2 - m_view.centreY * m_view.scale));
    matrix.scale(float(m_view.scale));
    node->transform->setMatrix(matrix);
    // The tiles of the detail for this zoom that reach into the view, in whichever copy of the world.
    const bool simplified = m_view.scale < kSimplifiedBelowScale;
    const map::UnitPoint topLeft = m_view.toUnit(0, 0), bottomRight = m_view.toUnit(m_view.width, m_view.height);
    const QRectF view(QPointF(topLeft.x, topLeft.y), QPointF(bottomRight.x, bottomRight.y));
    for (TileNode& t : node->tiles) {
        if (recolorTiles) recolor(t.geometry, t.land ? m_landColor : m_borderColor);
        const bool meets = t.bounds.left() <= view.right() && t.bounds.right() >= view.left() &&
                           t.bounds.top() <= view.bottom() && t.bounds.bottom() >= view.top();
        const bool shown = t.simplified == simplified && meets;
        if ((t.shown->opacity() > 0) != shown) t.shown->setOpacity(shown ? 1 : 0);
    }

    // Drawn again for a new colour or image, and when the window has moved to a screen of another density.
    const qreal dpr = window()->effectiveDevicePixelRatio();
    if (m_pinTextureDirty || node->pins->textureRatio() != dpr) {
        node->pins->setTexture(window()->createTextureFromImage(drawPin(m_pinColor, m_pinImage, dpr),
                                                                QQuickWindow::TextureHasAlphaChannel),
                               dpr);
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
