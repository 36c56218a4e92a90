// A piece of work handed to a thread of its own while the caller goes on with another.
#ifndef WCRASHHANDLER_HANDLER_SIDE_TASK_H
#define WCRASHHANDLER_HANDLER_SIDE_TASK_H

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

namespace wcrash {
namespace handler {

// Starts the task on a thread of its own. finish() waits for it, or runs it on the calling
// thread when the thread has not begun it yet (a busy machine may not run a new thread for
// milliseconds) or could not be started, so that the caller never waits longer than doing the
// task itself would take, once it has begun. What the task throws (std::bad_alloc) is thrown
// again by finish(). The destructor, on a path that did not call finish(), only waits for a
// task already begun.
class SideTask {
public:
    explicit SideTask(std::function<void()> task);
    ~SideTask();
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;

    void finish();

private:
    void run();

    std::function<void()> task_;
    std::atomic<bool>     claimed_{false};
    std::exception_ptr    failure_;
    std::thread           thread_;
};

}  // namespace handler
}  // namespace wcrash

#endif
