// Stand-alone fake cloud service for end-to-end runs of the program.
//
//   fake_cloud_service [--port N] [--script FILE] [--log FILE] [--no-stdin]
//
// Prints the port it listens on (127.0.0.1) as the first line of standard output, then
// serves until it is killed or, unless --no-stdin is given, its standard input closes.
// --log appends one JSON object per answered request (see RecordedRequest::to_json).
// The script is a JSON object:
//   {
//     "api_key": "scrv_sk_test",             expected X-API-Key (absent: any); else 401
//     "credits": 100,
//     "endpoints": {                          names: see endpoint_name()
//       "quota-check": {"status": 500, "body": {...}, "raw_body": "text",
//                       "headers": {"Location": "..."}, "delay_ms": 0,
//                       "drop_connection": false},     a fixed answer
//       "validate-key": {"delay_ms": 300},             the built-in answer, delayed (-1: never)
//       "process-async": {"queue": [{...}, {...}]}     answers used once each, first
//     },
//     "analysis": {"default": {...template...}, "by_name": {"a.pdf": {...}},
//                  "by_sha256": {"<hex>": {...}}},
//     "task_plans": {"default": {"outcome": "complete|fail|stay", "polls": 2,
//                                "error_message": "...", "offset_step": 25},
//                    "by_name": {...}, "by_sha256": {...}},
//     "known_files": [{"sha256": "<hex>", "extracted_data": {...},
//                      "document_type": "Invoice", "processed_by_first_name": "Asha"}],
//     "tasks": [{"id": "t-1", "status": "PROCESSING", "current_offset": 10, "plan": {...}}]
//   }

#include "fake_cloud_service.h"
#include "fake_http_server.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void usage() {
    std::cerr << "usage: fake_cloud_service [--port N] [--script FILE] [--log FILE] [--no-stdin]\n";
}

} // namespace

int main(int argc, char** argv) {
    using scrivara::fakes::FakeCloudService;
    int port = 0;
    std::string script_path;
    std::string log_path;
    bool watch_stdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--script" && has_value) {
            script_path = argv[++i];
        } else if (arg == "--log" && has_value) {
            log_path = argv[++i];
        } else if (arg == "--no-stdin") {
            watch_stdin = false;
        } else {
            usage();
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        usage();
        return 2;
    }

    scrivara::fakes::http::StopSignal stop_signal(watch_stdin);

    FakeCloudService service;
    try {
        if (!script_path.empty()) {
            std::ifstream in(script_path);
            if (!in) {
                std::cerr << "cannot read script " << script_path << "\n";
                return 2;
            }
            service.load_script(scrivara::Json::parse(in));
        }
        if (!log_path.empty()) {
            service.set_log_file(log_path);
        }
        service.start(static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        std::cerr << "fake_cloud_service: " << e.what() << "\n";
        return 1;
    }
    std::cout << service.port() << std::endl;

    stop_signal.wait();
    service.stop();
    return 0;
}
