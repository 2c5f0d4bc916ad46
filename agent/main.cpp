// quorvane-agent: "test-display" prints the screen size; anything else runs the agent.
#include <csignal>
#include <cstring>

#include "agent/agent.h"

int main(int argc, char** argv) {
    qv::setUpProcess();
    if (argc >= 2 && std::strcmp(argv[1], "test-display") == 0) {
        return qv::runDisplayDiagnostic();
    }
    qv::runAgentAndWait();
    return 0;
}
