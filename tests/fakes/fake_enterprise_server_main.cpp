// Fake organisation model server for end-to-end runs.
//
//   fake_enterprise_server [--port N] [--script FILE] [--log FILE] [SCRIPT.json [LOG.jsonl]]
//
// Prints the port it listens on (127.0.0.1) as the first line of stdout, then serves until
// it is killed or its stdin is closed. SCRIPT holds the replies of the routes (see
// FakeEnterpriseServer::load_script); LOG receives one JSON line per request.

#include "fake_enterprise_server.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        std::uint16_t port = 0;
        std::vector<std::string> files;
        std::string script_path;
        std::string log_path;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--port" && i + 1 < argc) {
                port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
            } else if (arg == "--script" && i + 1 < argc) {
                script_path = argv[++i];
            } else if (arg == "--log" && i + 1 < argc) {
                log_path = argv[++i];
            } else if (arg == "--help" || arg == "-h") {
                std::cout << "usage: fake_enterprise_server [--port N] [--script FILE] "
                             "[--log FILE] [SCRIPT.json [LOG.jsonl]]\n";
                return 0;
            } else {
                files.push_back(arg);
            }
        }

        if (script_path.empty() && !files.empty()) {
            script_path = files[0];
        }
        if (log_path.empty() && files.size() > 1) {
            log_path = files[1];
        }

        scrivara::fakes::FakeEnterpriseServer server;
        if (!script_path.empty()) {
            std::ifstream script_file(script_path);
            if (!script_file) {
                std::cerr << "cannot read script " << script_path << '\n';
                return 2;
            }
            server.load_script(scrivara::Json::parse(script_file));
        }
        if (!log_path.empty()) {
            server.set_log_file(log_path);
        }
        server.start(port);
        std::cout << server.port() << std::endl;

        // Serve until stdin reaches its end (the parent closed it or exited).
        char chunk[256];
        while (std::fread(chunk, 1, sizeof chunk, stdin) > 0) {
        }
        server.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "fake_enterprise_server: " << e.what() << '\n';
        return 1;
    }
}
