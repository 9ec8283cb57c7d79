// Reading what outside installers print: whole lines of a script's output, and winget's
// progress, which it redraws in place with carriage returns.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "setup/contract.h"

namespace trovane {

// Reads into the buffer; 0 marks the end (Process::read has this form).
using ReadFn = std::function<ErrorOr<size_t>(std::span<char>)>;

// Calls `line` for every line of the output, without its line break; a line longer than
// `maxLine` bytes is cut there and the rest of it dropped. Stops at the end or on a read error,
// which it returns.
Status readLines(const ReadFn& read, size_t maxLine,
                 const std::function<void(std::string_view)>& line);

// Reports winget's download progress to `reporter` under `label`: sizes ("12.5 MB / 100 MB")
// as bytes, percentages ("45%") with the total -100. Reads until the end or a read error.
void readWingetProgressAs(const ReadFn& read, Reporter& reporter, const std::string& label);

// "12.5" and "MB" as bytes; KB, MB and GB are binary units, an unparsable or absurd number
// (2^62 bytes or more) is 0.
int64_t sizeBytes(std::string_view number, std::string_view unit);

}  // namespace trovane
