#pragma once

// The exfiltration map: the world's land in Web Mercator, the pins of the location store and the computer's
// position. Land and borders are built once into scene-graph geometry under one transform node (three copies
// side by side, so the map pans endlessly east and west); a pan or zoom changes only that node's matrix and
// the pins, which are one node of textured quads. Drag pans, the wheel and a pinch zoom about the pointer, a
// double-click zooms in, a tap on a pin selects it (another tap on it clears the selection).
//
// The shown region follows the store's `region` and is written back as the user moves the map; a region equal
// to the one shown is ignored, so the two never chase each other.

#include "Tarnwick/screens/map/MapViewport.h"
#include "Tarnwick/stores/MapLocation.h"
#include "Tarnwick/stores/MapRegion.h"

#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace tw::app {

class LocationManager;

class WorldMapItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    /// The location store (a LocationManager) the map shows and moves.
    Q_PROPERTY(QObject* store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(tw::app::MapRegion region READ region NOTIFY viewChanged)
    Q_PROPERTY(double zoom READ zoom NOTIFY viewChanged)
    Q_PROPERTY(int pinCount READ pinCount NOTIFY pinsChanged)
    Q_PROPERTY(QColor landColor READ landColor WRITE setLandColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor waterColor READ waterColor WRITE setWaterColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor pinColor READ pinColor WRITE setPinColor NOTIFY colorsChanged)
    /// The image drawn in white over each pin's disc (an SVG in the resources).
    Q_PROPERTY(QString pinImage READ pinImage WRITE setPinImage NOTIFY colorsChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectionChanged)
    /// Where the selected pin's centre is, in the item's coordinates.
    Q_PROPERTY(QPointF selectedPoint READ selectedPoint NOTIFY viewChanged)
    Q_PROPERTY(bool hasPosition READ hasPosition NOTIFY positionChanged)
    Q_PROPERTY(QPointF positionPoint READ positionPoint NOTIFY viewChanged)

public:
    /// A pin's disc and image, in logical pixels.
    static constexpr double kPinSize = 30;
    static constexpr double kPinImageSize = 20;

    explicit WorldMapItem(QQuickItem* parent = nullptr);
    ~WorldMapItem() override;

    QObject* store() const;
    void setStore(QObject* store);
    MapRegion region() const { return m_view.region(); }
    double zoom() const { return m_view.zoom(); }
    int pinCount() const { return int(m_pins.size()); }
    QColor landColor() const { return m_landColor; }
    void setLandColor(const QColor& c);
    QColor waterColor() const { return m_waterColor; }
    void setWaterColor(const QColor& c);
    QColor borderColor() const { return m_borderColor; }
    void setBorderColor(const QColor& c);
    QColor pinColor() const { return m_pinColor; }
    void setPinColor(const QColor& c);
    QString pinImage() const { return m_pinImage; }
    void setPinImage(const QString& path);
    bool hasSelection() const { return m_selected.has_value(); }
    QString selectedName() const { return m_selected ? m_selected->name : QString(); }
    QPointF selectedPoint() const;
    bool hasPosition() const { return m_position.has_value(); }
    QPointF positionPoint() const;
    const map::Viewport& viewport() const { return m_view; }

    /// The index of the topmost pin whose disc holds the point, -1 for none.
    Q_INVOKABLE int pinAt(const QPointF& point) const;
    /// What a tap at the point does: the topmost pin under it is selected, or cleared when it was selected.
    Q_INVOKABLE void tap(const QPointF& point);
    /// Where a coordinate is on the item (its copy nearest the centre); a null point for one that cannot be shown.
    Q_INVOKABLE QPointF pointOf(double latitude, double longitude) const;
    /// Moves the map as a drag of `delta` pixels would, and writes the region back.
    Q_INVOKABLE void panBy(const QPointF& delta);
    /// Zooms by a factor about a point, and writes the region back.
    Q_INVOKABLE void zoomAbout(const QPointF& point, double factor);

signals:
    void storeChanged();
    void viewChanged();
    void pinsChanged();
    void colorsChanged();
    void selectionChanged();
    void positionChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void touchEvent(QTouchEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Pin {
        MapLocation location;
        map::UnitPoint at;
    };

    void followRegion();
    void followPins();
    void followPosition();
    void setView(const map::Viewport& view, bool writeBack);
    void select(const std::optional<MapLocation>& pin);

    QPointer<LocationManager> m_store;
    map::Viewport m_view;
    /// The region last taken from the store or written to it.
    std::optional<MapRegion> m_shownRegion;
    bool m_fitted = false;
    std::vector<Pin> m_pins;
    std::optional<MapLocation> m_selected;
    std::optional<map::UnitPoint> m_position;

    QColor m_landColor{0xd9, 0xdc, 0xd3};
    QColor m_waterColor{0xb9, 0xcf, 0xdc};
    QColor m_borderColor{0xa8, 0xab, 0xa4};
    QColor m_pinColor{0xb8, 0x33, 0x6a};
    QString m_pinImage;
    bool m_pinTextureDirty = true;
    /// Land, water or borders changed colour since the last frame.
    bool m_colorsDirty = true;

    QPointF m_pressAt;
    QPointF m_lastAt;
    bool m_pressed = false;
    bool m_dragging = false;
    double m_pinchDistance = 0;
    QPointF m_pinchCentre;
};

} // namespace tw::app
