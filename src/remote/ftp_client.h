// A small FTP client: one logged-in control connection that carries one
// operation at a time (listing, a download from an offset, a rename).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/ftp_listing.h"
#include "remote/tcp.h"

namespace tovali::remote {

class FtpClient {
 public:
  // Opens a TCP connection (15 s connect time-out) for the control and every
  // data connection.
  using DialFn = std::function<Result<std::unique_ptr<TcpConn>>(const std::string& host, int port)>;

  // Reads the server's greeting on a connected control connection; a refusal
  // ("421 ...") is the error. Data connections are opened with `dial`.
  static Result<std::unique_ptr<FtpClient>> Start(std::unique_ptr<TcpConn> control, DialFn dial);

  // USER and PASS, then binary transfers; the server's reply is the error.
  Status Login(const std::string& user, const std::string& password);
  // The items of a folder; MLSD when the server offers it, LIST otherwise.
  Result<std::vector<FtpItem>> List(const std::string& path);
  // Starts downloading `path` from `offset` and returns the data connection.
  Result<std::unique_ptr<TcpConn>> Retrieve(const std::string& path, std::int64_t offset);
  // Waits for the server's reply that ends a download.
  Status FinishTransfer();
  Status Rename(const std::string& from, const std::string& to);

  TcpConn& control() { return *control_; }
  // The I/O deadline of the control connection and of data connections opened from now on.
  void set_deadline(Clock::time_point deadline) {
    deadline_ = deadline;
    control_->set_deadline(deadline);
  }

 private:
  struct Reply {
    int code = 0;
    std::string text;  // the last line, code included: what the user sees
  };
  FtpClient(std::unique_ptr<TcpConn> control, DialFn dial)
      : control_(std::move(control)), dial_(std::move(dial)) {}

  Result<Reply> read_reply();
  Result<Reply> command(const std::string& line);
  // Sends the command and checks the reply's first digit.
  Result<Reply> expect(const std::string& line, char first_digit);
  Result<std::unique_ptr<TcpConn>> open_data();
  Result<std::string> read_all(TcpConn& data);

  std::unique_ptr<TcpConn> control_;
  DialFn dial_;
  std::string buffered_;     // bytes of the control connection not yet parsed
  bool mlsd_ = false;        // the server announced MLST
  bool epsv_failed_ = false; // fall back to PASV after the first refusal
  Clock::time_point deadline_ = Clock::time_point::max();
};

// An FTP path argument must not smuggle in another command.
Status check_ftp_argument(const std::string& text);

}  // namespace tovali::remote
