// wcrash-collect: the collector on its own, with the same command line as `wcrash collect`.
#include "collect_command.h"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app("Collection server for WCrashHandler reports", "wcrash-collect");
    app.require_subcommand(1);
    wcrash::collector::addCollectCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        std::cerr << "wcrash-collect: " << e.what() << " (see --help)" << std::endl;
        return 2;
    }
    return 0;
}
