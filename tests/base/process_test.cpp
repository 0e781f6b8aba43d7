/*
 * Runs real child processes, mostly short shell scripts, and checks what is reported about them:
 * captured output, exit status or signal, failure to start, output limits and an ended context. A
 * script that would sleep for 30 seconds proves by the elapsed time that the child was killed and
 * not waited for. These tests need a Unix shell, and the priority test also needs /proc.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tovali {
namespace {

using namespace std::chrono_literals;

// Leaves capture and limits at their defaults; a test that wants output has to turn it on and set
// a bound for stdout.
ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.args = {"/bin/sh", "-c", script};
  return options;
}

TEST(Process, CapturesOutputsAndReportsExitStatus) {
  auto options = shell("printf out; printf err >&2; exit 0");
  options.capture_stdout = true;
  options.stdout_limit = 100;
  options.capture_stderr = true;
  auto run = RunProcess(Context::Background(), options);
  ASSERT_TRUE(run.status) << run.status.error().Text();
  EXPECT_EQ(run.out, "out");
  EXPECT_EQ(run.err, "err");

  struct Case {
    std::string script;
    std::string error;
  };
  // $$ is the shell's own process id, so the shell itself dies from the signal. If a child of the
  // shell were killed instead, the shell would exit normally with a status such as 137 (128 + 9).
  for (const auto& c : std::vector<Case>{
           {"exit 3", "exit status 3"},
           {"kill -9 $$", "signal: killed"},
           {"kill -SEGV $$", "signal: segmentation fault"},
       }) {
    auto failed = RunProcess(Context::Background(), shell(c.script));
    ASSERT_FALSE(failed.status) << c.script;
    EXPECT_EQ(failed.status.error().Text(), c.error);
  }
}

TEST(Process, MissingExecutableFailsToStart) {
  ProcessOptions options;
  options.args = {"/nonexistent/ffmpeg", "-version"};
  auto run = RunProcess(Context::Background(), options);
  ASSERT_FALSE(run.status);
  // The message names the path and the system's reason, which sets a failed start apart from a
  // program that ran and returned a status.
  EXPECT_EQ(run.status.error().Text(), "fork/exec /nonexistent/ffmpeg: No such file or directory");
}

TEST(Process, StandardInputIsNeverConnected) {
  // cat reads until its input ends. Were the input inherited from a terminal or an open pipe, it
  // could wait there and "done" would not be printed.
  auto options = shell("cat; echo done");
  options.capture_stdout = true;
  options.stdout_limit = 100;
  auto run = RunProcess(Context::Background(), options);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.out, "done\n");
}

TEST(Process, OutputPastTheBoundFailsWithTheCallersMessage) {
  // 5000 bytes exceed the limit of 4096, and the sleep then keeps the child alive. Returning
  // within 5 seconds shows that crossing the limit ends the run at once.
  auto options = shell("head -c 5000 /dev/zero; sleep 30");
  options.capture_stdout = true;
  options.stdout_limit = 4096;
  options.stdout_overflow = "media metadata too large";
  auto start = Clock::now();
  auto run = RunProcess(Context::Background(), options);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().Text(), "media metadata too large");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Process, DiscardedOutputIsNotCaptured) {
  auto run = RunProcess(Context::Background(), shell("echo hidden; echo hidden >&2"));
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(Process, EndingTheContextKillsAndReapsQuickly) {
  // Once while the child still holds its output open, once after it closed it.
  for (std::string script : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
    // In the second script the output pipes reach their end early while the child lives on, so the
    // context must still be watched while waiting for the exit, not just while reading.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto options = shell(script);
    options.capture_stdout = true;
    options.stdout_limit = 100;
    options.capture_stderr = true;
    auto start = Clock::now();
    auto run = RunProcess(ctx, options);
    auto took = Clock::now() - start;
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(run.status.error().IsDeadlineExceeded()) << script;
    EXPECT_LT(took, 200ms + 300ms) << script;  // generous: the bound is 100 ms, CI is busy
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The script would succeed if it ran to its end, so the error can only come from the context
  // canceled beforehand.
  auto run = RunProcess(ctx, shell("exit 0"));
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().IsCanceled());
}

TEST(Process, LowPriorityRunsThroughNice) {
  // Field 19 of this file is the nice value. "self" is the cut process, which inherits the value
  // from the shell.
  auto options = shell("cut -d' ' -f19 /proc/self/stat");
  options.low_priority = true;
  options.capture_stdout = true;
  options.stdout_limit = 100;
  auto run = RunProcess(Context::Background(), options);
  ASSERT_TRUE(run.status) << run.status.error().Text();
  // nice adds 10 by default, so this expects the test itself to run at nice value 0.
  EXPECT_EQ(run.out, "10\n");
}

}  // namespace
}  // namespace tovali
