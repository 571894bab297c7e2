// qxem-maps: the subcommands of qxem that make maps with GDAL and VTK, run
// by qxem with its own arguments.
#include "cli/command_line.h"
#include "cli/export_command.h"
#include "cli/grid_command.h"

int main(int argc, char** argv) {
  using namespace qxem::cli;
  return RunCommandLine(argc, argv, [](CLI::App& app, CommandResult& result) {
    AddGridCommand(app, result);
    AddExportCommand(app, result);
  });
}
