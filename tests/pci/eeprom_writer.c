/*
 * One of several processes sharing a simulated card's EEPROM file
 * (KV6420_SIM=...,eeprom=PATH): writes TAG:round into the dword at OFFSET,
 * ROUNDS times, each time opening the card (waiting while another process
 * holds it), checking that its own last write is still there, and closing.
 *   eeprom_writer OFFSET ROUNDS TAG
 * ROUNDS 0: open once, print the status and the reason, exit 0.
 * Exit 1 when its own write was lost, 2 on any other failure.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kv6420.h"
#include "kv6420_pci.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const uint32_t offset = (uint32_t)strtoul(argv[1], NULL, 16);
  const int rounds = atoi(argv[2]);
  const uint32_t tag = (uint32_t)strtoul(argv[3], NULL, 16);
  if (rounds == 0) {
    const int32_t status = kv6420_Open(1);
    printf("%d %s\n", status, kv6420_pci_last_error());
    return 0;
  }
  long waits = 0;
  for (int round = 1; round <= rounds; ++round) {
    int32_t status;
    while ((status = kv6420_Open(1)) == KV6420_STATUS_OPEN_FAILED && strstr(kv6420_pci_last_error(), "in use")) {
      const struct timespec pause = {0, 200000};
      nanosleep(&pause, NULL);
      ++waits;
    }
    if (status != KV6420_STATUS_OK) {
      fprintf(stderr, "open: %d %s\n", status, kv6420_pci_last_error());
      return 2;
    }
    const uint32_t before = kv6420_EEPROMReadDWord(1, offset);
    if (round > 1 && before != ((tag << 16) | (uint32_t)(round - 1))) {
      fprintf(stderr, "round %d: %08X lost, reads %08X\n", round, (tag << 16) | (uint32_t)(round - 1), before);
      return 1;
    }
    kv6420_EEPROMWriteDWord(1, offset, (tag << 16) | (uint32_t)round);
    kv6420_Close(1);
  }
  printf("%ld\n", waits);
  return 0;
}
