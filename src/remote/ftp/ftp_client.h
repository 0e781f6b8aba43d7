// A small FTP client: one logged-in control connection that carries one
// operation at a time (listing, a download from an offset, a rename).
//
// The server is not trusted: its replies and listings are read with bounds on
// length and count, and nothing it sends makes a parse throw.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "remote/ftp/ftp_listing.h"
#include "remote/ftp/tcp.h"

namespace tovali::remote {

// One reply on the control connection: "ddd text", or the block of lines from
// "ddd-text" to the line "ddd text" with the same code.
// A server's reply that failed an operation, kept with the error.
struct FtpReplyError {
  int code = 0;
  std::string text;
};

struct FtpReply {
  int code = 0;
  std::string text;                // the last line, code included: what the user sees
  std::vector<std::string> lines;  // every line of the block, the last one included
};

// Takes the first complete reply off the front of `buffered`. Nothing when
// more bytes are needed; an error for bytes that are no reply or for a reply
// longer than any server needs to send.
[[nodiscard]] Result<std::optional<FtpReply>> TakeFtpReply(std::string& buffered);
// The data port of a "229 ... (|||port|)" reply.
[[nodiscard]] Result<int> ParseEpsvPort(std::string_view text);
// The data port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply.
[[nodiscard]] Result<int> ParsePasvPort(std::string_view text);
// Whether a FEAT reply lists MLST, on any of its lines.
bool OffersMlst(const FtpReply& features);

class FtpClient {
 public:
  // Opens a TCP connection (15 s connect time-out) for the control and every
  // data connection.
  using DialFn = std::function<Result<std::unique_ptr<TcpConn>>(const std::string& host, int port)>;

  // Reads the server's greeting on a connected control connection; a refusal
  // ("421 ...") is the error. Data connections are opened with `dial`.
  [[nodiscard]] static Result<std::unique_ptr<FtpClient>> Start(std::unique_ptr<TcpConn> control, DialFn dial);

  // USER and PASS, then binary transfers; the server's reply is the error.
  [[nodiscard]] Status Login(const std::string& user, const std::string& password);
  // Hands each item of a folder to `each` as it arrives, until `each`
  // returns false; MLSD when the server offers it, LIST otherwise. Items
  // whose names could not be used as names of that folder are left out.
  using ItemFn = std::function<bool(FtpItem&& item)>;
  [[nodiscard]] Status List(const std::string& path, const ItemFn& each);
  // Starts downloading `path` from `offset` and returns the data connection.
  [[nodiscard]] Result<std::unique_ptr<TcpConn>> Retrieve(const std::string& path, std::int64_t offset);
  // Waits for the server's reply that ends a download.
  [[nodiscard]] Status FinishTransfer();
  // Ends a download whose data connection the caller closed before its end:
  // ABOR, then the server's replies. Succeeds only when they leave the
  // connection in step for the next command; otherwise the client is no
  // longer usable.
  [[nodiscard]] Status CancelTransfer();
  [[nodiscard]] Status Rename(const std::string& from, const std::string& to);

  // Shuts the control connection and the listing's data connection down, so
  // that the operation in progress returns at once; safe from any thread. The
  // client cannot be used afterwards.
  void Abort();

  // False once the control connection failed, was shut down or lost track of
  // where the server's replies begin: then it must not carry another operation.
  bool Usable() const { return !broken_ && !control_->Shut(); }

  TcpConn& Control() { return *control_; }
  // The I/O deadline of the control connection and of data connections opened from now on.
  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    control_->SetDeadline(deadline);
  }

 private:
  FtpClient(std::unique_ptr<TcpConn> control, DialFn dial)
      : control_(std::move(control)), dial_(std::move(dial)) {}

  [[nodiscard]] Result<FtpReply> ReadReply();
  [[nodiscard]] Result<FtpReply> Command(const std::string& line);
  // Sends the command and checks the reply's first digit.
  [[nodiscard]] Result<FtpReply> Expect(const std::string& line, char first_digit);
  [[nodiscard]] Result<std::unique_ptr<TcpConn>> OpenData();
  // The listing's items as they come; false when `each` stopped it early.
  [[nodiscard]] Result<bool> ReadItems(TcpConn& data, bool mlsd, const ItemFn& each);
  // Makes `data` the connection that Abort shuts down (nullptr: none).
  void WatchData(TcpConn* data);

  std::unique_ptr<TcpConn> control_;
  DialFn dial_;
  std::string buffered_;     // bytes of the control connection not yet parsed
  bool mlsd_ = false;        // the server announced MLST
  bool epsv_failed_ = false; // fall back to PASV after the first refusal
  bool broken_ = false;      // a reply could not be read or a command not sent
  Clock::time_point deadline_ = Clock::time_point::max();

  Mutex abort_mu_;
  TcpConn* data_ GUARDED_BY(abort_mu_) = nullptr;  // the listing's data connection
  bool aborted_ GUARDED_BY(abort_mu_) = false;
};

// An FTP path argument must not smuggle in another command, nor be cut short
// by a NUL byte.
[[nodiscard]] Status CheckFtpArgument(const std::string& text);

}  // namespace tovali::remote
