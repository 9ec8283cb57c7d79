#!/usr/bin/env bash
# The long kill test: the console configure of OpenCode, Codex (with chats) and Claude Code
# killed at POINTS moments per target (default 200) instead of the suite's 10, with every check
# of the short one. Prints, per target, where the kills landed and the seed that repeats the run
# (TROVANE_KILL_SEED=<seed>). Usage: bench/killtest.sh [POINTS] [BUILD_DIR]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
points=${1:-200}
build=${2:-build/linux}
tests=$build/tests/trovane-tests
[ -x "$tests" ] && [ -x "$build/trovane-setup" ] || {
  echo "build first: cmake --build --preset linux" >&2
  exit 1
}
TROVANE_KILL_POINTS=$points TROVANE_SETUP_BIN=$build/trovane-setup \
  "$tests" --gtest_filter='KillTest.*:BackupStoreKilled.*' --gtest_brief=1
