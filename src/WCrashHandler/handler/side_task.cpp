#include "handler/side_task.h"

#include <new>
#include <system_error>
#include <utility>

namespace wcrash {
namespace handler {

SideTask::SideTask(std::function<void()> task) : task_(std::move(task)) {
    try {
        thread_ = std::thread([this] {
            if (!claimed_.exchange(true)) run();
        });
    } catch (const std::system_error&) {
        // No thread to be had: finish() runs the task.
    }
}

SideTask::~SideTask() {
    claimed_.store(true);
    if (thread_.joinable()) thread_.join();
}

void SideTask::finish() {
    if (!claimed_.exchange(true)) run();
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void SideTask::run() {
    // Nothing may leave the thread; the caller gets it from finish().
    try {
        task_();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

}  // namespace handler
}  // namespace wcrash
