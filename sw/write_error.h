#pragma once

// The one error of the writer of packaged runners.

#include <stdexcept>

namespace sw {

// Why a packaged runner cannot be written: a sentence about the input or the output.
class write_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace sw
