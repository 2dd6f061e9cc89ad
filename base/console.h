#pragma once

#include <string_view>

namespace base {

// Writes `text` to standard output or standard error in one write(2) call, so that lines from
// different threads never mix and a reader on a pipe sees each line as soon as it is written.
// Bypasses stdio buffering; the caller includes the line end.
void Out(std::string_view text);
void Err(std::string_view text);

}  // namespace base
