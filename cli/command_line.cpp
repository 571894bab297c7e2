/*
 * Builds the application, runs the chosen subcommand inside parse, and turns whatever it throws
 * into a message on standard error and an exit status. Standard output is flushed last, so its
 * failure can still change the status.
 */
#include "cli/command_line.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "cli/output_file.h"

namespace qxem::cli {

int RunCommandLine(int argc, char** argv, const AddCommands& add_commands) {
  PrepareStandardStreams();

  CLI::App app("qxem: loop-loop electromagnetic readings of layered earths", "qxem");
  app.set_version_flag("--version", std::string("qxem ") + QXEM_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  // The option parser echoes the values it refuses: on one line too.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return OneLine(e.what()) + "\nRun with --help for more information.\n";
  });
  CommandResult result;
  add_commands(app, result);

  // Evaluated when a fault is caught, so it names the subcommand already parsed, as in "qxem
  // clean: ".
  auto prefix = [&app] {
    std::string name = "qxem";
    for (const CLI::App* sub : app.get_subcommands()) name += " " + sub->get_name();
    return name + ": ";
  };
  int status = kExitDone;
  try {
    app.parse(argc, argv);
    status = result.status;
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as parse errors, with exit code 0; other codes become
    // kExitBadInput.
    status = app.exit(e) == 0 ? kExitDone : kExitBadInput;
  } catch (const ReaderGone& e) {
    // ReaderGone and InputError derive from CommandError, so their handlers must stand before its
    // own.
    status = e.status();
  } catch (const InputError& e) {
    std::fprintf(stderr, "%s\n", OneLine(e.what()).c_str());
    status = e.status();
  } catch (const CommandError& e) {
    std::fprintf(stderr, "%s%s\n", prefix().c_str(), OneLine(e.what()).c_str());
    status = e.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%sout of memory\n", prefix().c_str());
    status = kExitIoFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s%s\n", prefix().c_str(), OneLine(e.what()).c_str());
    status = kExitIoFailure;
  }
  // Help and version text go through std::cout: a failed write of those
  // is a failure too.
  errno = 0;
  std::cout.flush();
  if (!std::cout && errno == EPIPE) {
    status = kExitReaderGone;
  } else if (!std::cout) {
    std::fprintf(stderr, "qxem: <stdout>: write failed\n");
    // An earlier failure keeps its own status.
    if (status == kExitDone) status = kExitIoFailure;
  }
  return status;
}

}  // namespace qxem::cli
