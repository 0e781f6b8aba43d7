// One HTTP exchange on libcurl, without redirects: used by Client::Do.
#pragma once

#include <memory>
#include <string>

#include "remote/http/http_client.h"

namespace tovali::remote::http {

class Transfer : public Response {
 public:
  // Sends one request on a connection of the pool and waits until the
  // answer's headers have arrived (bounded by the header timeout).
  [[nodiscard]] static Result<std::unique_ptr<Transfer>> Send(const ContextPtr& ctx, std::shared_ptr<Pool> pool,
                                                const Request& request);
  // For a redirect: the absolute URL its Location header names, else empty.
  virtual std::string RedirectUrl() const = 0;
  // The request's login was asked for with a challenge that offered Basic
  // and nothing else, so later requests may send it at once.
  virtual bool ChallengedForBasicOnly() const { return false; }
};

}  // namespace tovali::remote::http
