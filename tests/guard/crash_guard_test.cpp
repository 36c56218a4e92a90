// Installing and uninstalling the crash guard through the public classes and the C calls:
// loading the library installs nothing, install fixes and creates CrashDump, a second install
// keeps the first guard, uninstall puts back what was there. (Crashes are in check_crash.py:
// each in its own host process.)
#include "support/scratch_dir.h"

#include <WCrashHandler/MyCrashGuard.h>
#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/wcrash.h>

#include <gtest/gtest.h>

#include <filesystem>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <signal.h>
#endif

namespace {

namespace stdfs = std::filesystem;

// What now handles a crash: the top-level filter on Windows, the SIGSEGV and SIGABRT actions
// elsewhere.
struct CrashHandlers {
#if defined(_WIN32)
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    static CrashHandlers now() {
        CrashHandlers handlers;
        handlers.filter = SetUnhandledExceptionFilter(nullptr);
        SetUnhandledExceptionFilter(handlers.filter);
        return handlers;
    }
    bool operator==(const CrashHandlers& other) const { return filter == other.filter; }
#else
    void* segv = nullptr;
    void* abrt = nullptr;
    static void* actionOf(int signal) {
        struct sigaction action = {};
        sigaction(signal, nullptr, &action);
        return (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(action.sa_sigaction)
                                              : reinterpret_cast<void*>(action.sa_handler);
    }
    static CrashHandlers now() {
        CrashHandlers handlers;
        handlers.segv = actionOf(SIGSEGV);
        handlers.abrt = actionOf(SIGABRT);
        return handlers;
    }
    bool operator==(const CrashHandlers& other) const { return segv == other.segv && abrt == other.abrt; }
#endif
};

class CrashGuardTest : public wcrash_test::ScratchDirTest {
protected:
    void TearDown() override {
        MyCrashGuard::uninstall();
        ScratchDirTest::TearDown();
    }
};

TEST_F(CrashGuardTest, InstallReplacesTheHandlersAndUninstallPutsThemBack) {
    MyCrashHandler::getInstance();
    ASSERT_FALSE(MyCrashGuard::isInstalled()) << "the library installed a guard by itself";
    const CrashHandlers before = CrashHandlers::now();

    ASSERT_TRUE(MyCrashGuard::install());
    EXPECT_TRUE(MyCrashGuard::isInstalled());
    const CrashHandlers guarded = CrashHandlers::now();
    EXPECT_FALSE(guarded == before);
    EXPECT_TRUE(stdfs::is_directory("CrashDump"));

    // A second install keeps the first guard (its handlers are not saved as the previous ones).
    EXPECT_TRUE(MyCrashGuard::install());
    EXPECT_TRUE(CrashHandlers::now() == guarded);

    MyCrashGuard::uninstall();
    EXPECT_FALSE(MyCrashGuard::isInstalled());
    EXPECT_TRUE(CrashHandlers::now() == before);
    MyCrashGuard::uninstall();  // harmless
    EXPECT_TRUE(CrashHandlers::now() == before);
}

TEST_F(CrashGuardTest, TheCInterfaceInstallsTheSameGuard) {
    const CrashHandlers before = CrashHandlers::now();
    const int result = wcrash_guard_install();
    EXPECT_TRUE(result == WCRASH_OK || result == WCRASH_GUARD_WATCHER_THREAD) << result;
    EXPECT_TRUE(MyCrashGuard::isInstalled());
    wcrash_guard_uninstall();
    EXPECT_FALSE(MyCrashGuard::isInstalled());
    EXPECT_TRUE(CrashHandlers::now() == before);
}

TEST_F(CrashGuardTest, AReportDirectoryThatCannotBeMadeFailsTheInstall) {
    // A file where the directory should be.
    wcrash_test::writeFile("CrashDump", "not a directory");
    EXPECT_EQ(wcrash_guard_install(), WCRASH_E_IO);
    EXPECT_FALSE(MyCrashGuard::isInstalled());
}

}  // namespace
