// The loopback relay to one Tally server.
//
//   scrivara_tally_relay TARGET [--client-timeout-ms N]
//
// TARGET is "http://host:port" (or https). Listens on 127.0.0.1 at a port of the system's
// choice, writes that port as the first line of standard output, and serves until its
// standard input closes, which happens when the process that started it ends.

#include "api/http_client.h"
#include "api/tally/server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

int usage() {
    std::cerr << "usage: scrivara_tally_relay http://HOST:PORT [--client-timeout-ms N]\n";
    return 2;
}

// Ends the relay with its parent: the parent holds the only write end of this pipe.
void watch_parent() {
    std::thread([] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        std::_Exit(0);
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    scrivara::tally::RelayOptions options;
    options.target = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--client-timeout-ms" && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value <= 0) {
                return usage();
            }
            options.client_timeout = std::chrono::milliseconds(value);
        } else {
            return usage();
        }
    }
    if (!scrivara::tally::valid_relay_target(options.target)) {
        return usage();
    }
    std::signal(SIGPIPE, SIG_IGN);
    scrivara::http_global_init();
    watch_parent();
    try {
        scrivara::tally::RelayServer server(options);
        const std::uint16_t port = server.listen();
        std::cout << port << std::endl;
        server.serve();
    } catch (const std::exception& error) {
        std::cerr << "scrivara_tally_relay: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
