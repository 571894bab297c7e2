/*
 * Keeps a whole run in memory: console lines are cut from one scripted string, and output lands in
 * strings owned by the host. Sinks and files write through references into that host, so they must
 * not outlive it. RunOnFake starts the runtime on the host before calling the body, and turns the
 * exception thrown by Exit into a returned status.
 */
#include "platform/fake_host.h"

#include <algorithm>

#include "io/api.h"

namespace qx::platform {

class FakeHost::Input final : public LineInput {
 public:
  explicit Input(std::string typed) : typed_(std::move(typed)) {}
  std::optional<std::string> ReadLine(std::size_t max_chars) override {
    if (pos_ >= typed_.size()) return std::nullopt;
    std::size_t end = typed_.find('\n', pos_);
    if (end == std::string::npos) end = typed_.size();
    // Characters beyond max_chars are dropped, because pos_ then moves past the whole line. With
    // "abc\nde" and a limit of 2 the reads give "ab", "de", then nullopt.
    std::string line = typed_.substr(pos_, std::min(end - pos_, max_chars));
    pos_ = end + 1;
    return line;
  }

 private:
  std::string typed_;
  std::size_t pos_ = 0;
};

class FakeHost::Sink final : public ByteSink {
 public:
  Sink(std::string& bytes, int& closed) : bytes_(bytes), closed_(closed) {}
  ~Sink() override { ++closed_; }
  void Write(std::string_view bytes) override { bytes_.append(bytes); }

 private:
  std::string& bytes_;
  int& closed_;
};

class FakeHost::File final : public DiskFile {
 public:
  File(FakeHost& host, std::string name) : host_(host), name_(std::move(name)) {}
  std::size_t Write(std::string_view bytes) override {
    std::string& content = host_.files_[name_];
    std::size_t take = bytes.size();
    // With 4 bytes left, a write of 6 stores and returns 4 and leaves 0.
    if (host_.disk_space_) {
      take = std::min<std::uint64_t>(take, *host_.disk_space_);
      *host_.disk_space_ -= take;
    }
    content.append(bytes.substr(0, take));
    return take;
  }
  bool Close(std::uint64_t length) override {
    if (host_.fail_close_) return false;
    // A length beyond the content pads it with zero bytes, which the disk budget is not charged
    // for.
    host_.files_[name_].resize(length);
    return true;
  }

 private:
  FakeHost& host_;
  std::string name_;
};

FakeHost::FakeHost(std::string typed, std::string command_line)
    : input_(std::make_unique<Input>(std::move(typed))), command_line_(std::move(command_line)) {}

FakeHost::~FakeHost() = default;

LineInput& FakeHost::Console() { return *input_; }

void FakeHost::WriteStdout(std::string_view bytes) {
  if (stdout_fate_ != StdoutState::kIntact) return;
  // A write that exactly fills the room leaves the stream intact; the first one to exceed it keeps
  // the part that fits and sets the fate.
  if (stdout_room_ && bytes.size() > *stdout_room_) {
    bytes = bytes.substr(0, *stdout_room_);
    stdout_fate_ = stdout_loss_;
  }
  if (stdout_room_) *stdout_room_ -= bytes.size();
  stdout_.append(bytes);
}

std::unique_ptr<ByteSink> FakeHost::OpenPrinter() {
  return std::make_unique<Sink>(printer_, printer_closed_);
}

std::unique_ptr<ByteSink> FakeHost::OpenSerial() {
  return std::make_unique<Sink>(serial_, serial_closed_);
}

std::unique_ptr<DiskFile> FakeHost::CreateDiskFile(const std::string& name) {
  if (std::find(refused_.begin(), refused_.end(), name) != refused_.end()) return nullptr;
  files_[name].clear();
  return std::make_unique<File>(*this, name);
}

void FakeHost::Exit(int status) { throw ExitEvent{status}; }

// Exceptions other than ExitEvent pass through to the caller.
std::optional<int> RunOnFake(FakeHost& host, const std::function<void()>& body) {
  io::StartRun(host);
  try {
    body();
  } catch (const ExitEvent& exit) {
    return exit.status;
  }
  return std::nullopt;
}

}  // namespace qx::platform
