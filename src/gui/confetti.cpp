/*
 * Animates short-lived coloured pieces over the parent widget. start() fits and shows the overlay,
 * spawns one burst and schedules two more; a 16 ms timer then moves the pieces, drops spent ones
 * and requests a repaint, which draws from the same particle list. The overlay deletes itself at
 * the end, so it must be created with new.
 */
#include "gui/confetti.h"

#include <QPainter>

#include <array>
#include <cmath>
#include <numbers>

namespace scrivara {
namespace {

const std::array<const char*, 8> kColors{"#5E6AD2", "#4CC38A", "#F5A623", "#E5484D",
                                         "#52A8FF", "#B57BFF", "#FF7BAC", "#FFD166"};
const std::array<const char*, 3> kShapes{"rect", "circle", "line"};

double uniform(std::mt19937& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}
int uniform_int(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

} // namespace

Particle::Particle(double px, double py, std::mt19937& rng) : x(px), y(py) {
    // The angle lies between -162 and -18 degrees. As y grows downward, the negative sine sends
    // each piece upward: -90 degrees at speed 8 gives vy = -8.
    const double angle = uniform(rng, -0.9 * std::numbers::pi, -0.1 * std::numbers::pi);
    const double speed = uniform(rng, 4, 12);
    vx = std::cos(angle) * speed;
    vy = std::sin(angle) * speed;
    gravity = uniform(rng, 0.18, 0.35);
    rotation = uniform(rng, 0, 360);
    rot_speed = uniform(rng, -6, 6);
    // Both index bounds are inclusive and must follow the sizes of kColors and kShapes.
    color = QColor(QLatin1String(kColors[static_cast<std::size_t>(uniform_int(rng, 0, 7))]));
    shape = QLatin1String(kShapes[static_cast<std::size_t>(uniform_int(rng, 0, 2))]);
    w = uniform_int(rng, 6, 14);
    h = uniform_int(rng, 5, 10);
    // Life starts at 1.0, so a piece lasts between 46 and 84 ticks, roughly 0.7 to 1.3 seconds.
    decay = uniform(rng, 0.012, 0.022);
}

void Particle::update() {
    x += vx;
    y += vy;
    vy += gravity;
    vx *= 0.99;
    rotation += rot_speed;
    life -= decay;
}

ConfettiOverlay::ConfettiOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    if (parent)
        setGeometry(parent->rect());
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, &ConfettiOverlay::_tick);
}

void ConfettiOverlay::start() {
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    raise();
    show();
    _spawn_burst();
    timer_.start();
    QTimer::singleShot(300, this, &ConfettiOverlay::_spawn_burst);
    QTimer::singleShot(600, this, &ConfettiOverlay::_spawn_burst);
}

void ConfettiOverlay::_spawn_burst() {
    const int w = width();
    const int h = height();
    // For w = 100 the offsets run from -34 to 33, so pieces start at x from 16 to 83, the middle
    // two thirds.
    const int spread_lo = -static_cast<int>(std::ceil(w / 3.0));
    const int spread_hi = w / 3;
    for (int i = 0; i < kParticlesPerBurst; ++i) {
        const int x = w / 2 + uniform_int(rng_, spread_lo, spread_hi);
        const int y = uniform_int(rng_, h / 6, h / 3);
        particles_.emplace_back(x, y, rng_);
    }
    ++bursts_;
}

void ConfettiOverlay::_tick() {
    for (Particle& p : particles_)
        p.update();
    const double floor = height() + 30;
    std::erase_if(particles_, [floor](const Particle& p) { return !p.alive() || p.y >= floor; });
    update();
    // An empty list alone is not the end: a later burst may still be due, and deleting now would
    // lose it.
    if (particles_.empty() && bursts_ >= kBursts) {
        timer_.stop();
        hide();
        deleteLater();
    }
}

void ConfettiOverlay::paintEvent(QPaintEvent*) {
    if (particles_.empty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Particle& p : particles_) {
        painter.save();
        // Pieces stay opaque until life falls below about 0.71, then fade; a life of 0.5 gives an
        // opacity of 0.7.
        painter.setOpacity(std::min(1.0, p.life * 1.4));
        painter.translate(p.x, p.y);
        painter.rotate(p.rotation);
        painter.setPen(Qt::NoPen);
        painter.setBrush(p.color);
        if (p.shape == QLatin1String("rect")) {
            painter.drawRoundedRect(QRectF(-p.w / 2.0, -p.h / 2.0, p.w, p.h), 2, 2);
        } else if (p.shape == QLatin1String("circle")) {
            painter.drawEllipse(QPointF(0, 0), p.w / 2.0, p.w / 2.0);
        } else {
            painter.setPen(p.color);
            painter.drawLine(QPointF(0, -p.h), QPointF(0, p.h));
        }
        painter.restore();
    }
}

void ConfettiOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (parentWidget() && size() != parentWidget()->size())
        setGeometry(parentWidget()->rect());
}

} // namespace scrivara
