// `qxem plot`: the pictures of the Python package (qxem.plot) from the
// command line, by starting Debian's Python on it with the same arguments.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"

namespace qxem::cli {

// Where the qxem package lies for a qxem program at `program` (its own
// path): the build tree's python folder beside cli/, or the installed
// package's folder under the prefix; nullopt when neither holds it, so
// that Python's own path must find it.
std::optional<std::string> FindPythonPackage(const std::string& program);

// The interpreter's argument vector for `qxem plot ARGS...`.
std::vector<std::string> PlotArguments(const std::string& python, const std::vector<std::string>& args);

// Adds the subcommand; every argument after `plot` goes to qxem.plot as it
// is, so that each picture it knows (and its --help) is there.
void AddPlotCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
