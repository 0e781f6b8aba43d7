/*
 * Makes the small media files that the delivery tests probe and serve, by running the installed
 * ffmpeg on generated pictures and tones. Media and SegmentedMkv each keep a static folder and
 * fill it on the first call, so later calls return the same paths without running ffmpeg again. A
 * failed run in Ffmpeg is a fatal assertion, but that leaves only the helper: the maker goes on
 * and still returns its paths. RunTool asserts nothing and hands the outcome to its caller.
 */
#include "media_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "temp_dir.h"

namespace tovali::delivery::testing {
namespace {

// Returns void because ASSERT_TRUE, which leaves the function on failure, compiles only in a
// function without a result.
void Ffmpeg(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.capture_stderr = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  ProcessRun run = RunProcess(ctx, options);
  cancel();
  ASSERT_TRUE(run.status.has_value()) << run.status.error().Text() << ": " << run.err;
}

MediaFiles Make(const std::string& dir) {
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1",
                                          "-f", "lavfi", "-i", "sine=duration=1"};
  // The initialisers follow the field order of MediaFiles: mp4, mkv, mpeg4, audio, not_media.
  MediaFiles m{dir + "/h264.mp4", dir + "/subs.mkv", dir + "/mpeg4.mp4", dir + "/audio.m4a",
               dir + "/notes.txt"};
  std::vector<std::string> args = video;
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", m.mp4});
  Ffmpeg(args);

  EXPECT_TRUE(files::WriteAtomic(dir + "/subs.srt", "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n", 0600, ".srt-")
                  .has_value());
  args = video;
  // Inputs 0 and 1 are the picture and the tone, and input 2 is the subtitle file written just
  // above. The three -map options keep that order, so the subtitle track gets index 2, which the
  // probe tests rely on.
  args.insert(args.end(), {"-i", dir + "/subs.srt", "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "srt", m.mkv});
  Ffmpeg(args);

  args = video;
  args.insert(args.end(), {"-c:v", "mpeg4", "-c:a", "aac", m.mpeg4});
  Ffmpeg(args);

  Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", m.audio});

  EXPECT_TRUE(files::WriteAtomic(m.not_media, "just some notes, not a video\n", 0600, ".txt-").has_value());
  return m;
}

}  // namespace

const MediaFiles& Media() {
  // Static, so the files are made once and removed when the process exits.
  static const TempDir dir;
  // Must stay below dir: the folder has to exist before Make writes into it.
  static const MediaFiles files = Make(dir.path());
  return files;
}

namespace {

std::string MakeSegmentedMkv(const std::string& dir) {
  const std::string srt = dir + "/segmented.srt";
  EXPECT_TRUE(files::WriteAtomic(srt,
                                 "1\n00:00:00,500 --> 00:00:02,000\nFirst\n\n"
                                 "2\n00:00:05,000 --> 00:00:13,000\nAcross\n\n"
                                 "3\n00:00:25,000 --> 00:00:27,000\nLate\n\n",
                                 0600, ".srt-")
                  .has_value());
  const std::string mkv = dir + "/segmented.mkv";
  // At 10 frames a second, -g 20 allows at most 20 / 10 = 2 seconds between key frames.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=30", "-f", "lavfi", "-i",
          "sine=duration=30", "-i", srt, "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-g", "20",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "srt", mkv});
  return mkv;
}

}  // namespace

const std::string& SegmentedMkv() {
  static const TempDir dir;
  static const std::string path = MakeSegmentedMkv(dir.path());
  return path;
}

ProcessRun RunTool(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.capture_stdout = true;
  options.stdout_limit = 1 << 20;
  options.capture_stderr = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  ProcessRun run = RunProcess(ctx, options);
  cancel();
  return run;
}

}  // namespace tovali::delivery::testing
