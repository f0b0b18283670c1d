// The boundary between the back end and the interface library: the plain
// records and functions of the library's C interface, and the back end's side
// of it that every layer may use (the stored interface context and
// notifyFrontEnd). Nothing here needs Qt, so the interface library may
// include it as it is.
#ifndef BRIDGE_H
#define BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Encoded records crossing the boundary. The side that builds a blob owns the
// bytes; the other side may read them only during the call that hands it over.
typedef struct KpxBlob
{
    int32_t size;
    const char *data;
} KpxBlob;

typedef int (*KpxCallback)(const void *context, const char *method, const KpxBlob *args);

// The back end's two entry points, handed to tarnwell_platform_init by value:
// the library must copy them during that call.
typedef struct KpxCallbacks
{
    KpxCallback invoke;
    KpxCallback check;
} KpxCallbacks;

// The interface library's loop.
int mac_platform_needs_main_thread(void);
void mac_platform_init(void);
void mac_platform_start(int argc, char **argv, void (*ready)(void *context));
void mac_platform_stop(void);
void mac_platform_deinit(void);

// The interface library's bridge.
void tarnwell_platform_init(void *context, const KpxCallbacks *callbacks);
int tarnwell_platform_checkMethod(void *context, const char *method, const KpxBlob *args);
int tarnwell_platform_invokeMethod(void *context, const char *method, const KpxBlob *args);

#ifdef __cplusplus
}

class KpxArgumentList;
class QByteArray;

// The context handle the interface reported when it came up; null before and
// when it never came up. Written and read on the back-end thread.
void *interfaceContext();
void setInterfaceContext(void *context);

// Sends one notification (or reply) to the interface, on the calling thread.
void notifyFrontEnd(const char *method, const KpxArgumentList &args);
// The same for an argument list already encoded (KpxRecordWriter).
void notifyFrontEnd(const char *method, const QByteArray &record);
#endif

#endif
