// `qxem invert`: registered so that the command set is complete; this
// build has no inversion.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/errors.h"

namespace qxem::cli {

// Adds the subcommand to app; its callback leaves its exit status in
// result or throws a CommandError, which main reports as
// "qxem invert: <message>" with the error's status.
void AddInvertCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
