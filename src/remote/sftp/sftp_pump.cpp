// The pump of a connection: sends the requests callers queue and reads each
// answer into its request as the channel delivers it.
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "remote/sftp/sftp_messages.h"
#include "remote/sftp/sftp_session.h"

namespace tovali::remote::sftp {
namespace {

using namespace std::chrono_literals;

// The longest a waiting thread sleeps before looking at its context again.
constexpr auto kWaitSlice = 20ms;
// Reads per turn of the pump before it lets go of the lock.
constexpr int kStepsPerTurn = 64;
// How long the pump waits inside libssh for answers before it looks at the
// queue again; requests queued meanwhile wait at most this long.
constexpr int kLibsshWaitMs = 2;
// The largest status or handle answer, and the largest answer at all: a read
// answer holds at most what was asked for.
constexpr std::uint32_t kMaxBody = 65536;
constexpr std::uint32_t kMaxMessage = 16 * 1024 * 1024;

Error Malformed() { return Lost("the server sent a malformed SFTP answer"); }

}  // namespace

void Session::Pump() {
  while (!stop_) {
    bool more = false;
    bool answers_due = false;
    if (callers_waiting_.load() == 0) {
      MutexLock lock(io_mu_);
      if (ended_) {
        FailAll(EndedError());
      } else if (auto exchanged = Exchange(); !exchanged) {
        Shutdown();
        FailAll(exchanged.error());
      } else {
        more = *exchanged;
      }
      answers_due = !in_flight_.empty() || incoming_.request;
    }
    if (more) continue;
    // Waits for answers, for new requests, or for WithSession to finish.
    pollfd fds[2] = {{pump_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
    const bool socket = answers_due && !ended_ && callers_waiting_.load() == 0;
    ::poll(fds, socket ? 2 : 1, -1);
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(pump_fd_, &count, sizeof count);
    }
  }
}

Result<bool> Session::Exchange() {
  for (int step = 0; step < kStepsPerTurn; ++step) {
    if (callers_waiting_.load() > 0) return false;
    if (auto sent = SendQueued(); !sent) return Fail(sent.error());
    auto received = Receive();
    if (!received) return Fail(received.error());
    if (*received) continue;
    // Dry for now. While answers are due and nothing waits to be sent, libssh
    // itself waits for the rest of the SSH packet it has begun: one poll per
    // socket read, where a wait of our own would add a second.
    if (in_flight_.empty() && !incoming_.request) return false;
    {
      MutexLock lock(queue_mu_);
      if (!queued_.empty()) continue;
    }
    int buffered = ssh_channel_poll_timeout(sftp_->channel, kLibsshWaitMs, 0);
    if (buffered < 0) return Fail(LastError("read"));
    if (buffered == 0) return false;
  }
  return true;
}

Status Session::SendQueued() {
  std::vector<std::shared_ptr<Request>> batch;
  {
    MutexLock lock(queue_mu_);
    batch.swap(queued_);
  }
  if (batch.empty()) return {};
  // One write, so that a batch of requests travels in one SSH packet.
  std::string wire;
  for (auto& request : batch) {
    wire += request->message;
    request->message = std::string();
    in_flight_.push_back(std::move(request));
  }
  std::size_t sent = 0;
  while (sent < wire.size()) {
    int n = ssh_channel_write(sftp_->channel, wire.data() + sent, static_cast<std::uint32_t>(wire.size() - sent));
    if (n <= 0) return Fail(LastError("write"));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> Session::ReadChannel(char* to, std::size_t want) {
  int n = ssh_channel_read_nonblocking(sftp_->channel, to, static_cast<std::uint32_t>(want), 0);
  if (n < 0) return Fail(LastError("read"));
  return static_cast<std::size_t>(n);
}

Result<bool> Session::Receive() {
  Incoming& in = incoming_;
  char* to = nullptr;
  std::size_t want = 0;
  switch (in.part) {
    case Incoming::Part::kHeader:
      to = in.head + in.got;
      want = kHeaderSize - in.got;
      break;
    case Incoming::Part::kDataLength:
      to = in.head + kHeaderSize + in.got;
      want = 4 - in.got;
      break;
    case Incoming::Part::kData:
      to = in.request->data.data() + in.got;
      want = in.request->data.size() - in.got;
      break;
    case Incoming::Part::kBody:
      to = in.body.data() + in.got;
      want = in.body.size() - in.got;
      break;
    case Incoming::Part::kSkip:
      in.body.resize(std::min<std::size_t>(in.left, kMaxBody));
      to = in.body.data();
      want = in.body.size();
      break;
  }
  if (want > 0) {
    auto n = ReadChannel(to, want);
    if (!n) return Fail(n.error());
    if (*n == 0) return false;
    if (in.part == Incoming::Part::kSkip) {
      in.left -= static_cast<std::uint32_t>(*n);
      if (in.left > 0) return true;
    } else {
      in.got += *n;
      if (*n < want) return true;
    }
  }

  // The current part is complete.
  switch (in.part) {
    case Incoming::Part::kHeader:
      if (auto started = StartAnswer(); !started) return Fail(started.error());
      break;
    case Incoming::Part::kDataLength:
      if (auto started = StartData(); !started) return Fail(started.error());
      break;
    case Incoming::Part::kData:
      if (in.left > 0) {
        in.part = Incoming::Part::kSkip;
      } else {
        Answer(in.request->data.size());
      }
      break;
    case Incoming::Part::kSkip: {
      auto size = in.request->data.size();
      Answer(size);
      break;
    }
    case Incoming::Part::kBody:
      FinishBody();
      break;
  }
  return true;
}

Status Session::StartAnswer() {
  Incoming& in = incoming_;
  const std::uint32_t length = LoadU32(in.head);
  in.type = static_cast<std::uint8_t>(in.head[4]);
  const std::uint32_t id = LoadU32(in.head + 5);
  if (length < kHeaderSize - 4 || length > kMaxMessage) return Fail(Malformed());
  in.left = length - (kHeaderSize - 4);
  auto asked = std::find_if(in_flight_.begin(), in_flight_.end(), [id](const auto& r) { return r->id == id; });
  if (asked == in_flight_.end()) return Fail(Malformed());
  in.request = std::move(*asked);
  in_flight_.erase(asked);
  in.got = 0;
  if (in.type == kFxpData && in.request->kind == Request::Kind::kRead) {
    in.part = Incoming::Part::kDataLength;
    return {};
  }
  if (in.left > kMaxBody) return Fail(Malformed());
  in.body.resize(in.left);
  in.left = 0;
  in.part = Incoming::Part::kBody;
  return {};
}

Status Session::StartData() {
  Incoming& in = incoming_;
  const std::uint32_t count = LoadU32(in.head + kHeaderSize);
  if (in.left < 4 || count > in.left - 4 || count > in.request->length) return Fail(Malformed());
  in.left -= 4 + count;
  // Sized without zero-filling: the answer overwrites every byte.
  in.request->data.resize_and_overwrite(count, [count](char*, std::size_t) { return count; });
  in.got = 0;
  in.part = Incoming::Part::kData;
  return {};
}

void Session::FinishBody() {
  Incoming& in = incoming_;
  const Request& request = *in.request;
  std::string_view body = in.body;
  if (in.type == kFxpHandle && request.kind == Request::Kind::kOpen) {
    std::size_t at = 0;
    auto handle = TakeString(body, at);
    if (!handle) return Answer(Fail(Malformed()));
    in.request->data = std::string(*handle);
    return Answer(0);
  }
  if (in.type != kFxpStatus || body.size() < 4) return Answer(Fail(Malformed()));
  const std::uint32_t code = LoadU32(body.data());
  std::size_t at = 4;
  std::string_view message = TakeString(body, at).value_or("");
  if (request.kind == Request::Kind::kRead && code == kFxEof) {
    in.request->data.clear();
    return Answer(0);
  }
  if (request.kind == Request::Kind::kClose) return Answer(0);
  if (code == kFxOk) return Answer(Fail(Malformed()));
  Answer(Fail(StatusError(request.what, code, message)));
}

void Session::Answer(Result<std::size_t> result) {
  Incoming& in = incoming_;
  std::shared_ptr<Request> request = std::move(in.request);
  in.part = Incoming::Part::kHeader;
  in.got = 0;
  in.left = 0;
  in.body.clear();
  request->result = std::move(result);
  if (request->kind == Request::Kind::kOpen && request->settled.exchange(true) && request->result) {
    // Its caller gave up waiting: nobody will close the handle but us.
    CloseHandle(request->data);
  }
  request->done.Fire();
}

void Session::FailAll(const Error& error) {
  std::vector<std::shared_ptr<Request>> queued;
  {
    MutexLock lock(queue_mu_);
    queued.swap(queued_);
  }
  auto fail = [&](const std::shared_ptr<Request>& request) {
    request->result = Fail(error);
    if (request->kind == Request::Kind::kOpen) request->settled = true;
    request->done.Fire();
  };
  if (incoming_.request) fail(incoming_.request);
  incoming_ = Incoming{};
  for (const auto& request : in_flight_) fail(request);
  in_flight_.clear();
  for (const auto& request : queued) fail(request);
}

Status Session::Drain(const ContextPtr& ctx) {
  while (!in_flight_.empty() || incoming_.request) {
    if (ended_) {
      Error error = LastError("read");
      FailAll(error);
      return Fail(error);
    }
    auto received = Receive();
    if (!received) {
      Shutdown();
      FailAll(received.error());
      return Fail(received.error());
    }
    if (*received) continue;
    if (ctx->Done()) return Fail(ctx->Err());
    WaitReadable(ctx, kWaitSlice);
  }
  return {};
}

}  // namespace tovali::remote::sftp
