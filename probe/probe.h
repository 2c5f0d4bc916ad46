// quorvane-probe: checks an agent from any Linux machine, without a Mac, by speaking to it
// as a Mac does: pairs, authenticates, reads the screen size, types, moves and clicks,
// sends and watches clipboard text, and records the audio channel.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qv::probe {

// The help text.
std::string usage();

// Runs one command line (without the program's name). What a command shows goes to `out`;
// a failure is one line on `err` ("quorvane-probe: why"). Returns the exit status, 0 on
// success and 1 on failure.
int runProbe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::probe
