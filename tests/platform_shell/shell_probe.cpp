// Prints "taken" or "free" as SingleInstance() decides, then its executable path; with "hold"
// it keeps the lock until standard input reaches its end.
#include <cstdio>
#include <cstring>

#include "platform/shell.h"

int main(int argc, char** argv) {
  bool taken = wayfern::platform::SingleInstance();
  std::printf("%s\n%s\n", taken ? "taken" : "free", wayfern::platform::ExecutablePath().c_str());
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
    while (std::getchar() != EOF) {
    }
  }
  return 0;
}
