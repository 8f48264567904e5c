#pragma once

// The texts a painted row draws, read from a paint device that records text items instead
// of pixels: what a delegate shows, independent of fonts and anti-aliasing.

#include <QAbstractItemView>
#include <QApplication>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QStringList>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTextItem>

#include <memory>

namespace scrivara::test_support {

class TextRecordingEngine final : public QPaintEngine {
public:
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawRects(const QRectF*, int) override {}
    void drawLines(const QLineF*, int) override {}
    void drawEllipse(const QRectF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {
    }
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts << item.text(); }
    Type type() const override { return QPaintEngine::User; }

    QStringList texts;
};

class TextRecordingDevice final : public QPaintDevice {
public:
    QPaintEngine* paintEngine() const override { return engine_.get(); }
    [[nodiscard]] const QStringList& texts() const { return engine_->texts; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return 2000;
        case PdmHeight:
            return 200;
        case PdmWidthMM:
            return 529;
        case PdmHeightMM:
            return 53;
        case PdmNumColors:
            return 0x7fffffff;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
        }
        return 0;
    }

private:
    std::unique_ptr<TextRecordingEngine> engine_ = std::make_unique<TextRecordingEngine>();
};

// The texts the view's delegate draws for one row laid out `width` pixels wide. Runs of one
// drawText call that the text engine split (by script or font) come back as separate items.
inline QStringList painted_texts(QAbstractItemView* view, int row, int width) {
    const QModelIndex index = view->model()->index(row, 0);
    QStyleOptionViewItem option;
    option.initFrom(view->viewport());
    option.widget = view;
    option.state = QStyle::State_Enabled;
    const QSize hint = view->itemDelegate()->sizeHint(option, index);
    option.rect = QRect(0, 0, width, hint.height());
    TextRecordingDevice device;
    {
        QPainter painter(&device);
        view->itemDelegate()->paint(&painter, option, index);
    }
    return device.texts();
}

} // namespace scrivara::test_support
