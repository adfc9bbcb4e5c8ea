/* The per-thread error text behind wf_last_error, for the backends. */
#ifndef WAYFERN_NATIVE_LAST_ERROR_H
#define WAYFERN_NATIVE_LAST_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* printf rules into the calling thread's 512-byte text; longer messages are cut at 511 bytes. */
void wf_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
