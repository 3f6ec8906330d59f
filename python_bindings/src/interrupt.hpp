// Ctrl-C during a call: the interpreter's signal handlers run on the calling thread while the
// chains sample without the interpreter lock, and what they raise ends the run.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "sampler.hpp"

namespace vorpex {

namespace py = pybind11;

// Watches one driver call. The driver calls the check's poll on the calling thread (the one
// that released the lock) at every tick; the poll takes the lock back briefly and runs the
// pending signal handlers. When a handler raises (KeyboardInterrupt for SIGINT), the exception is
// kept here and the driver stops the chains. A handler that returns normally stops nothing.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The check to hand to the driver; it refers to this watch, which must outlive the call.
  InterruptCheck check();

  // Whether a handler raised during the call. Lock held.
  bool raised() const { return error_.has_value(); }

  // Raises the handler's exception again, with its traceback. Lock held; only when raised().
  [[noreturn]] void rethrow();

 private:
  std::optional<py::error_already_set> error_;
};

// Runs the pending signal handlers and raises what they raise (lock held). For loops that run
// with the lock held, between two units of work.
void raise_pending_signals();

}  // namespace vorpex
