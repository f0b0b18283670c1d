/* The C interface of the user-interface library as the back end sees it.
 * The back end declares the same two records itself: this layout is the ABI
 * between the two sides, not a shared header. */
#ifndef VANTREL_H
#define VANTREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_EXPORT __attribute__((visibility("default")))

/* Encoded bytes crossing the boundary; valid only during the call that hands them over. */
typedef struct KpxBlob
{
    int32_t size;
    const char *data;
} KpxBlob;

typedef int (*KpxCallback)(const void *context, const char *method, const KpxBlob *args);

/* The back end's two entry points; the library copies this table. */
typedef struct KpxCallbacks
{
    KpxCallback invoke;
    KpxCallback check;
} KpxCallbacks;

VANTREL_EXPORT int mac_platform_needs_main_thread(void);
VANTREL_EXPORT void mac_platform_init(void);
VANTREL_EXPORT void mac_platform_start(int argc, char **argv, void (*ready)(void *context));
VANTREL_EXPORT void mac_platform_stop(void);
VANTREL_EXPORT void mac_platform_deinit(void);
VANTREL_EXPORT void tarnwell_platform_init(void *context, const KpxCallbacks *callbacks);
VANTREL_EXPORT int tarnwell_platform_checkMethod(
    void *context, const char *method, const KpxBlob *args);
VANTREL_EXPORT int tarnwell_platform_invokeMethod(
    void *context, const char *method, const KpxBlob *args);

#ifdef __cplusplus
}
#endif

#endif
