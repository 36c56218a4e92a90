#include "platform/crash_guard.h"

#include <windows.h>

namespace wcrash {
namespace platform {

GuardStart startCrashGuard(const std::string& directory, CrashReporter reporter) {
    (void)directory;
    (void)reporter;
    return GuardStart::Failed;
}

void stopCrashGuard() {}

std::string currentDirectory() {
    char buffer[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

const char* textLineEnd() {
    return "\r\n";
}

}  // namespace platform
}  // namespace wcrash
