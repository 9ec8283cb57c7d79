// The site publishes only the Windows executable: this build never updates itself.
#include "setup/update.h"

namespace trovane {

bool selfUpdateSupported() {
  return false;
}

}  // namespace trovane
