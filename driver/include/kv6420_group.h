/*
 * kv6420_group.h - several cards started, stopped and triggered together.
 *
 * kv6420_SetTriggerMode and kv6420_SetSoftTrigger act on one slot; called
 * once per card, four cards start at least 27 register writes apart (plus
 * the slot switches between them). These take a list of slots and run each
 * slot's own register sequence, except for the one write that takes effect
 * (starting: the last, HOLD off; stopping: the first, HOLD on; the soft
 * trigger: each edge of the pulse), which they issue for all slots back to
 * back, with no other access, slot switch or bus bracket between them: the
 * cards start, stop or see the trigger edge within count - 1 writes of each
 * other.
 *
 * Afterwards every slot's registers and shadows are exactly what its own
 * kv6420_SetTriggerMode (slot, mode, level) or kv6420_SetSoftTrigger (slot)
 * would have left, and the current slot is the last one listed, as after
 * those calls in list order. Slots that are not open are passed over, as the
 * single calls pass them over; a slot listed twice acts once; a count above
 * 4 (or a NULL list) does nothing. Mode 3 or above writes nothing.
 */
#ifndef KV6420_GROUP_H
#define KV6420_GROUP_H

#include "kv6420.h"

#ifdef __cplusplus
extern "C" {
#endif

KV6420_API void kv6420_SetGroupTriggerMode(const int32_t *slots, uint32_t count, uint8_t mode,
                                           uint8_t level);
KV6420_API void kv6420_SetGroupSoftTrigger(const int32_t *slots, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* KV6420_GROUP_H */
