/*
 * Builds the arguments of a single ffmpeg run with several outputs: the HLS playlist with its
 * segments first, then a WebVTT file for each subtitle track. Order matters, since ffmpeg applies
 * options to the next file named after them, so each group of options must stay in front of its
 * own output. CaptionPath is shared with the code that reads the captions, which keeps both sides
 * on the same names.
 */
#include "delivery/hls_args.h"

#include "base/paths.h"

namespace tovali::delivery {

std::string CaptionPath(const std::string& folder, int subtitle) {
  return paths::Join({folder, "caption-" + std::to_string(subtitle) + ".vtt"});
}

std::vector<std::string> HlsArgs(const Info& info, const std::string& input, const std::string& folder) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1",
                                   "-rw_timeout", "20000000", "-copyts", "-start_at_zero", "-i", input};
  for (const Track& t : info.tracks) {
    if (t.disposition.attached_picture != 0) continue;
    if (t.type == "video" || t.type == "audio") {
      args.insert(args.end(), {"-map", "0:" + std::to_string(t.index)});
    }
  }
  // Timestamps stay on the input's timeline (from zero), so the WebVTT cue
  // times below line up with the segments without any shifting.
  args.insert(args.end(), {"-c", "copy", "-sn", "-map_metadata", "-1", "-avoid_negative_ts", "disabled",
                           "-f", "hls", "-hls_time", "6", "-hls_playlist_type", "event",
                           "-hls_flags", "independent_segments+temp_file",
                           "-hls_segment_options", "mpegts_copyts=1",
                           "-hls_segment_filename", paths::Join({folder, "seg-%06d.ts"}),
                           paths::Join({folder, "raw.m3u8"})});
  // Counts positions in the subtitle list, not stream indexes: subtitle streams 2 and 4 become
  // caption-0.vtt and caption-1.vtt.
  int number = 0;
  for (const Track& t : SubtitleTracks(info)) {
    args.insert(args.end(), {"-map", "0:" + std::to_string(t.index), "-c:s", "webvtt", "-f", "webvtt",
                             "-flush_packets", "1", CaptionPath(folder, number)});
    ++number;
  }
  return args;
}

}  // namespace tovali::delivery
