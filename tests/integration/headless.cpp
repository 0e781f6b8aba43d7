/*
 * Runs the program under test as a child with a pipe on each standard stream and turns its output
 * into JSON events. Bytes flow from poll through fill into pending_, and next cuts them into
 * lines; until builds on next and keeps what it passes over. Standard error is collected on the
 * side at each fill, so that a full pipe cannot stall the child. finish closes the input, waits
 * and records the exit status, which tells the destructor whether there is still a process to
 * kill.
 */
#include "headless.h"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace tovali::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Headless::Headless(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the three duplicates made below. If it also held the write
  // end of its own input, closing in_ would never give it an end of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all = {TOVALI_HEADLESS};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of the vector, which must not change until the spawn is
  // done.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  // Entries given here replace the inherited ones of the same name.
  auto overridden = [&](const std::string& entry) {
    // The name keeps its '=', so an override of PATH matches "PATH=" but not "PATHEXT=".
    std::string name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : env) {
      if (e.compare(0, name.size(), name) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("spawn " + all[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps the opposite ends. Its copies of the child's ends are closed, or reading
  // would not reach an end of file when the child exits.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
}

Headless::~Headless() {
  // A status of 0 or more means finish has already reaped the child; its pid may belong to another
  // process by now.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Headless::send(const nlohmann::json& command) { send_text(command.dump()); }

void Headless::send_text(const std::string& line) {
  std::string text = line + "\n";
  // The result is dropped and SIGPIPE is ignored, so writing to a program that has exited does not
  // end the test process; the loss shows up as a missing event.
  [[maybe_unused]] auto written = ::write(in_, text.data(), text.size());
}

// True means that something was handled, perhaps only standard error, so callers must look at
// pending_ again. False stands for a timeout, a failed poll or the end of standard output.
bool Headless::fill(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[65536];
  if (fds[1].revents) drain_errors();
  if (fds[0].revents) {
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void Headless::drain_errors() {
  char buffer[65536];
  // Ends on an empty pipe as well as on end of file, which relies on err_ being non-blocking.
  for (;;) {
    ssize_t n = ::read(err_, buffer, sizeof buffer);
    if (n <= 0) return;
    errors_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> Headless::next(std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so a buffered line is returned even with a timeout of zero. A
    // partial line stays in pending_ until its newline arrives.
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return nlohmann::json::parse(line);
    }
    int left = remaining_ms(end);
    if (left == 0) return std::nullopt;
    if (!fill(std::chrono::milliseconds(left)) && remaining_ms(end) == 0) return std::nullopt;
  }
}

std::optional<nlohmann::json> Headless::until(const std::string& type,
                                              std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  // One deadline covers all events: with 20 s, an event after 15 s leaves 5 s for the rest.
  while (auto event = next(std::chrono::milliseconds(remaining_ms(end)))) {
    if ((*event)["type"] == type) return event;
    skipped.push_back(*event);
  }
  return std::nullopt;
}

// Call it once: after the child has been reaped, waitpid no longer returns its pid and the whole
// timeout would pass.
int Headless::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  auto end = Clock::now() + timeout;
  while (remaining_ms(end) > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal becomes 128 plus its number, as in a shell: SIGSEGV, 11, gives 139.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drain_errors();
      return status_;
    }
    // Doubles as the pause between checks and keeps both pipes moving, so a child with much left
    // to write can still exit. Events read here stay available to next.
    fill(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string Headless::errors() {
  drain_errors();
  return errors_;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> types(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"]);
  return out;
}

std::pair<int, int> picture_size(const std::string& path) {
  std::string command = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                        path + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {0, 0};
  int width = 0, height = 0;
  // Resets both, since a single parsed number would leave the width set.
  if (std::fscanf(out, "%d,%d", &width, &height) != 2) width = height = 0;
  ::pclose(out);
  return {width, height};
}

int run_headless(const std::vector<std::string>& args, std::string& errors,
                 const std::vector<std::string>& env) {
  Headless program(args, env);
  int status = program.finish();
  errors = program.errors();
  return status;
}

long long peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the name after blanks, which stoll skips, and it stops at the unit: 20480
    // kB gives 20971520. Ask while the process runs, as an exited one has no such line.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;  // written in kB
  }
  return -1;
}

}  // namespace tovali::testing
