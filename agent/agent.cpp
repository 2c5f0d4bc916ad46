#include "agent/agent.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include "core/bus.h"
#include "core/log.h"
#include "display/display.h"

namespace qv {

void setUpProcess() {
    // TLS writes use MSG_NOSIGNAL, but any other write on a socket or pipe whose reader is
    // gone must come back as an error too.
    std::signal(SIGPIPE, SIG_IGN);
}

int runDisplayDiagnostic() {
    auto bus = BusConnection::open(BusType::Session);
    if (!bus) {
        std::printf("connect error: %s\n", bus.error().message().c_str());
        std::fflush(stdout);
        return 1;
    }
    auto size = currentScreenSize(**bus);
    ScreenSize shown = size ? *size : ScreenSize{};
    std::printf("width: %d height: %d err: %s\n", shown.width, shown.height,
                errorText(size).c_str());
    std::fflush(stdout);
    return 0;
}

void runTray() {
    std::thread agent(runAgent);
    agent.join();
}

void runAgent() {
    auto bus = BusConnection::open(BusType::Session);
    if (!bus)
        fatal("connect session bus: ", bus.error());
    for (;;)
        pause();
}

}  // namespace qv
