/*
 * kv6420_sim.h - control of the simulated KV6420 cards in libkv6420.so.
 *
 * The simulated cards are a backend like the real ones: select them with
 * KV6420_PCI=sim and configure them with KV6420_SIM, or from a program with
 * kv6420_sim_configure (which also selects them). The settings are a
 * comma-separated list, all optional:
 *   cards=N          number of cards (0..16, default 2)
 *   id=0xVVVVDDDD    vendor and device identifier (default 0x10B59052)
 *   driver=down      the kernel driver is unreachable
 *   openfail=K       opening card K fails (may repeat)
 *   stuck=W:B:V      bit B of memory word W always reads V (may repeat)
 *   eepromstuck=B:V  bit B of every word the EEPROM programs comes out as V
 *   trace=PATH       append every bus access to PATH, one line each:
 *                    "<card> <op> <space> <offset> <value>", op R16 W16 R32
 *                    W32 RCFG WCFG, space 0/2/3 or - for configuration,
 *                    offset and value in upper-case hexadecimal
 *   eeprom=PATH      keep card 1's EEPROM image in PATH across runs (card K
 *                    uses PATH.K): loaded at power-up when present and again
 *                    at each open, replaced safely after each word the chip
 *                    programs. While a process has the card open it holds
 *                    PATH.lock: another process's open fails (status 2,
 *                    "card in use by another process"). A word that cannot
 *                    be saved is not kept and is reported on stderr and by
 *                    kv6420_pci_last_error.
 *   memory=PATH      keep card 1's waveform memory in PATH across runs (card
 *                    K uses PATH.K): 16 Mi words in the machine's byte order,
 *                    32 MiB, created zero when missing, mapped shared, so a
 *                    word is in the file as soon as the card stores it and a
 *                    killed process leaves exactly the words it wrote. A file
 *                    of another size is refused. While a process has the card
 *                    open it holds a lock on PATH: another process's open
 *                    fails (status 2, "card in use by another process").
 * Numbers are decimal, or hexadecimal after 0x; leading zeros are decimal.
 * Card numbers are 1..N. Nothing here goes through the simulated bus: reading
 * a card's memory or registers here leaves no trace and takes no bus time.
 */
#ifndef KV6420_SIM_H
#define KV6420_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "kv6420.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One recorded bus access. space is 0, 2 or 3, or -1 for configuration. */
typedef struct kv6420_sim_access {
    int32_t card;
    char op[5]; /* "R16", "W16", "R32", "W32", "RCFG", "WCFG" */
    int32_t space;
    uint32_t offset;
    uint32_t value;
} kv6420_sim_access;

/* Selects the simulated cards and powers them up with these settings (NULL
 * or "" for the defaults). Returns 0, or -1 when a setting is refused (no card
 * appears then; kv6420_sim_error says which item) or a card is still open. */
KV6420_API int kv6420_sim_configure(const char *settings);
/* Why the last configuration was refused; "" when it was not. */
KV6420_API const char *kv6420_sim_error(void);
/* Number of simulated cards. */
KV6420_API int kv6420_sim_cards(void);

/* Inspection of card 1..N, without bus access. */
KV6420_API uint16_t kv6420_sim_memory(int card, uint32_t word);
KV6420_API void kv6420_sim_set_memory(int card, uint32_t word, uint16_t value);
/* Last value written to control register 0..4 (the registers are write-only). */
KV6420_API uint16_t kv6420_sim_ctrl(int card, int index);
KV6420_API uint32_t kv6420_sim_config(int card, uint32_t offset);
KV6420_API uint32_t kv6420_sim_local(int card, uint32_t offset);
KV6420_API uint16_t kv6420_sim_eeprom_word(int card, int word);
KV6420_API void kv6420_sim_set_eeprom_word(int card, int word, uint16_t value);
/* 1 while the card's EEPROM accepts writes (it powers up write-disabled). */
KV6420_API int kv6420_sim_eeprom_write_enabled(int card);
/* Simulated bus time of the card, in nanoseconds. */
KV6420_API uint64_t kv6420_sim_bus_time_ns(int card);
/* 1 while the card is open. */
KV6420_API int kv6420_sim_is_open(int card);

/* Bus trace kept in memory (independent of trace=PATH). */
KV6420_API void kv6420_sim_record(int on);
KV6420_API size_t kv6420_sim_trace_size(void);
/* Copies access i; returns 0, or -1 when i is past the end. */
KV6420_API int kv6420_sim_trace_at(size_t index, kv6420_sim_access *out);
/* When access i happened, in nanoseconds of the monotonic clock: at the
 * card's pace with timing=real (each access then takes its bus time), else at
 * the host's; 0 when i is past the end. */
KV6420_API uint64_t kv6420_sim_trace_time_ns(size_t index);
KV6420_API void kv6420_sim_trace_clear(void);

/* Faults, as the settings give them. */
KV6420_API void kv6420_sim_set_driver_down(int down);
KV6420_API void kv6420_sim_set_open_fail(int card, int fail);
/* Bit 0..15 of a memory word reads value (0 or 1) from now on; -1 on bad
 * arguments. */
KV6420_API int kv6420_sim_set_stuck(int card, uint32_t word, int bit, int value);
/* From now on, bit 0..15 of every word the EEPROM programs on the card comes
 * out as value (a worn cell); -1 to heal it. */
KV6420_API int kv6420_sim_set_eeprom_stuck(int card, int bit, int value);

#ifdef __cplusplus
}
#endif

#endif /* KV6420_SIM_H */
