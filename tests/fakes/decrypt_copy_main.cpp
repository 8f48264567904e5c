// Decrypts one file into a folder under a file-size limit, so the write stops part-way:
//   decrypt_copy kill|fail <limit bytes> <file> <password> <folder>
// "kill": the process is SIGKILLed at the write that crosses the limit, leaving whatever it
// wrote. "fail": the write fails with EFBIG and the decryption reports it. Prints the result.
#include "utils/decryption.h"

#include <QCoreApplication>
#include <QSet>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: decrypt_copy kill|fail <limit> <file> <password> <folder>\n");
        return 2;
    }
    const bool kill_mode = std::strcmp(argv[1], "kill") == 0;
    if (kill_mode)
        std::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
    else
        std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::strtoull(argv[2], nullptr, 10);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    QSet<QString> taken;
    const auto result =
        scrivara::decrypt_to_copy(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]),
                                  QString::fromLocal8Bit(argv[5]), taken);
    std::printf("%s %d %s\n", result.ok ? "ok" : "failed", static_cast<int>(result.error),
                qPrintable(result.message));
    return result.ok ? 0 : 1;
}
