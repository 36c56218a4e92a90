// Installing and uninstalling the crash guard through the public classes and the C calls:
// loading the library installs nothing, install fixes and creates CrashDump, a second install
// keeps the first guard, uninstall puts back what was there; reports asked for without a
// crash, the process going on. (Crashes, and the dumps of requested reports, are in
// check_crash.py: each in its own host process.)
#include "support/scratch_dir.h"

#include <WCrashHandler/MyCrashGuard.h>
#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/wcrash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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
    EXPECT_FALSE(MyCrashGuard::usesWatcherThread());
    const int result = wcrash_guard_install();
    EXPECT_TRUE(result == WCRASH_OK || result == WCRASH_GUARD_WATCHER_THREAD) << result;
    EXPECT_TRUE(MyCrashGuard::isInstalled());
    // The C++ side tells what the C answer tells; the program is beside the library here
    // (its absence is checked by check_crash.py --alone), and Linux has none to start.
    EXPECT_EQ(MyCrashGuard::usesWatcherThread(), result == WCRASH_GUARD_WATCHER_THREAD);
    EXPECT_EQ(result, WCRASH_OK);
    wcrash_guard_uninstall();
    EXPECT_FALSE(MyCrashGuard::isInstalled());
    EXPECT_FALSE(MyCrashGuard::usesWatcherThread());
    EXPECT_TRUE(CrashHandlers::now() == before);
}

TEST_F(CrashGuardTest, AReportDirectoryThatCannotBeMadeFailsTheInstall) {
    // A file where the directory should be.
    wcrash_test::writeFile("CrashDump", "not a directory");
    EXPECT_EQ(wcrash_guard_install(), WCRASH_E_IO);
    EXPECT_FALSE(MyCrashGuard::isInstalled());
}

StringMap keyValues(const std::string& path) {
    StringMap entries;
    MyExceptUtils::getStringPair(MyExceptUtils::getStringFromFile(path), "\n", "=", entries);
    return entries;
}

TEST_F(CrashGuardTest, AReportNeedsTheGuardAndWritesNothingWithoutIt) {
    EXPECT_EQ(wcrash_write_report("no guard", nullptr), WCRASH_E_STATE);
    EXPECT_FALSE(MyCrashGuard::writeReport("no guard"));
    EXPECT_FALSE(stdfs::exists("CrashDump"));
    ASSERT_GE(wcrash_guard_install(), 0);
    wcrash_guard_uninstall();
    EXPECT_EQ(wcrash_write_report(nullptr, nullptr), WCRASH_E_STATE);
    // Only the session's record: install started it, uninstall ended it clean.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator("CrashDump")) {
        names.push_back(entry.path().lexically_relative("CrashDump").generic_string());
    }
    ASSERT_EQ(names.size(), 3u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0], "sessions");
    EXPECT_EQ(names[1].substr(0, 9), "sessions/");
    EXPECT_EQ(stdfs::path(names[1]).extension(), ".session");
    EXPECT_EQ(names[2], "sessions/live");
    EXPECT_NE(wcrash_test::readFile("CrashDump/" + names[1]).find("outcome=clean\n"), std::string::npos);
}

TEST_F(CrashGuardTest, ReportsOnRequestTakeTheNextNumberAndTheProcessGoesOn) {
    ASSERT_GE(wcrash_guard_install(), 0);
    const CrashHandlers guarded = CrashHandlers::now();
    ASSERT_EQ(wcrash_write_report(nullptr, nullptr), WCRASH_OK);
    EXPECT_EQ(keyValues("CrashDump/mymainupload.idx")["fileidx"], "1");
    StringMap first = keyValues("CrashDump/mymaindump1.log");
    EXPECT_EQ(first["error_type"], "REPORTED");
    EXPECT_EQ(first["exception_code"], "E0574352");
    EXPECT_EQ(first.count("reason"), 0u);
    EXPECT_GT(stdfs::file_size("CrashDump/mymaindump1.dmp"), 0u);

    // The second, through the C++ call: the first is set aside under its number (not packed:
    // that waits for the next send) before its index and stack file are replaced.
    ASSERT_TRUE(MyCrashGuard::writeReport("level 3 failed to load"));
    EXPECT_FALSE(stdfs::exists("CrashDump/mymaindump1.zip"));
    EXPECT_EQ(keyValues("CrashDump/mymaindump1.idx")["fileidx"], "1");
    EXPECT_TRUE(stdfs::exists("CrashDump/mymaindump1.other"));
    EXPECT_EQ(keyValues("CrashDump/mymainupload.idx")["fileidx"], "2");
    StringMap second = keyValues("CrashDump/mymaindump2.log");
    EXPECT_EQ(second["error_type"], "REPORTED");
    EXPECT_EQ(second["reason"], "level 3 failed to load");
    EXPECT_EQ(keyValues("CrashDump/mymaindump2.di")["ExceptionCode"], "E0574352");
    EXPECT_GT(stdfs::file_size("CrashDump/mymaindump0.other"), 0u);

    // The guard stays as it was, and still answers the next request.
    EXPECT_TRUE(MyCrashGuard::isInstalled());
    EXPECT_TRUE(CrashHandlers::now() == guarded);
    EXPECT_EQ(wcrash_write_report("third", nullptr), WCRASH_OK);
    EXPECT_EQ(keyValues("CrashDump/mymainupload.idx")["fileidx"], "3");

    // The next pack takes the oldest report set aside first.
    char archive[WCRASH_PATH_MAX];
    ASSERT_EQ(wcrash_pack_pending(archive, sizeof archive), WCRASH_OK);
    EXPECT_STREQ(archive, "CrashDump/mymaindump1.zip");
}

// With identifiers hashed, every report carries the digests, not the machine's own values: a
// script capture, and a crash report whose device lines the guard prepared at install before
// the setting changed.
TEST_F(CrashGuardTest, EveryReportCarriesTheDigestsOnceIdentifiersAreHashed) {
    std::string plain(WCRASH_PATH_MAX, '\0');
    plain.resize(static_cast<size_t>(wcrash_device_info(&plain[0], plain.size())));
    ASSERT_GE(wcrash_guard_install(), 0);
    ASSERT_EQ(wcrash_set_hash_ids(1), WCRASH_OK);
    const auto hashedOrEmpty = [](const std::string& value) {
        return value.empty() || (value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos);
    };

    ASSERT_EQ(wcrash_write_report("hashed", nullptr), WCRASH_OK);
    const char text[] = "an error";
    char archive[WCRASH_PATH_MAX];
    ASSERT_GT(wcrash_capture_script_error(text, sizeof text - 1, nullptr, archive, sizeof archive), 0);
    for (const char* path : {"CrashDump/mymaindump1.di", "CrashDump/myscript0.di"}) {
        SCOPED_TRACE(path);
        StringMap entries = keyValues(path);
        for (const char* key : {"mac_address", "hd_serail"}) {
            EXPECT_TRUE(hashedOrEmpty(entries[key])) << key << "=" << entries[key];
            const std::string line = std::string(key) + "=" + entries[key] + "\n";
            if (!entries[key].empty()) {
                EXPECT_EQ(plain.find(line), std::string::npos) << key;
            }
        }
    }
    EXPECT_EQ(wcrash_set_hash_ids(0), WCRASH_OK);
}

}  // namespace
