/* Selects the 150 MHz clock on simulated card 1 and checks, through the
 * simulated card's own view, that the clock-select field reached CTRL0; then
 * writes and reads back memory words. */
#include <stdio.h>

#include <kv6420.h>
#include <kv6420_sim.h>

int main(void) {
    if (kv6420_Open(1) != KV6420_STATUS_OK) { fprintf(stderr, "open failed\n"); return 1; }
    kv6420_SetClock(1, 150000000u);
    if ((kv6420_sim_ctrl(1, 0) & 0x0FC0) != 0x0400) {
        fprintf(stderr, "CTRL0 is 0x%04X\n", kv6420_sim_ctrl(1, 0));
        return 1;
    }
    for (int32_t w = 1000; w < 1016; ++w) kv6420_WritePoint(1, 0, w, (uint16_t)(w * 3));
    for (int32_t w = 1000; w < 1016; ++w)
        if (kv6420_ReadPoint(1, 0, w) != (uint16_t)(w * 3) || kv6420_sim_memory(1, (uint32_t)w) != (uint16_t)(w * 3)) {
            fprintf(stderr, "word %d reads back wrong\n", w);
            return 1;
        }
    if (kv6420_Close(1) != KV6420_STATUS_OK) return 1;
    printf("cmake_consumer: KV6420 %s found; clock and memory words reached the card\n", FOUND_VERSION);
    return 0;
}
