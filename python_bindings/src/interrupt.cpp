// Signal polling for the calls that run the chains without the interpreter lock.
#include "interrupt.hpp"

#include "errors.hpp"

namespace vorpex {

InterruptCheck SignalWatch::check() {
  InterruptCheck check;
  check.poll = [this] {
    py::gil_scoped_acquire lock;
    // Only the main thread runs handlers; elsewhere this returns 0 and the signal waits for it.
    if (PyErr_CheckSignals() == 0) return false;
    error_.emplace();  // takes the exception out of the interpreter's error indicator
    return true;
  };
  return check;
}

void SignalWatch::rethrow() {
  if (!error_) internal_error("no interrupt to raise");
  py::error_already_set error = std::move(*error_);
  error_.reset();
  throw error;
}

void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace vorpex
