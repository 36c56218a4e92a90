// The crash path's files in memory, with the order of what was done to them and faults to
// inject.
#ifndef WCRASH_TESTS_GUARD_FAKE_CRASH_FILES_H
#define WCRASH_TESTS_GUARD_FAKE_CRASH_FILES_H

#include "platform/crash_guard.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace wcrash_test {

class FakeCrashFiles : public wcrash::platform::CrashFiles {
public:
    std::map<std::string, std::string> files;
    std::vector<std::string>           log;          // "new NAME", "create NAME", "close NAME", "replace A B", "remove NAME"
    std::set<std::string>              unopenable;   // names that cannot be opened
    std::set<const void*>              unreadable;   // source addresses whose write fails
    bool                               replaceFails = false;

    int createNew(const char* name) override {
        log.push_back(std::string("new ") + name);
        if (files.count(name) || unopenable.count(name)) return -1;
        return open(name);
    }
    int create(const char* name) override {
        log.push_back(std::string("create ") + name);
        if (unopenable.count(name)) return -1;
        return open(name);
    }
    bool write(int file, const void* data, size_t size) override {
        if (unreadable.count(data)) return false;
        files[names_.at(file)].append(static_cast<const char*>(data), size);
        return true;
    }
    void close(int file) override { log.push_back("close " + names_.at(file)); }
    bool replace(const char* from, const char* to) override {
        log.push_back(std::string("replace ") + from + " " + to);
        if (replaceFails || !files.count(from)) return false;
        files[to] = files[from];
        files.erase(from);
        return true;
    }
    bool remove(const char* name) override {
        log.push_back(std::string("remove ") + name);
        return files.erase(name) == 1;
    }

private:
    int open(const std::string& name) {
        files[name].clear();
        names_.push_back(name);
        return static_cast<int>(names_.size() - 1);
    }
    std::vector<std::string> names_;
};

}  // namespace wcrash_test

#endif
