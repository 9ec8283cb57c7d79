// What the entry hands to a front end.
#pragma once

#include <string>

namespace trovane {

struct AppEnv {
  std::string base;  // empty: the primary gateway endpoint
  std::string site;  // empty: the site endpoint
  std::string home;
  std::string stateDir;
  bool skipTest = false;
};

// The user's profile folder; empty when it cannot be determined.
std::string homeFolder();
// The folder for the program's state: the roaming application data folder joined with
// "trovane-setup".
std::string stateFolder(const std::string& home);
// The roaming application data folder when APPDATA is not set.
std::string defaultAppData(const std::string& home);

}  // namespace trovane
