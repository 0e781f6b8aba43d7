#include "shell/airplay/local_receiver.h"

#include <mpv/client.h>

#include <QByteArray>
#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Nothing is shown or heard: the window's own player stays the one the
// user sees, paused, as it would be with a receiver on the network.
const char* const kOptions[][2] = {
    {"vo", "null"},       {"ao", "null"},        {"config", "no"},  {"terminal", "no"},
    {"input-default-bindings", "no"}, {"osc", "no"}, {"ytdl", "no"},  {"keep-open", "yes"},
    {"cache", "yes"},     {"cache-secs", "30"},  {"network-timeout", "20"},
};

enum Property : quint64 { TimePos = 1, Duration, Pause, CacheState, EofReached };

void wakeup(void* context) {
  auto* receiver = static_cast<TovaliAirPlayLocalReceiver*>(context);
  QMetaObject::invokeMethod(receiver, [receiver] { receiver->drainEvents(); }, Qt::QueuedConnection);
}

const mpv_node* member(const mpv_node& map, const char* key) {
  if (map.format != MPV_FORMAT_NODE_MAP) return nullptr;
  for (int i = 0; i < map.u.list->num; ++i) {
    if (qstrcmp(map.u.list->keys[i], key) == 0) return &map.u.list->values[i];
  }
  return nullptr;
}

double number(const mpv_node* node) {
  if (!node) return std::numeric_limits<double>::quiet_NaN();
  if (node->format == MPV_FORMAT_DOUBLE) return node->u.double_;
  if (node->format == MPV_FORMAT_INT64) return static_cast<double>(node->u.int64);
  return std::numeric_limits<double>::quiet_NaN();
}

QList<TovaliAirPlayTimeRange> seekableRanges(const mpv_node& state) {
  QList<TovaliAirPlayTimeRange> list;
  const mpv_node* ranges = member(state, "seekable-ranges");
  if (!ranges || ranges->format != MPV_FORMAT_NODE_ARRAY) return list;
  for (int i = 0; i < ranges->u.list->num; ++i) {
    const mpv_node& range = ranges->u.list->values[i];
    double start = number(member(range, "start")), end = number(member(range, "end"));
    if (std::isfinite(start) && std::isfinite(end) && end >= start) list.append({start, end - start});
  }
  return list;
}

}  // namespace

TovaliAirPlayLocalReceiver::TovaliAirPlayLocalReceiver(QObject* parent) : TovaliAirPlayReceiver(parent) {
  mpv_handle* handle = mpv_create();
  if (!handle) return;
  for (const auto& option : kOptions) mpv_set_option_string(handle, option[0], option[1]);
  if (mpv_initialize(handle) < 0) {
    mpv_terminate_destroy(handle);
    return;
  }
  mpv_ = handle;
  mpv_observe_property(mpv_, TimePos, "time-pos", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv_, Duration, "duration", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv_, Pause, "pause", MPV_FORMAT_FLAG);
  mpv_observe_property(mpv_, CacheState, "demuxer-cache-state", MPV_FORMAT_NODE);
  mpv_observe_property(mpv_, EofReached, "eof-reached", MPV_FORMAT_FLAG);
  mpv_set_wakeup_callback(mpv_, wakeup, this);
}

TovaliAirPlayLocalReceiver::~TovaliAirPlayLocalReceiver() {
  if (!mpv_) return;
  mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
  mpv_terminate_destroy(mpv_);
}

void TovaliAirPlayLocalReceiver::command(const QStringList& args, Done done) {
  if (!mpv_) {
    if (done) done(false);
    return;
  }
  QList<QByteArray> texts;
  for (const QString& arg : args) texts.append(arg.toUtf8());
  std::vector<const char*> list;
  for (const QByteArray& text : texts) list.push_back(text.constData());
  list.push_back(nullptr);
  quint64 reply = done ? nextReply_++ : 0;
  if (mpv_command_async(mpv_, reply, list.data()) < 0) {
    if (done) done(false);
    return;
  }
  if (done) replies_.insert(reply, std::move(done));
}

void TovaliAirPlayLocalReceiver::play(const QUrl& url, double startSeconds, double durationSeconds, Done done) {
  (void)durationSeconds;
  if (!mpv_) {
    info_.failed = true;
    emit infoChanged();
    if (done) done(false);
    return;
  }
  // Commands run in the order queued, so both options apply to this file.
  command({"set", "start", QString::asprintf("%.6f", std::isfinite(startSeconds) ? std::max(startSeconds, 0.0) : 0.0)});
  command({"set", "sid", subtitle_ >= 0 ? QString::number(subtitle_ + 1) : QStringLiteral("no")});
  command({"loadfile", url.toString(QUrl::FullyEncoded)}, std::move(done));
}

void TovaliAirPlayLocalReceiver::scrub(double seconds, Done done) {
  if (loaded_) {
    seekNow({seconds, std::move(done)});
    return;
  }
  // Only the latest target matters once the file is there.
  if (pendingScrub_ && pendingScrub_->done) pendingScrub_->done(false);
  pendingScrub_ = Scrub{seconds, std::move(done)};
}

void TovaliAirPlayLocalReceiver::seekNow(const Scrub& scrub) {
  command({"seek", QString::asprintf("%.6f", scrub.seconds), "absolute+exact"},
          [this, seconds = scrub.seconds, done = scrub.done](bool accepted) {
            if (accepted) info_.position = seconds;
            if (done) done(accepted);
          });
}

void TovaliAirPlayLocalReceiver::rate(double value) {
  info_.rate = value;
  command({"set", "pause", value > 0 ? "no" : "yes"});
}

void TovaliAirPlayLocalReceiver::stop() {
  if (stopped_) return;
  stopped_ = true;
  command({"stop"});
}

void TovaliAirPlayLocalReceiver::setBufferSeconds(double seconds) {
  command({"set", "cache-secs", QString::asprintf("%.0f", seconds)});
}

void TovaliAirPlayLocalReceiver::drainEvents() {
  bool changed = false;
  while (mpv_) {
    mpv_event* event = mpv_wait_event(mpv_, 0);
    if (event->event_id == MPV_EVENT_NONE) break;
    switch (event->event_id) {
      case MPV_EVENT_FILE_LOADED:
        loaded_ = true;
        info_.readyToPlay = true;
        changed = true;
        if (pendingScrub_) {
          Scrub scrub = *pendingScrub_;
          pendingScrub_.reset();
          seekNow(scrub);
        }
        break;
      case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(event->data);
        if (end->reason == MPV_END_FILE_REASON_ERROR) {
          info_.failed = true;
          changed = true;
        }
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* property = static_cast<mpv_event_property*>(event->data);
        propertyChanged(event->reply_userdata, property->format, property->data);
        changed = true;
        break;
      }
      case MPV_EVENT_COMMAND_REPLY: {
        Done done = replies_.take(event->reply_userdata);
        if (done) done(event->error >= 0);
        break;
      }
      default:
        break;
    }
  }
  if (changed && !stopped_) emit infoChanged();
}

void TovaliAirPlayLocalReceiver::propertyChanged(quint64 id, int format, void* data) {
  if (format == MPV_FORMAT_NONE || !data) {
    // The property is unavailable, as between files.
    if (id == TimePos) info_.position = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  switch (id) {
    case TimePos:
      info_.position = *static_cast<double*>(data);
      break;
    case Duration:
      info_.duration = *static_cast<double*>(data);
      break;
    case Pause:
      info_.rate = *static_cast<int*>(data) ? 0 : 1;
      break;
    case CacheState:
      info_.seekable = seekableRanges(*static_cast<mpv_node*>(data));
      info_.loaded = info_.seekable;
      break;
    case EofReached:
      info_.ended = *static_cast<int*>(data) != 0;
      break;
    default:
      break;
  }
}
