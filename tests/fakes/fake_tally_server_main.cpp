// Stand-alone fake Tally server for end-to-end runs of the program.
//
//   fake_tally_server [--address 127.X.Y.Z] [--port N] [--script FILE] [--log FILE] [--no-stdin]
//
// Prints the port it listens on as the first line of standard output, then serves until it
// is killed or, unless --no-stdin is given, its standard input closes. --log appends one
// JSON object per request (see FakeTallyServer::Request::to_json); the script format is
// that of FakeTallyServer::load_script.

#include "fake_http_server.h"
#include "fake_tally_server.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: fake_tally_server [--address 127.X.Y.Z] [--port N] [--script FILE] "
                 "[--log FILE] [--no-stdin]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string script_path;
    std::string log_path;
    bool watch_stdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--address" && has_value) {
            address = argv[++i];
        } else if (arg == "--port" && has_value) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--script" && has_value) {
            script_path = argv[++i];
        } else if (arg == "--log" && has_value) {
            log_path = argv[++i];
        } else if (arg == "--no-stdin") {
            watch_stdin = false;
        } else {
            return usage();
        }
    }
    if (port < 0 || port > 65535) {
        return usage();
    }

    scrivara::fakes::http::StopSignal stop_signal(watch_stdin);

    scrivara::fakes::FakeTallyServer server;
    try {
        if (!script_path.empty()) {
            std::ifstream in(script_path);
            if (!in) {
                std::cerr << "cannot read script " << script_path << "\n";
                return 2;
            }
            server.load_script(scrivara::Json::parse(in));
        }
        if (!log_path.empty()) {
            server.set_log_file(log_path);
        }
        server.start(address, static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        std::cerr << "fake_tally_server: " << e.what() << "\n";
        return 1;
    }
    std::cout << server.port() << std::endl;

    stop_signal.wait();
    server.stop();
    return 0;
}
