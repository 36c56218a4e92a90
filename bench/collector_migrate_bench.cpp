// `wcrash collect migrate` of a generated embedded store into PostgreSQL: REPORTS reports in
// GROUPS groups, each with its own archive of ARCHIVE_BYTES bytes (every one kept: the
// group cap is lifted, so every archive is read, checked and moved), timed from the command's
// start to its end.
//   wcrash_collector_migrate_bench COLLECT_PROGRAM REPORTS GROUPS ARCHIVE_BYTES DATABASE_URL
// DATABASE_URL is a PostgreSQL server's URL whose user may create databases (as
// scripts/postgres-test-server.sh starts one); the move goes into a fresh database there.
// Works in a fresh folder below $WCRASH_BENCH_TMP (default /tmp) and removes it at the end.
#include "bench_postgres.h"
#include "bench_scratch.h"
#include "grouping/describe_report.h"
#include "report/archive_reader.h"
#include "store/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "collector_migrate_bench: %s\n", what.c_str());
    std::exit(1);
}

// Bytes that do not repeat between reports, so that no two archives share an MD5.
std::string archiveBytes(size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& byte : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

void generate(const std::string& directory, int reports, int groups, size_t archiveSize) {
    std::string error;
    auto store = wcrash::collector::Store::open(directory, false, "version", 0, error);
    if (!store) fail(error);
    for (int n = 0; n < reports; ++n) {
        auto file = store->createIncoming(error);
        if (!file) fail(error);
        const std::string bytes = archiveBytes(archiveSize, static_cast<uint64_t>(n));
        if (!file->write(bytes.data(), bytes.size()) || !file->finish(false)) fail("cannot write an upload");
        wcrash::collector::ReportRecord record;
        record.receivedMs = 1767225600000 + int64_t{n} * 1000;
        record.remoteAddress = "127.0.0.1";
        record.uploadedName = "myscript.zip";
        record.fields = {{"error_type", "E" + std::to_string(n % groups)},
                         {"version", "1." + std::to_string(n % 20)},
                         {"guid", "user-" + std::to_string(n % 5000)}};
        record.size = file->size();
        record.md5 = file->md5();
        record.archive = wcrash::collector::inspectArchive(file->absolutePath(store->directory()));
        wcrash::collector::describeReport(record, "version");
        const auto result = store->accept(*file, "myscript.zip", record, 1000000000u);
        if (!result.ok) fail("report " + std::to_string(n) + ": " + result.error);
    }
}

// The command's exit status; its output goes to `output`.
int runProgram(const std::vector<std::string>& arguments, const std::string& output) {
    const pid_t child = ::fork();
    if (child < 0) fail("cannot fork");
    if (child == 0) {
        if (!std::freopen(output.c_str(), "w", stdout)) ::_exit(126);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readAll(const std::string& path) {
    std::string text;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
        std::fclose(in);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s COLLECT_PROGRAM REPORTS GROUPS ARCHIVE_BYTES DATABASE_URL\n", argv[0]);
        return 2;
    }
    // The scratch folder becomes the current one: the program is found before.
    const std::string collect = std::filesystem::absolute(argv[1]).string();
    const int reports = std::atoi(argv[2]);
    const int groups = std::atoi(argv[3]);
    const auto archiveSize = static_cast<size_t>(std::atol(argv[4]));
    if (reports <= 0 || groups <= 0 || archiveSize == 0) fail("REPORTS, GROUPS and ARCHIVE_BYTES must be positive");
    wcrash_bench::ScratchFolder scratch("wcrash-migrate-bench-");
    if (!scratch.made()) fail("cannot make a scratch folder");
    const std::string directory = scratch.path() + "/reports";

    const auto generating = Clock::now();
    generate(directory, reports, groups, archiveSize);
    const double generated = std::chrono::duration<double>(Clock::now() - generating).count();

    std::string error;
    const std::string database = wcrash_bench::freshPostgresDatabase(argv[5], "wcrash_migrate_bench", error);
    if (database.empty()) fail(error);
    const std::string output = scratch.path() + "/migrate.out";
    const auto started = Clock::now();
    const int status = runProgram({collect, "collect", "migrate", "--from", directory, "--to", database}, output);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string text = readAll(output);
    if (status != 0) fail("the migration failed (" + std::to_string(status) + "):\n" + text);
    const std::string expected = "moved " + std::to_string(reports) + " report(s), " + std::to_string(reports) +
                                 " with their archive";
    if (text.find(expected) == std::string::npos) fail("the migration did not move every report:\n" + text);
    // The rate of the rows' move alone, before the search and daily tables are built: the
    // last progress line's.
    const std::string whole = " of " + std::to_string(reports) + " reports, ";
    const size_t last = text.rfind(whole);
    const std::string moveRate =
        last == std::string::npos ? "?" : text.substr(last + whole.size(), text.find('/', last + whole.size()) - last - whole.size());
    std::printf("migrate: %d reports in %.1f s, %.0f reports/s (rows and archives moved at %s/s, then the tables built; "
                "%d groups, archives of %zu bytes in the database; store generated in %.1f s)\n",
                reports, seconds, reports / seconds, moveRate.c_str(), groups, archiveSize, generated);
    return 0;
}
