// Tasks: the threads the agent starts for itself, whose creation failure is an error value,
// not an exception or an abort, so one refused thread costs one connection and never the
// process.
//
// Two kinds. A detached task (startTask) ends on its own and nobody waits for it: connection
// tasks, which the process's exit must not wait for. An owned task (Task::start) belongs to
// an object that ends it: the owner requests a stop, which wakes the body out of its waits
// (a condition_variable_any wait given the task's stop token, or waitForStop), and joins.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace qv {

// Starts `body` on a detached task. A failure is the error "start task: <system's reason>".
Result<void> startTask(std::function<void()> body);

class Task {
  public:
    // Starts `body` on a task of its own, handing it the token its stop request sets. A
    // failure is the error "<what>: <system's reason>".
    static Result<Task> start(std::function<void(std::stop_token)> body,
                              std::string_view what = "start task");

    Task() = default;  // no task
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept;  // ends the task held before, as the destructor
    ~Task();                                 // requests a stop and joins
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Sets the stop request and wakes the body's waits on the token. Any thread.
    void requestStop();
    // Waits until the body has returned; the task's own thread must not call it.
    void join();
    bool running() const { return thread_.joinable(); }

  private:
    explicit Task(std::jthread thread) : thread_(std::move(thread)) {}
    std::jthread thread_;
};

// Sleeps until a stop is requested through `stop` or `timeout` has passed; true when the
// stop was requested.
bool waitForStop(const std::stop_token& stop, std::chrono::milliseconds timeout);

}  // namespace qv
