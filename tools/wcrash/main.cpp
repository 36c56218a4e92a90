// wcrash: the library's road from a shell: describe the machine, capture a script error, pack a
// pending report, send an archive, and the digest and zip utilities.
#include "commands.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

// Usage errors get one line: CLI11's message with line breaks folded, and where to look.
int usageError(const CLI::ParseError& error) {
    std::string message = error.what();
    for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "wcrash: %s (see wcrash --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Crash and error reports from a shell: describe this machine, capture and pack reports, "
                 "send them to a collection server.",
                 "wcrash");
    app.require_subcommand(1, 1);
    // CLI11 would read "/dir/file" as an option on Windows; here it is always a path.
    app.allow_windows_style_options(false);
    wcrash::cli::addReportCommands(app);
    wcrash::cli::addSendCommand(app);
    wcrash::cli::addSymbolsCommand(app);
    wcrash::cli::addUtilityCommands(app);
    wcrash::cli::addOptionalCommands(app);

    // CLI11 would only say that a command is missing.
    if (argc > 1 && argv[1][0] != '-') {
        try {
            app.get_subcommand(argv[1]);
        } catch (const CLI::OptionNotFound&) {
            std::fprintf(stderr, "wcrash: unknown command \"%s\" (see wcrash --help)\n", argv[1]);
            return 2;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& failure) {
        return failure.get_exit_code();
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);  // --help
        return usageError(error);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wcrash: %s\n", error.what());
        return 1;
    }
    return 0;
}
