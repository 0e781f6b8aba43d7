/*
 * Runs FTP commands over one control connection, where replies are matched to commands only by
 * their order. command sends a line and takes the next reply through read_reply, which leaves
 * surplus bytes in buffered_ for the following call; expect adds a check of the first digit. Start
 * has to consume the greeting before Login sends anything. A transfer opens its data connection
 * first and has a second reply after the data: List reads it itself, while after Retrieve the
 * caller must call FinishTransfer, or the next command would take that reply for its own.
 */
#include "remote/ftp_client.h"

#include <cctype>
#include <chrono>

namespace tovali::remote {
namespace {

Error reply_error(int code, const std::string& text) {
  return Error(text.empty() ? std::to_string(code) : text);
}

// Uses the wall clock, because the listing parser compares this value with calendar dates.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status check_ftp_argument(const std::string& text) {
  // A line break ends an FTP command, so the rest of such a name would reach the server as a
  // command of its own. command passes its whole line through this check before it adds the line
  // end.
  if (text.find_first_of("\r\n") != std::string::npos) {
    return fail("Names with line breaks cannot be used over FTP");
  }
  return {};
}

Result<std::unique_ptr<FtpClient>> FtpClient::Start(std::unique_ptr<TcpConn> control, DialFn dial) {
  std::unique_ptr<FtpClient> client(new FtpClient(std::move(control), std::move(dial)));
  auto greeting = client->read_reply();
  if (!greeting) return fail(greeting.error());
  // Only a 2xx greeting means ready; 220 passes, while 120 (ready later) and 421 become the error.
  if (greeting->code / 100 != 2) return fail(reply_error(greeting->code, greeting->text));
  return client;
}

Result<FtpClient::Reply> FtpClient::read_reply() {
  // A reply is "ddd text" or a block from "ddd-text" to a line "ddd text".
  std::string first_code;
  char chunk[4096];
  for (;;) {
    std::size_t newline;
    // Lines already received are used up before the socket is read again. Otherwise a reply that
    // arrived together with the previous one would be waited for in vain.
    while ((newline = buffered_.find('\n')) != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      bool numbered = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                      std::isdigit(static_cast<unsigned char>(line[1])) &&
                      std::isdigit(static_cast<unsigned char>(line[2]));
      if (first_code.empty()) {
        if (!numbered) return fail("FTP: malformed reply: " + line);
        first_code = line.substr(0, 3);
      }
      // In "211-Features", " MLST", "211 End" only the third line ends the reply: the first has a
      // dash after its code and the second has no code. A line with a different code inside the
      // block does not end it either.
      if (numbered && line.compare(0, 3, first_code) == 0 && (line.size() == 3 || line[3] == ' ')) {
        return Reply{std::stoi(first_code), line};
      }
    }
    // Complete lines have been taken out by now, so this bounds a single line whose end has not
    // come.
    if (buffered_.size() > 65536) return fail("FTP: reply too long");
    auto n = control_->Read(chunk);
    if (!n) {
      // A connection that closes while a reply is due has failed, so the plain end of data is
      // replaced by an error that cannot be taken for a normal finish.
      if (n.error().is_eof()) return fail(errors::unexpected_eof());
      return fail(n.error());
    }
    buffered_.append(chunk, *n);
  }
}

Result<FtpClient::Reply> FtpClient::command(const std::string& line) {
  if (auto checked = check_ftp_argument(line); !checked) return fail(checked.error());
  if (auto sent = control_->WriteAll(line + "\r\n"); !sent) return fail(sent.error());
  return read_reply();
}

Result<FtpClient::Reply> FtpClient::expect(const std::string& line, char first_digit) {
  auto reply = command(line);
  if (!reply) return reply;
  // The text still begins with the code, so its first character is the reply's class: '2' for
  // done, '3' for a further command wanted.
  if (reply->text.empty() || reply->text[0] != first_digit) {
    return fail(reply_error(reply->code, reply->text));
  }
  return reply;
}

Status FtpClient::Login(const std::string& user, const std::string& password) {
  auto reply = command("USER " + (user.empty() ? std::string("anonymous") : user));
  if (!reply) return fail(reply.error());
  // 331 asks for a password. A server that needs none answers USER with 230 at once, and both
  // paths meet in the check below.
  if (reply->code == 331) {
    reply = command("PASS " + password);
    if (!reply) return fail(reply.error());
  }
  if (reply->code != 230 && reply->code != 202) return fail(reply_error(reply->code, reply->text));
  // Binary mode keeps the server from converting line ends, which would change the files and make
  // byte offsets for REST unreliable.
  if (auto binary = expect("TYPE I", '2'); !binary) return fail(binary.error());
  // FEAT is optional; a server without it simply gets LIST.
  if (auto features = command("FEAT"); features && features->code == 211) {
    mlsd_ = features->text.find("MLST") != std::string::npos;
  }
  return {};
}

Result<std::unique_ptr<TcpConn>> FtpClient::open_data() {
  if (!epsv_failed_) {
    auto reply = command("EPSV");
    if (!reply) return fail(reply.error());
    if (reply->code == 229) {
      // "229 Entering Extended Passive Mode (|||port|)"
      auto open = reply->text.find("(|||");
      auto close = reply->text.find("|)", open == std::string::npos ? 0 : open);
      if (open == std::string::npos || close == std::string::npos) {
        return fail("FTP: malformed EPSV reply: " + reply->text);
      }
      int port = std::stoi(reply->text.substr(open + 4, close - open - 4));
      // An EPSV reply carries a port and no address, so the host is the peer of the control
      // connection.
      auto data = dial_(control_->peer_address(), port);
      if (data) (*data)->set_deadline(deadline_);
      return data;
    }
    // Remembered for the life of the client, so later transfers go straight to PASV without
    // another refused command.
    epsv_failed_ = true;
  }
  auto reply = expect("PASV", '2');
  if (!reply) return fail(reply.error());
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": only the port is used,
  // the address is the control connection's, as a server behind NAT may lie.
  auto open = reply->text.find('(');
  auto close = reply->text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) {
    return fail("FTP: malformed PASV reply: " + reply->text);
  }
  std::vector<int> numbers;
  std::string digits;
  // The added comma lets the last number be stored by the same branch as the others.
  for (char c : reply->text.substr(open + 1, close - open - 1) + ",") {
    if (c == ',') {
      if (digits.empty()) return fail("FTP: malformed PASV reply: " + reply->text);
      numbers.push_back(std::stoi(digits));
      digits.clear();
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
    }
  }
  if (numbers.size() != 6) return fail("FTP: malformed PASV reply: " + reply->text);
  // The port comes as two bytes, high one first: 195 and 80 give 195 * 256 + 80 = 50000.
  auto data = dial_(control_->peer_address(), numbers[4] * 256 + numbers[5]);
  if (data) (*data)->set_deadline(deadline_);
  return data;
}

Result<std::string> FtpClient::read_all(TcpConn& data) {
  std::string text;
  char chunk[65536];
  for (;;) {
    auto n = data.Read(chunk);
    if (!n) {
      // The server marks the end of a listing by closing the data connection, so this end of data
      // is the success case.
      if (n.error().is_eof()) return text;
      return fail(n.error());
    }
    text.append(chunk, *n);
    if (text.size() > (64u << 20)) return fail("FTP: listing too large");
  }
}

Result<std::vector<FtpItem>> FtpClient::List(const std::string& path) {
  auto data = open_data();
  if (!data) return fail(data.error());
  const bool mlsd = mlsd_;
  auto started = command((mlsd ? "MLSD " : "LIST ") + path);
  if (!started) return fail(started.error());
  // A 1xx reply announces the data. Anything else, such as 550 for a missing folder, is already
  // the final reply, and no second one is waited for.
  if (started->code / 100 != 1) return fail(reply_error(started->code, started->text));
  auto text = read_all(**data);
  data->reset();
  if (!text) return fail(text.error());
  auto finished = read_reply();
  if (!finished) return fail(finished.error());
  // A transfer the server reports as failed gives an error even though text arrived, so a listing
  // cut short is not returned as complete.
  if (finished->code / 100 != 2) return fail(reply_error(finished->code, finished->text));

  std::vector<FtpItem> items;
  const std::int64_t now = unix_now();
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // The last line may come without a line break; start then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto item = mlsd ? parse_mlsd_line(line) : parse_list_line(line, now);
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

Result<std::unique_ptr<TcpConn>> FtpClient::Retrieve(const std::string& path, std::int64_t offset) {
  auto data = open_data();
  if (!data) return fail(data.error());
  if (offset > 0) {
    // REST applies to the command right after it, so it is sent once the data connection is open
    // and directly before RETR. For an offset of 0 it is left out.
    if (auto rest = expect("REST " + std::to_string(offset), '3'); !rest) return fail(rest.error());
  }
  auto started = command("RETR " + path);
  if (!started) return fail(started.error());
  if (started->code / 100 != 1) return fail(reply_error(started->code, started->text));
  return std::move(*data);
}

Status FtpClient::FinishTransfer() {
  auto reply = read_reply();
  if (!reply) return fail(reply.error());
  if (reply->code / 100 != 2) return fail(reply_error(reply->code, reply->text));
  return {};
}

Status FtpClient::Rename(const std::string& from, const std::string& to) {
  // The new name is checked before RNFR goes out. If it were refused only at RNTO, the server
  // would be left with a rename half begun.
  if (auto checked = check_ftp_argument(to); !checked) return checked;
  if (auto asked = expect("RNFR " + from, '3'); !asked) return fail(asked.error());
  if (auto done = expect("RNTO " + to, '2'); !done) return fail(done.error());
  return {};
}

}  // namespace tovali::remote
