/*
 * Keeps one helper session per debug file in a list ordered by last use, and sends each request to
 * its file's session. The list's mutex is held only to find or add the entry, and the entry's own
 * mutex while it answers, so different files can be served at the same time.
 */
#include "crash/symbolizer_pool.h"

#include <sys/stat.h>

namespace wcrash::collector {
namespace {

// Changes when the file is replaced (a symbols upload that replaces it renames a new file in).
std::string fileIdentity(const std::string& path) {
    struct stat st {};
    // A file that can't be read gives an empty identity, which matches only an entry made in the
    // same state.
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

SymbolizerPool::SymbolizerPool(std::string program, size_t files) : program_(std::move(program)), files_(files) {}

SubprocessResult SymbolizerPool::request(const std::string& debugFile, const std::vector<std::string>& arguments,
                                         const SubprocessLimits& limits, const std::string& input, size_t lines,
                                         std::chrono::milliseconds deadline, size_t maxOutput) {
    const std::string identity = fileIdentity(debugFile);
    // This shared reference keeps the entry alive if another request drops it from the list
    // meanwhile.
    std::shared_ptr<Process> process;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = processes_.begin(); it != processes_.end(); ++it) {
            if ((*it)->file != debugFile) continue;
            if ((*it)->identity == identity) {
                process = *it;
                // Moves the entry to the front without copying it, marking it as the latest used.
                processes_.splice(processes_.begin(), processes_, it);
            } else {
                // Its starts are added before the entry goes, so that the total in starts()
                // doesn't fall.
                retiredStarts_ += (*it)->session->starts();
                processes_.erase(it);  // replaced on disk: its process reads the old file
            }
            break;
        }
        if (!process) {
            process = std::make_shared<Process>();
            process->file = debugFile;
            process->identity = identity;
            // Arguments and limits are fixed here; later requests that find this entry don't
            // change them.
            process->session = std::make_unique<SubprocessSession>(program_, arguments, limits);
            processes_.push_front(process);
            // The least recently used go; one still answering ends when its request does.
            while (processes_.size() > files_) {
                // With files_ at 8, a ninth file makes the list 9 long and the last entry leaves.
                retiredStarts_ += processes_.back()->session->starts();
                processes_.pop_back();
            }
        }
    }
    // A session takes one request at a time, so requests for the same file queue here; the wait
    // doesn't count towards the deadline.
    const std::lock_guard<std::mutex> busy(process->mutex);
    return process->session->request(input, lines, deadline, maxOutput);
}

unsigned SymbolizerPool::starts() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    unsigned total = retiredStarts_;
    for (const auto& process : processes_) total += process->session->starts();
    return total;
}

// Counts the entries kept, not live processes: one whose helper was killed at its deadline still
// counts.
size_t SymbolizerPool::running() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return processes_.size();
}

}  // namespace wcrash::collector
