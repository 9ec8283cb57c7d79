// What the entry hands to a front end.
#pragma once

#include <string>

namespace trovane {

struct RunEnv;

struct AppEnv {
  std::string base;  // the gateway's base address, without a trailing "/"
  std::string site;  // the site's base address, without a trailing "/"
  std::string home;
  std::string stateDir;
  bool skipTest = false;
};

// Fills the endpoints' defaults (empty means the primary gateway and the site endpoint) and
// trims trailing "/", once, so every consumer builds its requests on the same address.
void resolveEndpoints(AppEnv& env);
// What a run takes from it: the same for the console, the web window and the classic window.
RunEnv runEnv(const AppEnv& env);

// The user's profile folder; empty when it cannot be determined.
std::string homeFolder();
// The folder for the program's state: the roaming application data folder joined with
// "trovane-setup".
std::string stateFolder(const std::string& home);
// The roaming application data folder when APPDATA is not set.
std::string defaultAppData(const std::string& home);

}  // namespace trovane
