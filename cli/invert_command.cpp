#include "cli/invert_command.h"

namespace qxem::cli {

void AddInvertCommand(CLI::App& app, CommandResult& /*result*/) {
  CLI::App* sub = app.add_subcommand("invert", "Invert survey readings for layered-earth models");
  sub->allow_extras();
  sub->callback([] {
    throw UsageError("not available in this build");
  });
}

}  // namespace qxem::cli
