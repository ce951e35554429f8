/* The public header in a C translation unit. */
#include "vorlanic.h"

static void ZREDU_CDECL on_event(int device, int type, int length, const char *data) {
    (void)device;
    (void)type;
    (void)length;
    (void)data;
}

int main(void) {
    EventCallback callback = on_event;
    /* The third initializer must land in State94, so the check below fails if that member moves; a
       zero exit code means success. */
    DeviceStatus status = {0, {0, 0, 0}, 2};
    (void)callback;
    return (sizeof(DeviceStatus) == 8 && status.State94 == 2 && RES_OK == 1 &&
            EVENT_UPGRADE_PROGRESS == 0xF3)
               ? 0
               : 1;
}
