#include "remote/ftp/ftp_client.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>

#include "base/text.h"

namespace tovali::remote {
namespace {

// No server needs more for one reply (a long welcome banner is a few KiB);
// the bounds keep a hostile one from making us buffer without end.
constexpr std::size_t kMaxReplyBytes = 64 << 10;
constexpr std::size_t kMaxReplyLines = 1000;
constexpr std::size_t kMaxListingBytes = 64 << 20;

// The server's refusal, shown to the user as the server worded it. A server
// that is out of connections says so with 421 or, on a login refused for
// that reason, in its own words.
Error ReplyError(int code, const std::string& text) {
  const std::string lowered = strings::AsciiLower(text);
  const bool exhausted = code == 421 || lowered.find("too many") != std::string::npos ||
                         lowered.find("connection limit") != std::string::npos;
  return Error::WithPayload(text.empty() ? std::to_string(code) : text, FtpReplyError{code, text},
                             exhausted ? ErrorKind::kResourceExhausted : ErrorKind::kOther);
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Numbered(std::string_view line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2]));
}

// Reply lines end up in sentences the user reads: control bytes (a NUL above
// all) would cut or garble them.
std::string Printable(std::string_view line) {
  std::string out(line);
  for (auto& c : out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
  }
  return out;
}

Error Malformed(std::string_view command, std::string_view text) {
  return Error("FTP: malformed " + std::string(command) + " reply: " + std::string(text));
}

}  // namespace

Status CheckFtpArgument(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) {
    return Fail("Names with line breaks cannot be used over FTP");
  }
  if (text.find('\0') != std::string::npos) {
    return Fail("Names with NUL bytes cannot be used over FTP");
  }
  return {};
}

Result<std::optional<FtpReply>> TakeFtpReply(std::string& buffered) {
  FtpReply reply;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = buffered.find('\n', start);
    if (newline == std::string::npos) {
      if (buffered.size() > kMaxReplyBytes) return Fail("FTP: reply too long");
      return std::nullopt;
    }
    if (newline >= kMaxReplyBytes || reply.lines.size() >= kMaxReplyLines) {
      return Fail("FTP: reply too long");
    }
    std::string_view line(buffered.data() + start, newline - start);
    start = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool is_numbered = Numbered(line);
    if (reply.lines.empty()) {
      if (!is_numbered) return Fail("FTP: malformed reply: " + Printable(line));
      reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    }
    reply.lines.push_back(Printable(line));
    // The block ends at the first line with the same code followed by a space.
    if (is_numbered && line.substr(0, 3) == std::string_view(reply.lines.front()).substr(0, 3) &&
        (line.size() == 3 || line[3] == ' ')) {
      reply.text = reply.lines.back();
      buffered.erase(0, start);
      return reply;
    }
  }
}

Result<int> ParseEpsvPort(std::string_view text) {
  // "229 Entering Extended Passive Mode (|||port|)"; the delimiter may be
  // any printable character other than a digit.
  auto open = text.find('(');
  if (open == std::string_view::npos) return Fail(Malformed("EPSV", text));
  std::string_view rest = text.substr(open + 1);
  if (rest.size() < 4) return Fail(Malformed("EPSV", text));
  const char delimiter = rest[0];
  if (delimiter < 33 || delimiter > 126 || std::isdigit(static_cast<unsigned char>(delimiter)) ||
      rest[1] != delimiter || rest[2] != delimiter) {
    return Fail(Malformed("EPSV", text));
  }
  rest.remove_prefix(3);
  auto end = rest.find(delimiter);
  if (end == std::string_view::npos || end + 1 >= rest.size() || rest[end + 1] != ')') {
    return Fail(Malformed("EPSV", text));
  }
  auto port = ParseFtpNumber(rest.substr(0, end), 1, 65535);
  if (!port) return Fail(Malformed("EPSV", text));
  return static_cast<int>(*port);
}

Result<int> ParsePasvPort(std::string_view text) {
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": six bytes.
  auto open = text.find('(');
  auto close = text.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return Fail(Malformed("PASV", text));
  }
  std::string_view inside = text.substr(open + 1, close - open - 1);
  std::array<std::int64_t, 6> numbers{};
  std::size_t count = 0;
  for (;;) {
    auto comma = inside.find(',');
    std::string_view field = inside.substr(0, comma);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    auto number = ParseFtpNumber(field, 0, 255);
    if (!number || count == numbers.size()) return Fail(Malformed("PASV", text));
    numbers[count++] = *number;
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  const auto port = numbers[4] * 256 + numbers[5];
  if (count != numbers.size() || port == 0) return Fail(Malformed("PASV", text));
  return static_cast<int>(port);
}

bool OffersMlst(const FtpReply& features) {
  for (std::string_view line : features.lines) {
    // The first and last lines start with the code ("211-", "211 "), the
    // feature lines between them with a space.
    if (Numbered(line) && line.size() >= 4 && (line[3] == '-' || line[3] == ' ')) {
      line.remove_prefix(4);
    }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (strings::EqualsIgnoreCase(line.substr(0, line.find(' ')), "MLST")) return true;
  }
  return false;
}

Result<std::unique_ptr<FtpClient>> FtpClient::Start(std::unique_ptr<TcpConn> control, DialFn dial) {
  std::unique_ptr<FtpClient> client(new FtpClient(std::move(control), std::move(dial)));
  auto greeting = client->ReadReply();
  if (!greeting) return Fail(greeting.error());
  if (greeting->code / 100 != 2) return Fail(ReplyError(greeting->code, greeting->text));
  return client;
}

Result<FtpReply> FtpClient::ReadReply() {
  char chunk[4096];
  for (;;) {
    auto reply = TakeFtpReply(buffered_);
    if (!reply) {
      broken_ = true;
      return Fail(reply.error());
    }
    if (*reply) return std::move(**reply);
    // Parse again only once a line has ended or the reply grew too long, so
    // that a server sending a byte at a time costs no more than a line at a time.
    bool line_ended = false;
    while (!line_ended && buffered_.size() <= kMaxReplyBytes) {
      auto n = control_->Read(chunk);
      if (!n) {
        broken_ = true;
        if (n.error().IsEof()) return Fail(errors::UnexpectedEof());
        return Fail(n.error());
      }
      buffered_.append(chunk, *n);
      line_ended = std::memchr(chunk, '\n', *n) != nullptr;
    }
  }
}

Result<FtpReply> FtpClient::Command(const std::string& line) {
  if (auto checked = CheckFtpArgument(line); !checked) return Fail(checked.error());
  if (auto sent = control_->WriteAll(line + "\r\n"); !sent) {
    broken_ = true;
    return Fail(sent.error());
  }
  return ReadReply();
}

Result<FtpReply> FtpClient::Expect(const std::string& line, char first_digit) {
  auto reply = Command(line);
  if (!reply) return reply;
  if (reply->text.empty() || reply->text[0] != first_digit) {
    return Fail(ReplyError(reply->code, reply->text));
  }
  return reply;
}

Status FtpClient::Login(const std::string& user, const std::string& password) {
  auto reply = Command("USER " + (user.empty() ? std::string("anonymous") : user));
  if (!reply) return Fail(reply.error());
  if (reply->code == 331) {
    reply = Command("PASS " + password);
    if (!reply) return Fail(reply.error());
  }
  if (reply->code != 230 && reply->code != 202) return Fail(ReplyError(reply->code, reply->text));
  if (auto binary = Expect("TYPE I", '2'); !binary) return Fail(binary.error());
  // FEAT is optional: a server that refuses it simply gets LIST. A reply that
  // cannot be read leaves the connection out of step, though.
  auto features = Command("FEAT");
  if (!features) return Fail(features.error());
  mlsd_ = features->code == 211 && OffersMlst(*features);
  return {};
}

Result<std::unique_ptr<TcpConn>> FtpClient::OpenData() {
  // Only the port of the reply is used, the address is the control
  // connection's: a server behind NAT may give a wrong one, a hostile one
  // another host to connect to.
  if (!epsv_failed_) {
    auto reply = Command("EPSV");
    if (!reply) return Fail(reply.error());
    if (reply->code == 229) {
      auto port = ParseEpsvPort(reply->text);
      if (!port) return Fail(port.error());
      auto data = dial_(control_->PeerAddress(), *port);
      if (data) (*data)->SetDeadline(deadline_);
      return data;
    }
    epsv_failed_ = true;
  }
  auto reply = Expect("PASV", '2');
  if (!reply) return Fail(reply.error());
  auto port = ParsePasvPort(reply->text);
  if (!port) return Fail(port.error());
  auto data = dial_(control_->PeerAddress(), *port);
  if (data) (*data)->SetDeadline(deadline_);
  return data;
}

Result<bool> FtpClient::ReadItems(TcpConn& data, bool mlsd, const ItemFn& each) {
  const std::int64_t now = UnixNow();
  std::string pending;   // the start of a line not ended yet
  bool overlong = false;  // the line in `pending` is past any usable length
  std::size_t total = 0;
  char chunk[65536];
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (overlong) {  // the end of a line already dropped
      overlong = false;
      return true;
    }
    if (line.empty()) return true;
    auto item = mlsd ? ParseMlsdLine(line) : ParseListLine(line, now);
    if (!item || !UsableFtpName(item->name)) return true;
    return each(std::move(*item));
  };
  for (;;) {
    auto n = data.Read(chunk);
    if (!n) {
      if (!n.error().IsEof()) return Fail(n.error());
      return pending.empty() || take_line(pending);
    }
    total += *n;
    if (total > kMaxListingBytes) return Fail("FTP: listing too large");
    pending.append(chunk, *n);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take_line(std::string_view(pending).substr(start, end - start))) return false;
    }
    pending.erase(0, start);
    // A line longer than any listing line is garbage: it is dropped whole
    // instead of kept growing.
    if (pending.size() > kMaxReplyBytes) {
      pending.clear();
      overlong = true;
    }
  }
}

void FtpClient::Abort() {
  MutexLock lock(abort_mu_);
  aborted_ = true;
  control_->Shutdown();
  if (data_ != nullptr) data_->Shutdown();
}

void FtpClient::WatchData(TcpConn* data) {
  MutexLock lock(abort_mu_);
  data_ = data;
  if (data_ != nullptr && aborted_) data_->Shutdown();
}

Status FtpClient::List(const std::string& path, const ItemFn& each) {
  if (auto checked = CheckFtpArgument(path); !checked) return Fail(checked.error());
  auto data = OpenData();
  if (!data) return Fail(data.error());
  WatchData(data->get());
  // Declared after `data`, so the connection is unwatched before it is closed.
  std::unique_ptr<FtpClient, void (*)(FtpClient*)> unwatch(
      this, [](FtpClient* client) { client->WatchData(nullptr); });
  const bool mlsd = mlsd_;
  auto started = Command((mlsd ? "MLSD " : "LIST ") + path);
  if (!started) return Fail(started.error());
  if (started->code / 100 != 1) return Fail(ReplyError(started->code, started->text));
  auto read = ReadItems(**data, mlsd, each);
  unwatch.reset();
  data->reset();
  if (!read) {
    // The server's reply to the cut-off transfer is still to come.
    broken_ = true;
    return Fail(read.error());
  }
  // Stopped before the end: the transfer is cut off like a download's.
  if (!*read) return CancelTransfer();
  auto finished = ReadReply();
  if (!finished) return Fail(finished.error());
  if (finished->code / 100 != 2) return Fail(ReplyError(finished->code, finished->text));
  return {};
}

Result<std::unique_ptr<TcpConn>> FtpClient::Retrieve(const std::string& path, std::int64_t offset) {
  if (auto checked = CheckFtpArgument(path); !checked) return Fail(checked.error());
  auto data = OpenData();
  if (!data) return Fail(data.error());
  if (offset > 0) {
    if (auto rest = Expect("REST " + std::to_string(offset), '3'); !rest) return Fail(rest.error());
  }
  auto started = Command("RETR " + path);
  if (!started) return Fail(started.error());
  if (started->code / 100 != 1) return Fail(ReplyError(started->code, started->text));
  return std::move(*data);
}

Status FtpClient::FinishTransfer() {
  auto reply = ReadReply();
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 != 2) return Fail(ReplyError(reply->code, reply->text));
  return {};
}

Status FtpClient::CancelTransfer() {
  // RFC 959 puts the Telnet interrupt and synch before ABOR so that a server
  // busy sending notices it; the closed data connection ends the transfer
  // anyway, so the plain command is enough. Servers then answer in their own
  // order: the transfer's reply (426 cut off, 451, or 226 or 250 when it had
  // finished) and ABOR's (225 or 226), or one 225 or 226 for both. The NOOP
  // behind the ABOR marks where those replies end, so that the next command
  // never takes one of them for its own.
  if (auto sent = control_->WriteAll("ABOR\r\nNOOP\r\n"); !sent) {
    broken_ = true;
    return sent;
  }
  constexpr int kMostBeforeNoop = 2;
  bool aborted = false;  // ABOR's own reply came
  for (int count = 0; count <= kMostBeforeNoop; ++count) {
    auto reply = ReadReply();
    if (!reply) return Fail(reply.error());
    // Until ABOR's reply came, a 200 could still be that reply.
    if (reply->code == 200 && aborted) return {};
    const bool answers_abor = reply->code == 225 || reply->code == 226;
    const bool ends_transfer = reply->code == 226 || reply->code == 250 || reply->code == 426 ||
                               reply->code == 451;
    if (!answers_abor && !ends_transfer) {
      broken_ = true;
      return Fail(ReplyError(reply->code, reply->text));
    }
    aborted = aborted || answers_abor;
  }
  broken_ = true;
  return Fail("FTP: more replies to ABOR than a server sends");
}

Status FtpClient::Rename(const std::string& from, const std::string& to) {
  if (auto checked = CheckFtpArgument(from); !checked) return checked;
  if (auto checked = CheckFtpArgument(to); !checked) return checked;
  if (auto asked = Expect("RNFR " + from, '3'); !asked) return Fail(asked.error());
  if (auto done = Expect("RNTO " + to, '2'); !done) return Fail(done.error());
  return {};
}

}  // namespace tovali::remote
