// quorvane-agent: "test-display" prints the screen size; anything else runs the agent.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agent.h"
#include "base/log.h"

int main(int argc, char** argv) {
    qv::Agent& agent = qv::setUpProcess();
    if (argc >= 2 && std::strcmp(argv[1], "test-display") == 0) {
        return qv::runDisplayDiagnostic();
    }
    qv::startAgentAndRunTray(agent);
    // After Quit the agent's tasks are still running: end at once with status 0 rather than
    // run the process-wide destructors underneath them.
    std::fflush(nullptr);
    (void)qv::flushLog();
    std::_Exit(0);
}
