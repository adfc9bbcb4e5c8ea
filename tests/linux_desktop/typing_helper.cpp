// A separate agent process for the typing tests: it connects the backend afresh, types the
// characters given as hexadecimal code points (below 0x10000) by their code, and ends, either
// normally ("exit") or killed as by a crash ("crash").
//
//   linux_desktop_typing_helper exit e9 df f1
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wf.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  wf_init();
  std::vector<wf_input> events;
  for (int i = 2; i < argc; ++i) {
    const auto unit = static_cast<int32_t>(std::strtol(argv[i], nullptr, 16));
    for (int32_t down : {1, 0}) events.push_back({WF_INPUT_CHAR, 0, 0, 0, down, 0, 0, 0, unit});
  }
  const int32_t accepted = wf_inject(events.data(), static_cast<int32_t>(events.size()));
  if (accepted != static_cast<int32_t>(events.size())) return 1;
  if (mode == "crash") kill(getpid(), SIGKILL);
  return 0;
}
