#include "app/main.h"

int main(int argc, char** argv) {
  return trovane::programMain(std::vector<std::string>(argv + 1, argv + argc));
}
