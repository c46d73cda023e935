/*
 * kv6420_pci.h - why a card could not be reached.
 *
 * The card interface (kv6420.h) reports failures as status codes only. This
 * function, beside it, gives the reason the PCI access layer saw for the most
 * recent failed kv6420_CountCards or kv6420_Open (status 13 or 2), for
 * example "permission denied on /sys/bus/pci/devices/0000:03:00.0/resource2"
 * or "card in use by another process (...)". It is "" when the last open
 * succeeded. A simulated card also reports here an EEPROM word it could not
 * save to its file. The text is for people; do not parse it. The pointer
 * stays valid until this thread's next call of this function.
 */
#ifndef KV6420_PCI_H
#define KV6420_PCI_H

#include "kv6420.h"

#ifdef __cplusplus
extern "C" {
#endif

KV6420_API const char *kv6420_pci_last_error(void);

/*
 * Why the card open in `slot` can no longer be reached: removed, disabled,
 * its configuration space reading all ones, or a bus error on its mapping
 * (which the library survives). "" while it is there, and for a slot not
 * open. The card interface's reads give 0 for such a card and its writes do
 * nothing; ask here before taking zeros as data. Same lifetime as above.
 */
KV6420_API const char *kv6420_pci_card_gone(int32_t slot);

/*
 * How many bus accesses (configuration, register and memory, each read or
 * write one) the library has made to the card in `slot` since the process
 * started; it only grows, over closes and opens. It takes no lock, so another
 * thread may read it while a long call (a memory test, a download) runs, to
 * tell how far that call has got. 0 for a slot outside 1 to 4.
 */
KV6420_API uint64_t kv6420_pci_accesses(int32_t slot);

#ifdef __cplusplus
}
#endif

#endif /* KV6420_PCI_H */
