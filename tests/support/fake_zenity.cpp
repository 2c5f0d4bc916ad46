#include "tests/support/fake_zenity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qv::test {
namespace fs = std::filesystem;

FakeZenity::FakeZenity(const fs::path& dir, ScopedEnv& env) : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "calls");
    const fs::path script = dir_ / "bin" / "zenity";
    // The final mv is what publishes a call: the .lcall file and the full argument list are on
    // disk before a name ending in .args appears, so calls() can't read a half-written record.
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
    // A call made before the test sets a status then exits 0, since the script's cat finds a file
    // to read.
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
    // The newline ends the script's read; without it a held call would sit until its 60 second
    // timeout.
    std::string line = status + "\n";
    (void)!::write(answers_.get(), line.data(), line.size());
}

std::vector<FakeZenity::Call> FakeZenity::calls() const {
    std::vector<Call> result;
    for (const auto& entry : fs::directory_iterator(dir_ / "calls")) {
        if (entry.path().extension() != ".args")
            continue;
        Call call;
        std::string raw = readFile(entry.path());
        // Each argument ends in a NUL, so "a\0\0b\0" splits into "a", "" and "b", and empty
        // arguments or ones with newlines survive.
        for (size_t start = 0; start < raw.size();) {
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

}  // namespace qv::test
