// The plain window: asked for with --classic, or when the web window cannot be shown.
#pragma once

#include <string>

#include "app/appenv.h"

namespace trovane {

// Runs the plain window until it is closed; returns the process exit code.
int runGUI(const AppEnv& env, const std::string& key, const std::string& app, bool autoStart,
           bool withCLI);

}  // namespace trovane
