// The command line of qxem and of its map helper: the application, its
// version flag and the one-line messages and exit statuses of every fault.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "cli/errors.h"

namespace qxem::cli {

// Adds the subcommands to the application, each setting the result it ran to.
using AddCommands = std::function<void(CLI::App&, CommandResult&)>;

// Parses argv with the subcommands that add_commands adds and runs the one
// given; its exit status.
int RunCommandLine(int argc, char** argv, const AddCommands& add_commands);

}  // namespace qxem::cli
