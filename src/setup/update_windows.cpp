// The site publishes the Windows executable: this build updates itself.
#include "setup/update.h"

namespace trovane {

bool selfUpdateSupported() {
  return true;
}

}  // namespace trovane
