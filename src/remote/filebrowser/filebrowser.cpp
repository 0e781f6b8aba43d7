#include "remote/filebrowser/filebrowser.h"

#include <algorithm>
#include <istream>
#include <optional>
#include <streambuf>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "remote/errors.h"
#include "remote/http/http_file.h"
#include "remote/http/http_transfer.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxListing = 32 * 1024 * 1024;
constexpr int kMaxRequests = 5;  // the first request and four redirects

Error NotExist() { return Error("file does not exist", ErrorKind::kNotExist); }

// The body of an answer as a stream for the listing parser, so that the
// document is read as it arrives and never held whole. A failed read or a
// body over kMaxListing ends the stream; `error` then says why.
class BodyStream final : public std::streambuf {
 public:
  explicit BodyStream(http::Response& answer) : answer_(answer), buffer_(64 * 1024, '\0') {}
  std::optional<Error> error;

 private:
  int_type underflow() override {
    if (error) return traits_type::eof();
    auto n = answer_.Read(buffer_);
    if (!n) {
      if (!n.error().Is(ErrorKind::kEof)) error = n.error();
      return traits_type::eof();
    }
    total_ += *n;
    if (total_ > kMaxListing) {
      error = filebrowser::Failure("This File Browser folder listing exceeds the 32 MiB limit");
      return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *n);
    return *n == 0 ? underflow() : traits_type::to_int_type(buffer_[0]);
  }

  http::Response& answer_;
  std::string buffer_;
  std::size_t total_ = 0;
};

// An answer that passed the guard: closing it also ends the request's own
// context and its link to the source's.
class GuardedTransfer final : public http::Transfer {
 public:
  GuardedTransfer(std::unique_ptr<http::Transfer> inner, CancelFunc cancel, AfterDone stop)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), stop_(std::move(stop)) {}
  ~GuardedTransfer() override {
    inner_.reset();
    stop_.reset();
    cancel_();
  }
  int StatusCode() const override { return inner_->StatusCode(); }
  const std::string& Url() const override { return inner_->Url(); }
  std::optional<std::string> Header(std::string_view name) const override { return inner_->Header(name); }
  std::optional<std::int64_t> ContentLength() const override { return inner_->ContentLength(); }
  Result<std::size_t> Read(std::span<char> buffer) override { return inner_->Read(buffer); }
  std::string RedirectUrl() const override { return inner_->RedirectUrl(); }

 private:
  std::unique_ptr<http::Transfer> inner_;
  CancelFunc cancel_;
  AfterDone stop_;
};

// A source bound to one entry: reads go straight to that entry's download;
// everything else, Close included, is the server source's.
class FileBrowserFile final : public Fs, public RangeFs, public BoundedRangeFs {
 public:
  FileBrowserFile(std::shared_ptr<FileBrowserFs> source, Entry entry)
      : source_(std::move(source)), entry_(std::move(entry)) {}

  void Close() override { source_->Close(); }
  std::string Id() override { return source_->Id(); }
  Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) override {
    return source_->List(ctx, path);
  }
  Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override {
    return source_->Rename(ctx, from, to);
  }

  Result<std::unique_ptr<RangeReader>> OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                   std::int64_t start, std::int64_t end) override {
    if (path != entry_.path) return Fail(NotExist());
    auto file = source_->MediaFile(ctx, entry_);
    if (!file) return Fail(file.error());
    return (*file)->OpenRangeTo(ctx, (*file)->VideoEntry().path, start, end);
  }

  Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                 std::int64_t offset) override {
    return OpenRangeTo(ctx, path, offset, entry_.size);
  }

  ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                    std::int64_t offset) override {
    if (path != entry_.path) return {0, Fail(NotExist())};
    auto file = source_->MediaFile(ctx, entry_);
    if (!file) return {0, Fail(file.error())};
    return (*file)->ReadAt(ctx, (*file)->VideoEntry().path, buffer, offset);
  }

 private:
  std::shared_ptr<FileBrowserFs> source_;
  Entry entry_;
};

}  // namespace

// The shared download probe of one file.
struct FileBrowserFs::Media {
  Signal done;
  // Written by the probe before `done` fires and read only after it.
  std::shared_ptr<HttpFile> file;
  Status err;
  CancelFunc cancel;  // stops the probe
  // How many reads wait for the probe; changed only under the source's mu_,
  // which the analysis cannot name from here.
  int waiters = 0;
};

FileBrowserFs::FileBrowserFs(remote::Config config, const http::ClientOptions& options)
    : config_(std::move(config)), base_(config_.source), pool_(std::make_shared<http::Pool>(options)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  auto policy = [base = base_](http::Request& next, const std::vector<http::Request>& via) -> Status {
    if (static_cast<int>(via.size()) >= kMaxRequests || !filebrowser::Accepts(base, next.url)) {
      return Fail(filebrowser::Failure(
          "File Browser redirected outside its server URL; enter the final server URL"));
    }
    next.RemoveHeader("Referer");
    return {};
  };
  auto transport = [this](const ContextPtr& ctx, const std::shared_ptr<http::Pool>& pool,
                          const http::Request& request) { return RoundTrip(ctx, pool, request); };
  client_ = std::make_shared<http::Client>(pool_, std::move(policy), std::move(transport));
}

FileBrowserFs::~FileBrowserFs() { Close(); }

Result<std::unique_ptr<http::Transfer>> FileBrowserFs::RoundTrip(const ContextPtr& ctx,
                                                                 const std::shared_ptr<http::Pool>& pool,
                                                                 const http::Request& request) {
  if (!filebrowser::Accepts(base_, request.url)) {
    return Fail(filebrowser::Failure("File Browser request left its configured server URL"));
  }
  AfterDone stop;
  auto [request_ctx, cancel] = Joined(ctx, stop);
  std::string rejected;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = Token(request_ctx, rejected);
    if (!token) {
      cancel();
      return Fail(token.error());
    }
    http::Request guarded = request;
    guarded.RemoveHeader("Authorization");
    guarded.RemoveHeader("Cookie");
    guarded.RemoveHeader("Referer");
    guarded.SetHeader("X-Auth", *token);
    guarded.SetHeader("User-Agent", "Tovali");
    guarded.SetHeader("Accept-Encoding", "identity");
    auto sent = http::Transfer::Send(request_ctx, pool, guarded);
    if (!sent) {
      cancel();
      return Fail(sent.error());
    }
    const int status = (*sent)->StatusCode();
    if (status == 401 && attempt == 0) {
      // The server no longer takes this token: one fresh login, one retry.
      sent->reset();
      rejected = *token;
      continue;
    }
    if (status == 401 || status == 202 || status == 403) {
      sent->reset();
      cancel();
      return Fail(filebrowser::CheckStatus(status).error());
    }
    if ((*sent)->Header("X-Renew-Token") == "true") {
      MutexLock lock(mu_);
      if (value_ == *token) renew_at_ = Clock::now();
    }
    return std::unique_ptr<http::Transfer>(
        std::make_unique<GuardedTransfer>(std::move(*sent), cancel, std::move(stop)));
  }
  cancel();
  return Fail(filebrowser::CheckStatus(401).error());
}

Error FileBrowserFs::RequestError(const ContextPtr& ctx, const Error& error) const {
  if (ctx->Done()) return ctx->Err();
  if (ctx_->Done()) return ctx_->Err();
  if (error.As<SourceError>()) return error;
  return filebrowser::Failure("Could not read from File Browser; check the connection or reconnect");
}

Result<filebrowser::Folder> FileBrowserFs::FetchFolder(const ContextPtr& ctx, const std::string& path) {
  http::Request request;
  request.url = filebrowser::Endpoint(base_, "resources", path);
  auto sent = client_->Do(ctx, std::move(request));
  if (!sent) return Fail(RequestError(ctx, sent.error()));
  http::Response& answer = **sent;
  if (auto status = filebrowser::CheckStatus(answer.StatusCode()); !status) return Fail(status.error());
  BodyStream body(answer);
  std::istream input(&body);
  auto folder = filebrowser::ParseFolder(input, path);
  if (body.error) {
    if (body.error->As<SourceError>()) return Fail(*body.error);
    return Fail(RequestError(ctx, *body.error));
  }
  return folder;
}

Result<std::vector<Entry>> FileBrowserFs::List(const ContextPtr& ctx, const std::string& path) {
  const std::string folder = paths::Clean("/" + path);
  auto listed = FetchFolder(ctx, folder);
  if (!listed) return Fail(listed.error());
  if (!listed->is_dir) return Fail(filebrowser::Failure("Choose a folder in File Browser"));
  std::vector<Entry> entries = std::move(listed->entries);
  SortEntries(entries);
  // Only the folder listed last is kept for reads by path: reads of a played
  // entry go through ForEntry, which carries the entry itself.
  std::vector<Known> known;
  for (const auto& entry : entries) {
    if (!entry.dir) known.push_back({entry.path, entry.size, entry.modified, entry.video});
  }
  std::sort(known.begin(), known.end(), [](const Known& a, const Known& b) { return a.path < b.path; });
  MutexLock lock(mu_);
  known_.swap(known);
  return entries;
}

bool FileBrowserFs::ReadOnly() {
  MutexLock lock(mu_);
  return !claims_.rename;
}

Status FileBrowserFs::Rename(const ContextPtr& ctx, const std::string& from_path, const std::string& to_path) {
  const std::string from = paths::Clean("/" + from_path);
  const std::string to = paths::Clean("/" + to_path);
  if (from == "/" || to == "/" || from == to) {
    return Fail(filebrowser::Failure("Choose a different file or folder destination"));
  }
  if (ReadOnly()) {
    return Fail(filebrowser::Failure("Your File Browser account does not have rename permission",
                                     ErrorKind::kPermissionDenied));
  }
  http::Request request;
  request.method = "PATCH";
  // The server decodes the destination once more after the query itself.
  request.url = filebrowser::Endpoint(base_, "resources", from,
                                      {{"action", "rename"},
                                       {"destination", filebrowser::QueryEscape(to)},
                                       {"override", "false"},
                                       {"rename", "false"}});
  auto sent = client_->Do(ctx, std::move(request));
  if (!sent) return Fail(RequestError(ctx, sent.error()));
  if (auto status = filebrowser::CheckStatus((*sent)->StatusCode()); !status) return status;
  sent->reset();
  MutexLock lock(mu_);
  const std::string below = from + "/";
  std::erase_if(known_, [&](const Known& file) { return file.path == from || file.path.starts_with(below); });
  return {};
}

Result<Entry> FileBrowserFs::Bound(const std::string& path) {
  MutexLock lock(mu_);
  auto it = std::lower_bound(known_.begin(), known_.end(), path,
                             [](const Known& file, const std::string& wanted) { return file.path < wanted; });
  if (it == known_.end() || it->path != path) return Fail(NotExist());
  Entry entry;
  entry.name = paths::Base(it->path);
  entry.path = it->path;
  entry.size = it->size;
  entry.modified = it->modified;
  entry.video = it->video;
  return entry;
}

std::shared_ptr<Fs> FileBrowserFs::ForEntry(const Entry& entry) {
  return std::make_shared<FileBrowserFile>(shared_from_this(), entry);
}

Result<std::unique_ptr<RangeReader>> FileBrowserFs::OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                                std::int64_t offset, std::int64_t end) {
  auto entry = Bound(path);
  if (!entry) return Fail(entry.error());
  return FileBrowserFile(shared_from_this(), *entry).OpenRangeTo(ctx, path, offset, end);
}

Result<std::unique_ptr<RangeReader>> FileBrowserFs::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                              std::int64_t offset) {
  auto entry = Bound(path);
  if (!entry) return Fail(entry.error());
  return FileBrowserFile(shared_from_this(), *entry).OpenRange(ctx, path, offset);
}

ReadResult FileBrowserFs::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                                 std::int64_t offset) {
  auto entry = Bound(path);
  if (!entry) return {0, Fail(entry.error())};
  return FileBrowserFile(shared_from_this(), *entry).ReadAt(ctx, path, buffer, offset);
}

Result<std::shared_ptr<HttpFile>> FileBrowserFs::MediaFile(const ContextPtr& ctx, const Entry& entry) {
  const std::string nul(1, '\0');
  const std::string key = entry.path + nul + std::to_string(entry.size) + nul + std::to_string(entry.modified);
  std::shared_ptr<Media> media;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(errors::Canceled());
    if (!claims_.download) {
      return Fail(filebrowser::Failure("Your File Browser account does not have download/playback permission",
                                       ErrorKind::kPermissionDenied));
    }
    auto& slot = media_[key];
    if (!slot) {
      slot = std::make_shared<Media>();
      auto [probe_ctx, cancel] = Context::WithCancel(ctx_);
      slot->cancel = cancel;
      tasks_.Add();
      std::thread([this, media = slot, key, entry, probe_ctx = probe_ctx] {
        Probe(media, key, entry, probe_ctx);
        tasks_.Done();
      }).detach();
    }
    media = slot;
    ++media->waiters;
  }
  AfterDone stop;
  auto [wait_ctx, cancel] = Joined(ctx, stop);
  const bool finished = media->done.Wait(wait_ctx);
  stop.reset();
  cancel();
  {
    MutexLock lock(mu_);
    // Nobody waits for an unfinished probe any more: it is not worth finishing.
    if (--media->waiters == 0 && !finished && !media->done.Fired()) {
      media->cancel();
      if (auto it = media_.find(key); it != media_.end() && it->second == media) media_.erase(it);
    }
  }
  if (!finished) return Fail(ctx->Done() ? ctx->Err() : errors::Canceled());
  if (!media->err) return Fail(media->err.error());
  return media->file;
}

void FileBrowserFs::Probe(std::shared_ptr<Media> media, std::string key, Entry entry, ContextPtr ctx) {
  remote::Config download;
  download.source = filebrowser::Endpoint(base_, "raw", entry.path, {{"inline", "true"}});
  download.protocol = "filebrowser";
  download.path = "/";
  auto file = std::make_shared<HttpFile>(download, client_, false, true);
  Status probed = file->Probe(ctx);
  if (probed) {
    const Entry& found = file->VideoEntry();
    const bool resized = found.size != entry.size;
    const bool touched = found.modified != 0 && entry.modified != 0 &&
                         found.modified / 1'000'000'000 != entry.modified / 1'000'000'000;
    if (resized || touched) {
      probed = Fail(filebrowser::Failure("The File Browser video changed; refresh the folder and reopen it"));
    }
  }
  if (!probed) file->Close();
  {
    MutexLock lock(mu_);
    if (probed) {
      media->file = std::move(file);
    } else {
      media->err = probed;
      // The next read tries again.
      if (auto it = media_.find(key); it != media_.end() && it->second == media) media_.erase(it);
    }
  }
  media->cancel();
  media->done.Fire();
}

void FileBrowserFs::Close() {
  if (close_once_.exchange(true)) return;
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cancel_();
  tasks_.Wait();
  pool_->CloseIdleConnections();
}

Result<std::shared_ptr<FileBrowserFs>> OpenFileBrowser(const ContextPtr& ctx, const Config& settings,
                                                       const http::ClientOptions& options) {
  auto config = NormalizeFileBrowserConfig(settings);
  if (!config) return Fail(config.error());
  auto source = std::make_shared<FileBrowserFs>(*config, options);
  if (auto signed_in = source->SignIn(ctx); !signed_in) {
    source->Close();
    return Fail(signed_in.error());
  }
  return source;
}

Result<std::shared_ptr<FileBrowserFs>> OpenFileBrowser(const ContextPtr& ctx, const Config& config) {
  return OpenFileBrowser(ctx, config, http::ClientOptions{});
}

}  // namespace tovali::remote
