// qxem: the toolkit's command, one subcommand a task.
#include "cli/calibrate_command.h"
#include "cli/clean_command.h"
#include "cli/command_line.h"
#include "cli/forward_command.h"
#include "cli/invert_command.h"
#include "cli/map_commands.h"
#include "cli/plot_command.h"

int main(int argc, char** argv) {
  using namespace qxem::cli;
  // A map subcommand in first place bypasses CLI11, so its arguments reach qxem-maps unparsed.
  // Anything else is parsed here, where the callbacks of AddMapCommandSummaries still hand over a
  // map subcommand found later.
  if (argc > 1 && IsMapCommand(argv[1])) return RunMapCommand(argc, argv);
  return RunCommandLine(argc, argv, [](CLI::App& app, CommandResult& result) {
    AddForwardCommand(app, result);
    AddInvertCommand(app, result);
    AddPlotCommand(app, result);
    AddMapCommandSummaries(app, result);
    AddCleanCommand(app, result);
    AddCalibrateCommand(app, result);
  });
}
