// sitedrop-check [--host VALUE] FILE: checks a sitedrop settings file (see SettingsChecker.h).
#include <iostream>
#include <string>
#include <vector>

#include "SettingsChecker.h"

int main(int argc, char** argv) {
  try {
    return sitedrop::check::RunSettingsCheck(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "sitedrop-check: " << e.what() << "\n";
    return 1;
  }
}
