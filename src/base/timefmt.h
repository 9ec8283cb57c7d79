// Time stamps in the forms the program writes into folder names and records.
#pragma once

#include <chrono>
#include <string>

namespace trovane {

// Local time as "YYYYMMDD-HHMMSS".
std::string localTimeStamp(
    std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// Local time in RFC 3339 form with fractional seconds where non-zero and the UTC offset.
std::string rfc3339Local(
    std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace trovane
