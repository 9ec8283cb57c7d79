// Must not compile: a result dropped unread. The build test below expects exactly this error.
#include "base/error.h"

namespace trovane {

Status mayFail();

void dropsIt() {
  mayFail();
}

}  // namespace trovane
