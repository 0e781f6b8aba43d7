#include "shell/player/player.h"

#include <mpv/client.h>

#include <QMetaObject>
#include <cstdio>

#include "shell/player/video.h"

namespace {

// The shell draws through the render API and takes its own keys, so libmpv
// reads no configuration, binds no keys and shows no controls of its own.
// Screenshots are PNGs in software, which keeps them off the render thread.
const char* const kOptions[][2] = {
    {"vo", "libmpv"},           {"hwdec", "auto"},
    {"config", "no"},           {"terminal", "no"},
    {"input-default-bindings", "no"}, {"osc", "no"},
    {"ytdl", "no"},             {"keep-open", "yes"},
    {"cache", "yes"},           {"cache-secs", "30"},
    {"demuxer-max-bytes", "64MiB"}, {"demuxer-max-back-bytes", "16MiB"},
    {"network-timeout", "20"},  {"screenshot-format", "png"},
    {"screenshot-png-compression", "2"}, {"screenshot-sw", "yes"},
};

// libmpv calls this on its own threads; it only queues a drain on the GUI thread.
void wakeup(void* context) {
  auto* player = static_cast<TovaliPlayer*>(context);
  QMetaObject::invokeMethod(player, [player] { player->drainEvents(); }, Qt::QueuedConnection);
}

}  // namespace

void TovaliPlayer::Terminate::operator()(mpv_handle* handle) const { mpv_terminate_destroy(handle); }

TovaliPlayer::TovaliPlayer(QObject* parent) : QObject(parent) {}

TovaliPlayer::~TovaliPlayer() { close(); }

QString TovaliPlayer::open(TovaliVideo* surface) {
  if (handle_) return {};
  std::unique_ptr<mpv_handle, Terminate> handle(mpv_create());
  if (!handle) return "Could not create the playback engine";
  for (const auto& option : kOptions) mpv_set_option_string(handle.get(), option[0], option[1]);
  if (int result = mpv_initialize(handle.get()); result < 0) {
    return QString("Playback initialization: %1").arg(mpv_error_string(result));
  }
  mpv_request_log_messages(handle.get(), "warn");
  handle_ = std::move(handle);
  surface_ = surface;
  if (surface_) surface_->setPlayer(handle_.get());
  for (std::size_t index = 0; index < observers_.size(); ++index) watch(index);
  mpv_set_wakeup_callback(handle_.get(), wakeup, this);
  return {};
}

void TovaliPlayer::close() {
  if (!handle_) return;
  mpv_set_wakeup_callback(handle_.get(), nullptr, nullptr);
  // A render context outliving its handle is undefined behaviour in libmpv.
  if (surface_) surface_->setPlayer(nullptr);
  surface_ = nullptr;
  handle_.reset();
}

void TovaliPlayer::command(const QStringList& args) {
  if (!handle_) return;
  QList<QByteArray> texts;
  for (const QString& arg : args) texts.append(arg.toUtf8());
  std::vector<const char*> list;
  for (const QByteArray& text : texts) list.push_back(text.constData());
  list.push_back(nullptr);
  if (int result = mpv_command_async(handle_.get(), 0, list.data()); result < 0) emit failed(mpv_error_string(result));
}

void TovaliPlayer::setOption(const QString& name, const QString& value) { command({"set", name, value}); }

void TovaliPlayer::observeDouble(const char* name, std::function<void(double)> handler) {
  observe(name, MPV_FORMAT_DOUBLE,
          [handler = std::move(handler)](void* data) { handler(*static_cast<double*>(data)); });
}

void TovaliPlayer::observeFlag(const char* name, std::function<void(bool)> handler) {
  observe(name, MPV_FORMAT_FLAG,
          [handler = std::move(handler)](void* data) { handler(*static_cast<int*>(data) != 0); });
}

void TovaliPlayer::observeText(const char* name, std::function<void(const QString&)> handler) {
  observe(name, MPV_FORMAT_STRING, [handler = std::move(handler)](void* data) {
    if (auto* text = *static_cast<char**>(data)) handler(QString::fromUtf8(text));
  });
}

void TovaliPlayer::observe(const char* name, int format, std::function<void(void*)> handler) {
  observers_.push_back({name, format, std::move(handler)});
  if (handle_) watch(observers_.size() - 1);
}

void TovaliPlayer::watch(std::size_t index) {
  const Observer& observer = observers_[index];
  mpv_observe_property(handle_.get(), index + 1, observer.name.constData(), static_cast<mpv_format>(observer.format));
}

void TovaliPlayer::drainEvents() {
  if (!handle_) return;
  // A handler may close the player, so the handle is checked on every turn.
  while (handle_) {
    mpv_event* event = mpv_wait_event(handle_.get(), 0);
    if (event->event_id == MPV_EVENT_NONE) break;
    if (ignoring_ && event->event_id != MPV_EVENT_LOG_MESSAGE) continue;
    switch (event->event_id) {
      case MPV_EVENT_LOG_MESSAGE: {
        auto* message = static_cast<mpv_event_log_message*>(event->data);
        std::fprintf(stderr, "mpv [%s]: %s", message->prefix, message->text);
        break;
      }
      case MPV_EVENT_FILE_LOADED:
        emit fileLoaded();
        break;
      case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(event->data);
        emit fileEnded(end->reason == MPV_END_FILE_REASON_ERROR ? QString(mpv_error_string(end->error)) : QString());
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* property = static_cast<mpv_event_property*>(event->data);
        if (property->format == MPV_FORMAT_NONE || !property->data) break;
        uint64_t id = event->reply_userdata;
        if (id >= 1 && id <= observers_.size()) observers_[id - 1].handler(property->data);
        break;
      }
      case MPV_EVENT_COMMAND_REPLY:
        if (event->error < 0) emit commandFailed(mpv_error_string(event->error));
        break;
      default:
        break;
    }
  }
  emit drained();
}
