/*
 * kv6420.h - driver library for the KV6420 eight-channel PCI arbitrary
 * waveform generator (libkv6420.so).
 *
 * Plain C, C calling convention. Every card operation takes a card slot 1..4
 * as its first argument; slot n is the n-th card found with the identifier
 * selected by SetDeviceID. Only kv6420_CountCards, kv6420_Open and
 * kv6420_Close report status (KV6420_STATUS_*); an operation on a slot that is
 * not open does nothing and returns 0 where it has a result.
 *
 * The library keeps its state in process-wide variables and takes no locks:
 * calls must not overlap. Pointers passed in are only read during the call.
 */
#ifndef KV6420_H
#define KV6420_H

#include <stdint.h>

#if defined(KV6420_BUILDING_LIBRARY)
#define KV6420_API __attribute__((visibility("default")))
#else
#define KV6420_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KV6420_STATUS_OK = 0,
    KV6420_STATUS_NO_CARD = 1,
    KV6420_STATUS_OPEN_FAILED = 2,
    KV6420_STATUS_ALREADY_OPEN = 3,
    KV6420_STATUS_NOT_OPEN = 5,
    KV6420_STATUS_SLOT_ABOVE_COUNT = 6,
    KV6420_STATUS_NO_DRIVER = 13
};

/* One segment of a chain for kv6420_CreateSegments and
 * kv6420_UpdateSegmentCmds. The fields keep their order; samples is a native
 * pointer, so on a 64-bit system it is 64 bits wide. */
typedef struct SegmentDescriptor {
    int32_t number;           /* not read by the library */
    const uint16_t *samples;  /* sample values 0..4095, same for every channel */
    uint32_t length;          /* CreateSegments: samples per channel (multiple of 8);
                                 UpdateSegmentCmds: data region size in words */
    int32_t repeat;           /* repeat count, bits 0..13 used */
    int32_t lead_value;       /* value of the 64 lead-block words */
    int32_t trail_value;      /* value of the 64 trailing-block words */
    int32_t triggered;        /* 0 or non-zero */
    int32_t next;             /* index of the segment that follows */
} SegmentDescriptor;

/* Identifier and card slots */
KV6420_API void SetDeviceID(uint32_t vendor_device);
KV6420_API int32_t kv6420_CountCards(void);
KV6420_API int32_t kv6420_Open(int32_t slot);
KV6420_API int32_t kv6420_Close(int32_t slot);

/* Control registers and card settings */
KV6420_API void kv6420_SetClock(int32_t slot, uint32_t hz);
KV6420_API void kv6420_SetTriggerMode(int32_t slot, uint8_t mode, uint8_t level);
KV6420_API void kv6420_SetSoftTrigger(int32_t slot);
KV6420_API void kv6420_SetMarkers(int32_t slot, int32_t address, uint8_t marker1, uint8_t marker2);
KV6420_API void PCI_Bus_Enable(int32_t slot, uint8_t enable, uint8_t hold);
KV6420_API void Set_RAM_Offset(int32_t slot, uint16_t offset);
KV6420_API void kv6420_Set_Atten(int32_t slot, int32_t channel_mask, int32_t level);

/* Waveform segments */
KV6420_API void kv6420_CleanSingleSegmentArea(int32_t slot, int32_t length);
KV6420_API void kv6420_CreateSingleSegment(int32_t slot, uint32_t channel_mask, int32_t length,
                                           uint32_t reserved, const uint16_t *values,
                                           uint32_t triggered);
KV6420_API void kv6420_CreateSegments(int32_t slot, uint32_t channel_mask, uint32_t count,
                                      const SegmentDescriptor *segments);
KV6420_API void kv6420_UpdateSegmentCmds(int32_t slot, uint32_t reserved, uint32_t count,
                                         const SegmentDescriptor *segments);

/* Direct memory access and tests */
KV6420_API void kv6420_WritePoint(int32_t slot, uint32_t reserved, int32_t address, uint16_t value);
KV6420_API uint16_t kv6420_ReadPoint(int32_t slot, uint32_t reserved, int32_t address);
KV6420_API void kv6420_WriteBlock(int32_t slot, uint32_t reserved, uint32_t byte_offset,
                                  uint32_t count, const uint16_t *words);
KV6420_API void RunTest(int32_t slot);
KV6420_API int32_t MemTest(int32_t slot);
KV6420_API int32_t Sine_64x(int32_t slot);
KV6420_API int32_t Sine_32x(int32_t slot);
KV6420_API int32_t Sine_16x(int32_t slot);
KV6420_API int32_t Sine_8x(int32_t slot);
KV6420_API int32_t Sine_4x(int32_t slot);
KV6420_API int32_t PlacePoint(int32_t slot);
KV6420_API int32_t PlacePoint2(int32_t slot);
KV6420_API int32_t PlacePoint3(int32_t slot);
KV6420_API int32_t PlacePoint4(int32_t slot);
KV6420_API int32_t Zeros(int32_t slot);

/* PCI configuration, bridge local registers and the serial EEPROM */
KV6420_API uint32_t kv6420_ReadPCIConfigReg(int32_t slot, uint32_t offset);
KV6420_API void kv6420_WritePCIConfigReg(int32_t slot, uint32_t offset, uint32_t value);
KV6420_API uint32_t kv6420_ReadPCILocalReg(int32_t slot, uint32_t offset);
KV6420_API void kv6420_WritePCILocalReg(int32_t slot, uint32_t offset, uint32_t value);
KV6420_API uint32_t kv6420_EEPROMReadDWord(int32_t slot, uint32_t offset);
KV6420_API void kv6420_EEPROMWriteDWord(int32_t slot, uint32_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* KV6420_H */
