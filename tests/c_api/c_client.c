/* A program that knows only kv6420.h: opens slot 1 on the simulated cards
 * (KV6420_PCI=sim) and checks, in the bus trace file named by argv[1], that
 * the first control-register writes are the nine of a first open. */
#include <stdio.h>
#include <string.h>

#include "kv6420.h"

int main(int argc, char **argv) {
    static const char *expected[9] = {"4900", "0201", "0900", "0201", "0900",
                                      "0281", "0281", "0081", "0481"};
    static const char *offsets[9] = {"0000", "0002", "0000", "0002", "0000",
                                     "0002", "0002", "0002", "0002"};
    if (argc != 2) return 2;
    remove(argv[1]);
    if (kv6420_CountCards() != 2) { fprintf(stderr, "expected 2 cards\n"); return 1; }
    if (kv6420_Open(1) != 0) { fprintf(stderr, "open failed\n"); return 1; }
    /* Each call leaves its accesses in the file before it returns. */
    FILE *f = fopen(argv[1], "r");
    if (!f) { fprintf(stderr, "no trace file\n"); return 1; }
    char line[128];
    int seen = 0;
    while (seen < 9 && fgets(line, sizeof line, f)) {
        char op[8], space[4], offset[16], value[16];
        int card;
        if (sscanf(line, "%d %7s %3s %15s %15s", &card, op, space, offset, value) != 5) {
            fprintf(stderr, "bad trace line: %s", line);
            return 1;
        }
        if (strcmp(op, "W16") != 0 || strcmp(space, "3") != 0) continue;
        if (card != 1 || strcmp(offset, offsets[seen]) != 0 || strcmp(value, expected[seen]) != 0) {
            fprintf(stderr, "write %d: %s", seen + 1, line);
            return 1;
        }
        ++seen;
    }
    fclose(f);
    if (seen != 9) { fprintf(stderr, "only %d control writes\n", seen); return 1; }
    if (kv6420_Close(1) != 0) return 1;
    puts("c_client: nine first-open writes found");
    return 0;
}
