// Runs a function when the scope that holds it ends, however it ends: for
// releases that must follow every return of a long function.
#pragma once

#include <functional>
#include <utility>

namespace tovali {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace tovali
