// The one base of the program's errors: a message a user can act on, and a
// kind that tells the front ends (and the console's diagnostic) what went
// wrong without naming a C++ type.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirelund {

enum class ErrorKind {
  kStopped,   // the run was asked to stop
  kInput,     // the workbook, its sheet or columns, an option's file
  kServer,    // the model server could not be reached or answered otherwise
  kAnswer,    // an answer that cannot be read
  kFile,      // a file that cannot be written, or that another run holds
  kInternal,  // anything else
};

// "stopped", "input", "server", "answer", "file" or "internal".
inline std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kStopped:
      return "stopped";
    case ErrorKind::kInput:
      return "input";
    case ErrorKind::kServer:
      return "server";
    case ErrorKind::kAnswer:
      return "answer";
    case ErrorKind::kFile:
      return "file";
    case ErrorKind::kInternal:
      break;
  }
  return "internal";
}

struct Error : std::runtime_error {
  Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  ErrorKind kind;
};

// The kind of any exception: its own for an Error, else internal.
inline ErrorKind error_kind(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error ? error->kind : ErrorKind::kInternal;
}

}  // namespace mirelund
