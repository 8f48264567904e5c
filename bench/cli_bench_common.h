#pragma once

// Shared set-up of the command-line benchmarks: each runs build/bin/scrivara as a child with
// a temporary HOME against the in-process fake cloud service. Cloud mode needs the API key in
// a credential store, so they run inside tests/with_keyring.sh (a private D-Bus session with
// its own gnome-keyring), never against the user's own keyring:
//
//   tests/with_keyring.sh build/bin/bench_cli_scaling

#include "api/keychain.h"
#include "fakes/cli_sandbox.h"
#include "fakes/fake_cloud_service.h"

#include <QString>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

inline const std::string kBenchKey = "scrv_sk_bench_0123456789abcdef";

// Stores the benchmark key in the wrapper's keyring; false (with a message) outside it.
inline bool store_key_in_private_keyring(const char* program) {
    if (qEnvironmentVariable("SCRIVARA_KEYRING_INNER") != QStringLiteral("1")) {
        std::fprintf(stderr,
                     "Run this benchmark inside tests/with_keyring.sh:\n"
                     "  tests/with_keyring.sh build/bin/%s\n",
                     program);
        return false;
    }
    scrivara::set_credential_store_for_tests(nullptr);
    if (!scrivara::save_api_key(kBenchKey)) {
        std::fprintf(stderr, "The keyring refused the benchmark key.\n");
        return false;
    }
    return true;
}

// A name of its own for every file: the invoice number is the file's stem.
inline scrivara::Json analysis_by_stem() {
    scrivara::Json analysis = scrivara::fakes::FakeCloudService::default_analysis_template();
    analysis["matched_fields"]["invoice_number"] = "{stem}";
    return analysis;
}

inline void write_small_inputs(const scrivara::fakes::CliSandbox& box, int count) {
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("doc%1.pdf").arg(i, 4, 10, QLatin1Char('0'));
        box.write_input(name, QByteArray("%PDF-1.4 small document ") + name.toUtf8());
    }
}

inline scrivara::fakes::CliConfig cloud_config(const scrivara::fakes::FakeCloudService& cloud,
                                               int batch_size) {
    scrivara::fakes::CliConfig config;
    config.backend_url = QString::fromStdString(cloud.base_url());
    config.processing = {QStringLiteral("batch_size = %1").arg(batch_size)};
    return config;
}

// The value at fraction p (0..1) of sorted values.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace bench
