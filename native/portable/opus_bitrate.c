#include <opus/opus.h>
#include <stddef.h>

#include "wf.h"

/* Kept in C beside the other backends' code so that every backend shares the one call; the
   variadic libopus control macro is awkward to reach from elsewhere. */
int32_t wf_opus_set_bitrate(OpusEncoder* encoder, int32_t bitrate) {
  if (encoder == NULL) return OPUS_BAD_ARG;
  return opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
}
