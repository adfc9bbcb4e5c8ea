#include "portable/last_error.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "wf.h"

static _Thread_local char error_text[512];

void wf_set_error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(error_text, sizeof error_text, format, arguments);
  va_end(arguments);
}

const char* wf_last_error(void) { return error_text; }

void wf_free(void* pointer) { free(pointer); }
