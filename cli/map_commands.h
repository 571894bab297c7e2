// `qxem grid` and `qxem export` run in a program of their own, qxem-maps,
// installed beside qxem in its private directory: only they need GDAL and
// VTK, whose libraries the other subcommands then never load.
#pragma once

#include <CLI/CLI.hpp>

#include <string_view>

#include "cli/errors.h"

namespace qxem::cli {

// True for the subcommands that qxem-maps runs.
bool IsMapCommand(std::string_view name);

// Replaces this process by qxem-maps with the same arguments (argv[1] a
// map subcommand). Returns only when it cannot: the status, after one line
// on standard error.
int RunMapCommand(int argc, char** argv);

// The map subcommands as the help lists them, each handing its arguments
// on to qxem-maps when chosen.
void AddMapCommandSummaries(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
