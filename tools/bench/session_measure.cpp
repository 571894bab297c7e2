// Times a scripted session of ten reports to disk files, as a user at the
// keyboard would run it, and reports the wall time and the peak memory of
// the program.
//
//   session_measure PATH-TO-qx71 [RUNS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The names REPORT1.TXT to REPORT10.TXT differ, so no report of a session reuses another's file.
// Reports 1 to 9 are followed by N and Y, the tenth by Y and Y, which ends the script.
std::string Session() {
  std::string in = "5\nY\n1.5,120\n3 40\n8,300\n20 15\n60\nY\n";
  for (int report = 1; report <= 10; ++report) {
    in += "REPORT" + std::to_string(report) + ".TXT\n";
    in += report < 10 ? "N\nY\n" : "Y\nY\n";
  }
  return in;
}

struct Sample {
  double ms;
  long peak_kib;
};

// The time spans fork, exec, the session and the child's exit, not the session alone.
Sample RunOnce(const std::string& binary, const std::string& input, const std::filesystem::path& dir) {
  int in[2];
  if (pipe(in) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // While the child held this write end, its own standard input could never reach end of file.
    close(in[1]);
    // The reports land in dir because the child changes directory before exec. A failure here or
    // in execl leaves a nonzero status, which the parent rejects.
    if (freopen("/dev/null", "w", stdout) == nullptr || chdir(dir.c_str()) != 0) _exit(126);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // The whole session fits in the pipe's buffer.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  // Ends the input, so a program that reads past the script sees end of file instead of blocking
  // wait4 forever.
  close(in[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "session_measure: the session did not end normally\n");
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_measure PATH-TO-qx71 [RUNS]\n");
    return 2;
  }
  // Must be absolute, since the child resolves it after its chdir.
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string input = Session();
  const auto dir = std::filesystem::temp_directory_path() / ("qx71-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Sample> samples;
  for (int i = 0; i < runs; ++i) samples.push_back(RunOnce(binary, input, dir));
  // Counted before remove_all; runs share the directory and the names, so repeated names count
  // once.
  const std::size_t files = static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}));
  std::filesystem::remove_all(dir);
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  long peak = 0;
  for (const Sample& s : samples) peak = std::max(peak, s.peak_kib);
  // Relies on the sort by time: 20 runs give index 10, the upper of the two middle samples.
  std::printf("session of ten reports (%zu files), %d runs: median %.2f ms, best %.2f ms, "
              "peak memory %.2f MiB\n",
              files, runs, samples[samples.size() / 2].ms, samples.front().ms, peak / 1024.0);
  return 0;
}
