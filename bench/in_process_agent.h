// The agent's control channel in a benchmark's own process, for benchmarks that time the
// path from the Mac's socket onwards without the agent binary around it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "admission/pairing_cool_down.h"
#include "admission/secure_accept.h"
#include "admission/stranger_limit.h"
#include "base/listener.h"
#include "base/task.h"
#include "core/session.h"
#include "storage/identity.h"
#include "storage/paired_macs.h"
#include "tests/support/mac_client.h"

namespace qv::bench {

// Serves `server` as the agent serves its control port: an identity and one paired Mac in
// XDG_CONFIG_HOME, and an accept loop on a free port whose connections each pass the secure
// accept on a task of their own. Returns that paired Mac connected, authenticated and past
// its screen size, or what failed. What it makes lives until the process ends, as the agent's
// does.
inline Result<std::unique_ptr<test::MacClient>> connectInProcessMac(
    std::shared_ptr<Server> server) {
    auto identity = loadOrCreateIdentity();
    if (!identity)
        return Error("identity", identity.error());
    std::unique_ptr<PairedMacs> paired = loadPairedMacs();
    auto token = paired->add("bench");
    if (!token)
        return Error("pairing", token.error());
    auto listener = listenTcp(0);
    if (!listener)
        return Error("listen", listener.error());
    sockaddr_in6 bound{};  // port at the same offset in IPv4's sockaddr_in
    socklen_t length = sizeof bound;
    getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t port = ntohs(bound.sin6_port);

    struct Agent {
        Agent(Identity identity, std::unique_ptr<PairedMacs> paired, std::shared_ptr<Server> server,
              UniqueFd listener)
            : identity(std::move(identity)),
              paired(std::move(paired)),
              server(std::move(server)),
              listener(std::move(listener)) {}
        Identity identity;
        std::unique_ptr<PairedMacs> paired;
        std::shared_ptr<Server> server;
        UniqueFd listener;
        PairingCoolDown coolDown;
        StrangerLimit strangers;
    };
    auto* agent = new Agent(std::move(identity).value(), std::move(paired), std::move(server),
                            std::move(listener).value());
    std::thread([agent] {
        acceptForever(agent->listener.get(), [agent](UniqueFd fd) {
            auto shared = std::make_shared<UniqueFd>(std::move(fd));
            (void)startTask([agent, shared] {
                auto connection = acceptSecure(agent->strangers.admit(std::move(*shared)),
                                               agent->identity, *agent->paired, agent->coolDown);
                if (connection)
                    agent->server->takeOver(connection);
            });
        });
    }).detach();

    auto mac = test::connectAuthenticated("127.0.0.1", port, *token);
    if (!mac)
        return mac.error();
    if (!(*mac)->readScreenSize())
        return Error("no screen size");
    return std::move(mac).value();
}

}  // namespace qv::bench
