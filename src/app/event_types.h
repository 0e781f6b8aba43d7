// The "type" of every event the core sends to the shell, in one list.
// Every place that builds an event takes its type from here, so the list is
// complete; docs/protocol.md describes each one, and tests/app/protocol_test
// holds the two together.
#pragma once

#include <array>
#include <string_view>

namespace tovali::app::events {

// Messages and the transfer line.
inline constexpr char kStatus[] = "status";
inline constexpr char kError[] = "error";
inline constexpr char kTransfer[] = "transfer";

// Sources and saved profiles.
inline constexpr char kHosts[] = "hosts";
inline constexpr char kProfile[] = "profile";
inline constexpr char kConnected[] = "connected";
inline constexpr char kTrust[] = "trust";
inline constexpr char kHttpAuth[] = "http-auth";

// Browsing.
inline constexpr char kLoading[] = "loading";
inline constexpr char kListing[] = "listing";
inline constexpr char kThumbnail[] = "thumbnail";

// Playback.
inline constexpr char kStop[] = "stop";
inline constexpr char kPlay[] = "play";
inline constexpr char kPreparing[] = "preparing";
inline constexpr char kTorrentBuffering[] = "torrent-buffering";
inline constexpr char kTorrentStatus[] = "torrent-status";
inline constexpr char kPrepareError[] = "prepare-error";

// Seek previews and scene changes.
inline constexpr char kSeekPoints[] = "seek-points";
inline constexpr char kSeekPoint[] = "seek-point";
inline constexpr char kSeekWindow[] = "seek-window";
inline constexpr char kSceneStatus[] = "scene-status";
inline constexpr char kSceneSeek[] = "scene-seek";

// AirPlay.
inline constexpr char kAirPlayProgress[] = "airplay-progress";
inline constexpr char kAirPlayError[] = "airplay-error";
inline constexpr char kAirPlayReady[] = "airplay-ready";

inline constexpr auto kTypes = std::to_array<std::string_view>({
    kStatus, kError, kTransfer,
    kHosts, kProfile, kConnected, kTrust, kHttpAuth,
    kLoading, kListing, kThumbnail,
    kStop, kPlay, kPreparing, kTorrentBuffering, kTorrentStatus, kPrepareError,
    kSeekPoints, kSeekPoint, kSeekWindow, kSceneStatus, kSceneSeek,
    kAirPlayProgress, kAirPlayError, kAirPlayReady,
});

}  // namespace tovali::app::events
