/* Downloads a ramp to channel 2 of simulated card 1 and reads the channel's
 * lanes back through the library: sample 2k lies in word 10 of data row k,
 * sample 2k+1 in word 2. */
#include <stdio.h>

#include <kv6420.h>

int main(void) {
    enum { N = 64 };
    uint16_t ramp[N];
    for (int i = 0; i < N; ++i) ramp[i] = (uint16_t)(i * 64);
    if (kv6420_CountCards() < 1) { fprintf(stderr, "no simulated card\n"); return 1; }
    if (kv6420_Open(1) != KV6420_STATUS_OK) { fprintf(stderr, "open failed\n"); return 1; }
    kv6420_CreateSingleSegment(1, 0x02, N, 0, ramp, 0);
    for (int k = 0; k < N / 2; ++k) {
        int row = 64 + 16 * k;
        uint16_t first = kv6420_ReadPoint(1, 0, row + 10) & 0x0FFF;
        uint16_t second = kv6420_ReadPoint(1, 0, row + 2) & 0x0FFF;
        if (first != ramp[2 * k] || second != ramp[2 * k + 1]) {
            fprintf(stderr, "row %d holds %u, %u\n", k, first, second);
            return 1;
        }
    }
    if (kv6420_Close(1) != KV6420_STATUS_OK || kv6420_Close(1) != KV6420_STATUS_NOT_OPEN) {
        fprintf(stderr, "close statuses wrong\n");
        return 1;
    }
    puts("pkgconfig_consumer: ramp found in channel 2's lanes");
    return 0;
}
