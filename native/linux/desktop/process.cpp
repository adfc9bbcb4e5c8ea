// wf_init, wf_free and wf_is_elevated.
#include <unistd.h>

#include <cstdlib>

#include <X11/Xlib.h>

#include "wf.h"

extern "C" {

void wf_init(void) {
  // Xlib is used from several threads (input, pointer, clipboard, dialogs).
  XInitThreads();
}

void wf_free(void* pointer) { std::free(pointer); }

int32_t wf_is_elevated(void) { return geteuid() == 0 ? 1 : 0; }

}  // extern "C"
