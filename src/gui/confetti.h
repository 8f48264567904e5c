#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <random>
#include <vector>

namespace scrivara {

// One piece of confetti; y grows downward, velocities in px per frame.
struct Particle {
    Particle(double x, double y, std::mt19937& rng);
    double x, y, vx, vy, gravity, rotation, rot_speed;
    QColor color;
    QString shape; // "rect", "circle" or "line"
    int w, h;
    double life = 1.0, decay;
    void update();
    [[nodiscard]] bool alive() const { return life > 0.0; }
};

// Three bursts of confetti over the whole parent after a clean batch; deletes itself when done.
class ConfettiOverlay final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConfettiOverlay)

public:
    static constexpr int kParticlesPerBurst = 80;
    static constexpr int kBursts = 3;

    explicit ConfettiOverlay(QWidget* parent);
    void start();

    [[nodiscard]] const std::vector<Particle>& particles() const { return particles_; }
    [[nodiscard]] int bursts() const { return bursts_; }
    void _spawn_burst();
    void _tick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<Particle> particles_;
    QTimer timer_;
    int bursts_ = 0;
    std::mt19937 rng_{std::random_device{}()};
};

} // namespace scrivara
