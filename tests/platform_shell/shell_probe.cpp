// Prints "taken" or "free" as SingleInstance(data folder) decides, then its executable path;
// with "hold" it keeps the lock until standard input reaches its end.
//   shell_probe hold|once DATA_FOLDER
#include <cstdio>
#include <cstring>

#include "platform/shell.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bool taken = wayfern::platform::SingleInstance(argv[2]);
  std::printf("%s\n%s\n", taken ? "taken" : "free", wayfern::platform::ExecutablePath().c_str());
  std::fflush(stdout);
  if (std::strcmp(argv[1], "hold") == 0) {
    while (std::getchar() != EOF) {
    }
  }
  return 0;
}
