#include "cli/plot_command.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

// The interpreter the Python module is built for, and where the package is
// installed under the prefix (python/CMakeLists.txt sets both).
#ifndef QXEM_PYTHON
#define QXEM_PYTHON "/usr/bin/python3"
#endif
#ifndef QXEM_PYTHON_INSTALL_DIR
#define QXEM_PYTHON_INSTALL_DIR "lib/python3/dist-packages"
#endif

namespace qxem::cli {

namespace fs = std::filesystem;

std::optional<std::string> FindPythonPackage(const std::string& program) {
  std::error_code ec;
  const fs::path bin = fs::path(program).parent_path();
  // The build tree (build/cli/qxem beside build/python/qxem), then the
  // installed layout (bin/qxem under the prefix). The Debian package moves
  // the package to Debian's own lib/python3/dist-packages.
  for (const fs::path& dir : {bin / ".." / "python", bin / ".." / QXEM_PYTHON_INSTALL_DIR,
                              bin / ".." / "lib/python3/dist-packages"}) {
    if (fs::is_regular_file(dir / "qxem" / "plot.py", ec)) {
      return fs::weakly_canonical(dir, ec).string();
    }
  }
  return std::nullopt;
}

std::vector<std::string> PlotArguments(const std::string& python, const std::vector<std::string>& args) {
  std::vector<std::string> argv{python, "-m", "qxem.plot"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace {

std::string ThisProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

[[noreturn]] void StartPython(const std::vector<std::string>& args) {
  if (const auto dir = FindPythonPackage(ThisProgram())) {
    const char* old = std::getenv("PYTHONPATH");
    const std::string path = *dir + (old && *old ? std::string(":") + old : std::string());
    ::setenv("PYTHONPATH", path.c_str(), 1);
  }
  // The pictures' messages and --help name the command the user typed.
  ::setenv("QXEM_PLOT_PROG", "qxem plot", 1);
  // The command ignores these for its own writes; Python sets its own.
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGXFSZ, SIG_DFL);
  std::vector<std::string> argv = PlotArguments(QXEM_PYTHON, args);
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(raw[0], raw.data());
  if (errno == ENOENT) {
    // No Debian interpreter there: whichever python3 is on the PATH.
    std::string python3 = "python3";
    raw[0] = python3.data();
    ::execvp(raw[0], raw.data());
  }
  throw CommandError(kExitIoFailure, std::string("cannot start ") + QXEM_PYTHON + ": " +
                                         std::strerror(errno) +
                                         " (the pictures need Debian's python3-matplotlib)");
}

}  // namespace

void AddPlotCommand(CLI::App& app, CommandResult& result) {
  CLI::App* sub = app.add_subcommand(
      "plot",
      "Draw a picture (sounding, sensitivity, section, ...) to a PNG or SVG file with the Python "
      "package; qxem plot --help tells more");
  // Every argument, options and --help too, goes to the pictures as it is.
  sub->prefix_command();
  sub->allow_extras();
  sub->set_help_flag();
  sub->callback([sub, &result] {
    StartPython(sub->remaining());
    result.status = kExitIoFailure;
  });
}

}  // namespace qxem::cli
