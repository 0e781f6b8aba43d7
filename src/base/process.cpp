/*
 * Runs one child to its end, collecting its output through pipes within limits. RunProcess spawns
 * the child, drains the pipes until both reach end of file, then waits for the exit. Both waits
 * also watch the context, and its end kills and reaps the child. A failed exit still returns
 * whatever output was collected beside the error status.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tovali {
namespace {

constexpr const char* kNice = "/usr/bin/nice";

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // Lower-cased to read on after the prefix: "Killed" becomes "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

// Closes descriptors on every path out of run_process.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errors::FromErrno(errno, "pipe"));
    read = fds[0];
    write = fds[1];
    return {};
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    // Reset to -1 so that the destructor does not close the same number twice.
    write = -1;
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
};

// The pid must not have been reaped yet, or the number could belong to another process. Waiting
// after the kill keeps the child from staying behind as a zombie.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessRun RunProcess(const ContextPtr& ctx, const ProcessOptions& options) {
  ProcessRun run;
  if (options.args.empty()) {
    run.status = Fail("fork/exec: no program given");
    return run;
  }
  if (auto status = ctx->Check(); !status) {
    run.status = status;
    return run;
  }

  std::vector<std::string> args;
  // The program then becomes an argument of nice, so one that cannot be started shows up as a
  // failed exit status, not as a spawn error.
  if (options.low_priority) args = {kNice, "-n", "10"};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // These pointers refer into the strings of args, which must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Pipe out, err;
  if (options.capture_stdout) {
    if (auto status = out.Open(); !status) return {status, {}, {}};
  }
  if (options.capture_stderr) {
    if (auto status = err.Open(); !status) return {status, {}, {}};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) {
    // The pipe ends are close-on-exec; the duplicate on descriptor 1 is not, so the child keeps
    // just that one.
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with default signal handling, whatever this process ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, which is why errno is not consulted below.
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its write ends, or the reads below would never see end of file.
  out.CloseWrite();
  err.CloseWrite();
  if (spawned != 0) {
    run.status = Fail(errors::FromErrno(spawned, "fork/exec", argv[0]));
    return run;
  }

  bool overflow = false;
  char buffer[65536];
  while (out.read >= 0 || err.read >= 0) {
    // poll ignores negative descriptors and leaves their revents zero, so a closed or uncaptured
    // stream simply drops out. With neither captured, the loop is skipped.
    pollfd fds[3] = {{ctx->Fd(), POLLIN, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ctx->Done()) {
      KillAndReap(pid);
      run.status = Fail(ctx->Err());
      return run;
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(out.read, buffer, sizeof buffer);
      if (n <= 0) {
        // End of file and a read error both end this stream; the exit status decides the result
        // later.
        out.CloseRead();
      } else if (run.out.size() + static_cast<std::size_t>(n) > options.stdout_limit) {
        // Too much output fails the run instead of being cut: with a limit of 100 and 90 bytes
        // held, 10 more fit and 11 do not.
        overflow = true;
        break;
      } else {
        run.out.append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::read(err.read, buffer, sizeof buffer);
      if (n <= 0) {
        err.CloseRead();
      } else if (run.err.size() < options.stderr_limit) {
        // Excess here is dropped, but reading goes on, since a full pipe would block the child.
        run.err.append(buffer, std::min(static_cast<std::size_t>(n),
                                        options.stderr_limit - run.err.size()));
      }
    }
  }
  if (overflow) {
    KillAndReap(pid);
    run.status = Fail(options.stdout_overflow);
    return run;
  }

  // The pipes are closed; the process may still be running. Wait for it
  // while watching the context.
  int status = 0;
  for (;;) {
    // Returns 0 while the child is running, which it may be long after closing its outputs.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      run.status = Fail(errors::FromErrno(errno, "wait"));
      return run;
    }
    // Sleeps up to 20 ms between checks, and wakes early when the context's descriptor becomes
    // readable.
    pollfd cancel = {ctx->Fd(), POLLIN, 0};
    ::poll(&cancel, 1, 20);
    if (ctx->Done()) {
      KillAndReap(pid);
      run.status = Fail(ctx->Err());
      return run;
    }
  }
  // An ended context takes precedence even over a child that exited with 0.
  if (ctx->Done()) {
    run.status = Fail(ctx->Err());
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.status = Fail(ExitText(status));
  }
  return run;
}

}  // namespace tovali
