#pragma once

// Shared by the Tally screen suites: a temporary HOME holding the real cache and document
// database, a guard that keeps every network scan on loopback, and toast reading.

#include "api/tally/client.h"
#include "api/tally/discovery.h"
#include "gui/toast.h"

#include <QLabel>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace scrivara::test_support {

inline void guard_loopback_probe(const std::string& host, int port) {
    if (host.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "probe outside 127.0.0.0/8: %s:%d\n", host.c_str(), port);
        std::abort();
    }
}

// A HOME of its own for the whole suite: the shared Tally cache lives in it.
inline std::unique_ptr<QTemporaryDir> temporary_home() {
    auto dir = std::make_unique<QTemporaryDir>();
    qputenv("HOME", dir->path().toUtf8());
    tally::set_probe_observer(guard_loopback_probe);
    return dir;
}

// A random loopback /24 outside 127.0.0.x.
inline std::string random_loopback_network() {
    auto* random = QRandomGenerator::global();
    return "127." + std::to_string(random->bounded(16, 250)) + "." +
           std::to_string(random->bounded(1, 255)) + ".";
}

struct ToastText {
    QString title;
    QString subtitle;
};

inline QList<ToastText> toast_texts() {
    QList<ToastText> out;
    for (Toast* toast : active_toasts()) {
        const auto* title = toast->findChild<QLabel*>(QStringLiteral("toastTitle"));
        const auto* sub = toast->findChild<QLabel*>(QStringLiteral("toastSubtitle"));
        out.append({title ? title->text() : QString(), sub ? sub->text() : QString()});
    }
    return out;
}

inline bool has_toast(const QString& title, const QString& subtitle_part = {}) {
    for (const ToastText& t : toast_texts()) {
        if (t.title == title && t.subtitle.contains(subtitle_part))
            return true;
    }
    return false;
}

inline void close_toasts() {
    for (Toast* toast : active_toasts())
        delete toast;
}

} // namespace scrivara::test_support
