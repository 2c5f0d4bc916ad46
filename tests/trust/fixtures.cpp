/*
 * Lets a test script the answers of a dialog program and receive finished secure accepts from a
 * loopback port. The fake program is a bash script that shares files and a named pipe with the
 * fixture, so calls() can read what other processes did. The listener has one accepting thread and
 * one thread per connection; these pass results to next() through a queue under a mutex, in the
 * order the accepts finish.
 */
#include "tests/trust/fixtures.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "trust/secure_accept.h"

namespace qv::test {
namespace fs = std::filesystem;

FakeZenity::FakeZenity(const fs::path& dir, ScopedEnv& env) : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "calls");
    const fs::path script = dir_ / "bin" / "zenity";
    // The arguments go to a .tmp name and are renamed after .lcall is written, so a .args file
    // that calls() finds is complete and has its partner. The hold file is tested only then, so a
    // test can see a held call before releasing it.
    std::ofstream(script) << R"(#!/bin/bash
dir=')" << dir_.string() << R"('
call=$(mktemp "$dir/calls/call.XXXXXX")
printf '%s' "${LC_ALL-<unset>}" > "$call.lcall"
printf '%s\0' "$@" > "$call.tmp"
mv "$call.tmp" "$call.args"
if [ -e "$dir/hold" ]; then
    exec 3<>"$dir/answer"
    read -r -t 60 status <&3 || status=1
else
    status=$(cat "$dir/status")
fi
if [ "$status" = kill ]; then kill -KILL $$; fi
exit "$status"
)";
    fs::permissions(script, fs::perms::owner_all);
    if (mkfifo((dir_ / "answer").c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // Opening for reading and writing never blocks, even before the script opens its end.
    answers_.reset(::open((dir_ / "answer").c_str(), O_RDWR | O_CLOEXEC));
    // A status must exist before the first call, since the script reads it with cat unless held.
    answer("0");
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

void FakeZenity::answer(const std::string& status) {
    std::ofstream(dir_ / "status") << status;
}

void FakeZenity::hold() {
    std::ofstream(dir_ / "hold") << "";
}

void FakeZenity::release(const std::string& status) {
    // The newline ends the script's read, which would otherwise wait for its 60 seconds. One line
    // releases one held call.
    std::string line = status + "\n";
    (void)!::write(answers_.get(), line.data(), line.size());
}

std::vector<FakeZenity::Call> FakeZenity::calls() const {
    std::vector<Call> result;
    // Directory order is unspecified, so the calls need not come back in the order they were made.
    for (const auto& entry : fs::directory_iterator(dir_ / "calls")) {
        if (entry.path().extension() != ".args")
            continue;
        Call call;
        std::string raw = readFile(entry.path());
        for (size_t start = 0; start < raw.size();) {
            // A NUL ends each argument, so spaces and newlines survive: "-q\0hi\0" gives 0 to 2
            // and 3 to 5, then start is 6, the size, and the loop ends.
            size_t end = raw.find('\0', start);
            call.args.push_back(raw.substr(start, end - start));
            start = end + 1;
        }
        fs::path lcall = entry.path();
        lcall.replace_extension(".lcall");
        call.lcAll = readFile(lcall);
        result.push_back(std::move(call));
    }
    return result;
}

bool FakeZenity::waitForCalls(size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return calls().size() >= count; }, timeout);
}

SecureListener::SecureListener(const Identity& identity, PairedMacs& pairedMacs)
    : identity_(identity), pairedMacs_(pairedMacs) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1024) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen failed");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no connection thread can be added after the swap. The joins run
// without mu_, because each connection thread needs it to deliver its result.
SecureListener::~SecureListener() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept that waits
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& t : connections)
        t.join();
}

void SecureListener::acceptLoop() {
    for (;;) {
        UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        int one = 1;
        setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        // acceptSecure runs before the thread takes mu_, so a slow peer holds up neither new
        // connections nor other results.
        connections_.emplace_back([this, s = std::move(socket)]() mutable {
            auto stream = acceptSecure(std::move(s), identity_, pairedMacs_);
            std::lock_guard lock(mu_);
            results_.push_back(std::move(stream));
            arrived_.notify_all();
        });
    }
}

std::optional<std::shared_ptr<Stream>> SecureListener::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a result already queued returns at once, even
    // with a zero timeout.
    if (!arrived_.wait_for(lock, timeout, [&] { return !results_.empty(); }))
        return std::nullopt;
    auto result = std::move(results_.front());
    results_.pop_front();
    return result;
}

}  // namespace qv::test
