// Makes every task the agent starts (startTask, Task::start) fail, as the system does when
// it can create no more threads (EAGAIN), for as long as the object lives. Tests use it to
// show what the agent does when a task cannot start, without any switch in the agent's code.
#pragma once

namespace qv::test {

class RefuseThreads {
  public:
    RefuseThreads();
    ~RefuseThreads();
    RefuseThreads(const RefuseThreads&) = delete;
    RefuseThreads& operator=(const RefuseThreads&) = delete;
};

}  // namespace qv::test
