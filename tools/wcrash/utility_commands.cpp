/*
 * Offers two file tools, MD5 digests and zip packing, on top of the library's helpers. CLI11 fills
 * a shared UtilityOptions during parsing and the callback passes it to runMd5 or runZip. They
 * treat a bad path differently: the digest run reports it and carries on, while the zip run stops
 * before writing.
 */
#include "commands.h"

#include <WCrashHandler/MyExceptUtils.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace wcrash {
namespace cli {

namespace {

struct UtilityOptions {
    std::vector<std::string> md5Files;
    std::string              archive;
    std::vector<std::string> zipFiles;
    bool                     replace = false;
};

void runMd5(const UtilityOptions& options) {
    bool allRead = true;
    for (const std::string& path : options.md5Files) {
        std::string problem = unreadableReason(path);
        const std::string digest = problem.empty() ? MyExceptUtils::getFileMD5(path) : std::string();
        if (digest.empty()) {
            if (problem.empty()) problem = "cannot be read";
            // Pushes out the digests printed so far, so the error line follows them when both
            // streams go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "wcrash md5: %s: %s\n", path.c_str(), problem.c_str());
            allRead = false;
            continue;
        }
        // The layout md5sum prints and checks.
        std::printf("%s  %s\n", digest.c_str(), path.c_str());
    }
    // The problems are already on stderr, so this carries only the exit code, which main returns.
    if (!allRead) throw CLI::RuntimeError(1);
}

void runZip(const UtilityOptions& options) {
    // Checks the whole list before zipTo runs, so an unreadable path leaves an existing archive
    // untouched even with --replace.
    for (const std::string& path : options.zipFiles) {
        std::string problem = unreadableReason(path);
        if (!problem.empty()) fail("zip", path + ": " + problem.append("; nothing packed"));
    }
    if (MyExceptUtils::isFileExist(options.archive) && !options.replace) {
        fail("zip", options.archive + " exists; pass --replace to overwrite it");
    }
    if (!MyExceptUtils::zipTo(options.archive, options.zipFiles, ".")) {
        fail("zip", "could not write " + options.archive);
    }
    std::printf("packed %zu file(s) into %s\n", options.zipFiles.size(), options.archive.c_str());
}

}  // namespace

void addUtilityCommands(CLI::App& app) {
    auto options = std::make_shared<UtilityOptions>();

    CLI::App* md5 = app.add_subcommand("md5", "Print the MD5 digest of each file, as md5sum does.");
    md5->add_option("FILE", options->md5Files, "files to digest")->required();
    md5->callback([options] { runMd5(*options); });

    CLI::App* zip = app.add_subcommand("zip", "Pack files into a new zip archive, one entry per file under its bare name.");
    zip->add_option("ARCHIVE", options->archive, "the archive to write")->required();
    zip->add_option("FILE", options->zipFiles, "files to pack, in this order")->required();
    zip->add_flag("--replace", options->replace, "overwrite ARCHIVE if it exists");
    zip->callback([options] { runZip(*options); });
}

}  // namespace cli
}  // namespace wcrash
