// The texts an HLS receiver reads, computed from the segments published so
// far: the master playlist naming the video and every subtitle track, the
// media playlists, and each subtitle track cut into one WebVTT document per
// segment. All of them use line feeds only.
#pragma once

#include <string>
#include <string_view>

#include "delivery/hls_index.h"
#include "delivery/media.h"

namespace tovali::delivery {

// The master playlist: one subtitle rendition per subtitle track (the
// default one as DEFAULT=YES) and the video's stream.
std::string MasterPlaylist(const Info& info);

// The media playlist of the video when `subtitle` is negative, else of that
// subtitle number; it ends with the end tag once the index is complete.
std::string MediaPlaylist(const HlsIndex& index, int subtitle);

// The WebVTT document of one segment window [start, end) in seconds, built
// from a subtitle track's whole WebVTT file. While the file is not
// `complete`, a last cue without its line end may be half written and is left
// out. Cues keep their times, which are on the segments' timeline.
std::string SegmentVtt(std::string_view text, bool complete, double start, double end);

// A WebVTT time, "mm:ss.ttt" or "hh:mm:ss.ttt", in seconds; -1 when it is
// not one.
double VttTime(std::string_view text);

}  // namespace tovali::delivery
