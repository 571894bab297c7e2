#include "cli/map_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/errors.h"

namespace qxem::cli {

namespace {

struct MapCommand {
  const char* name;
  const char* summary;
};
// The summaries are those the subcommands give themselves in qxem-maps.
constexpr MapCommand kMapCommands[] = {
    {"grid", "Grid one value of every station of a survey or inversion result as a GeoTIFF"},
    {"export", "Export the stations as a GeoPackage point layer (.gpkg) or the models as VTK layer cells (.vtu)"},
};

// qxem-maps lies at a fixed place relative to this executable, wherever the
// tree was installed (the build tree is laid out the same): found from
// /proc/self/exe, never from PATH, the environment or the working directory.
std::filesystem::path HelperPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (self.parent_path() / QXEM_MAPS_HELPER).lexically_normal();
}

}  // namespace

bool IsMapCommand(std::string_view name) {
  for (const MapCommand& command : kMapCommands) {
    if (name == command.name) return true;
  }
  return false;
}

int RunMapCommand(int argc, char** argv) {
  const std::filesystem::path helper = HelperPath();
  const std::string where = helper.empty() ? std::string("its own location (/proc/self/exe) is unknown")
                                           : helper.string();
  if (!helper.empty()) {
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    execv(helper.c_str(), args.data());
  }
  const std::string why = helper.empty() ? "" : std::string(": ") + std::strerror(errno);
  std::fprintf(stderr, "qxem %s: the map commands' program cannot be run: %s%s\n", argv[1], where.c_str(),
               why.c_str());
  return kExitIoFailure;
}

void AddMapCommandSummaries(CLI::App& app, CommandResult& result) {
  for (const MapCommand& command : kMapCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    // Everything after the name, --help too, is qxem-maps' to read.
    sub->prefix_command();
    sub->set_help_flag();
    sub->callback([sub, &result, name = std::string(command.name)] {
      std::vector<std::string> rest = sub->remaining();
      std::vector<char*> args{const_cast<char*>("qxem"), const_cast<char*>(name.c_str())};
      for (std::string& arg : rest) args.push_back(arg.data());
      result.status = RunMapCommand(static_cast<int>(args.size()), args.data());
    });
  }
}

}  // namespace qxem::cli
