// The diagnostic client's entry: the command line goes to runProbe.
#include <iostream>

#include "probe/probe.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return qv::probe::runProbe(args, std::cout, std::cerr);
}
