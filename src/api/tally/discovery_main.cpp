// The diagnostic command of Tally discovery.
//
//   tally_discovery            scans the local /24 for a Tally server
//   tally_discovery HOST PORT  checks whether HOST and PORT answer like Tally
//
// Prints the result on standard output and logs each step at information level on standard
// error. Exit code 0 when Tally answered, 1 otherwise.

#include "api/tally/discovery.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    qSetMessagePattern(QStringLiteral(
        "%{time yyyy-MM-dd HH:mm:ss,zzz} "
        "%{if-debug}DEBUG%{endif}%{if-info}INFO%{endif}%{if-warning}WARNING%{endif}"
        "%{if-critical}ERROR%{endif}%{if-fatal}CRITICAL%{endif} %{category}: %{message}"));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    try {
        return scrivara::tally::_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                     std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "tally_discovery: " << error.what() << '\n';
        return 1;
    }
}
