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

#ifdef __cplusplus
}
#endif

#endif /* KV6420_PCI_H */
