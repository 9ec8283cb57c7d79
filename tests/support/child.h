// The child program of the process and installer tests (tests/helpers/test_child.cpp), built
// beside the test binary.
#pragma once

#include <string>

namespace trovane::testing {

std::string testChildPath();

}  // namespace trovane::testing
