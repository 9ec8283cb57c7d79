#include <fstream>
#include <sstream>

#include "setup/netwatch.h"

namespace trovane {

uint64_t receivedBytes() {
  std::ifstream in("/proc/net/dev");
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  return sumReceived(text.str());
}

}  // namespace trovane
