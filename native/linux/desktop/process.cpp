// wf_init and wf_is_elevated. wf_free and wf_last_error are shared by every backend.
#include <unistd.h>

#include <X11/Xlib.h>

#include "wf.h"

extern "C" {

void wf_init(void) {
  // Xlib is used from several threads (input, pointer, clipboard, dialogs).
  XInitThreads();
}

int32_t wf_is_elevated(void) { return geteuid() == 0 ? 1 : 0; }

}  // extern "C"
