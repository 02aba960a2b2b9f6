// What the device process finds in libcalvora.so.1: the two entry functions
// and the ten items, in the order the plug-ins share. Refunds and voids are
// approved without dialling; the batch close dials.

#include <new>

#include "Calvora.h"
#include "reply.h"

#define CALVORA_EXPORT extern "C" __attribute__((visibility("default")))
// Initialised data, zeros included, in this order: this file is compiled
// without top-level reordering and without moving zeros to .bss.
#define CALVORA_ITEM __attribute__((visibility("default")))

extern "C" {
CALVORA_ITEM int dataBits = 7;
CALVORA_ITEM int stopBits = 1;
CALVORA_ITEM int parity = 9;
CALVORA_ITEM int voids = 1;
CALVORA_ITEM int dialVoid = 0;
CALVORA_ITEM int dialRefund = 0;
CALVORA_ITEM int dialSettle = 1;
CALVORA_ITEM int authRefund = 0;
CALVORA_ITEM int version = 1;
CALVORA_ITEM int protocol = 0;
}

namespace {

// Nothing is thrown across the entry points; the only thing that can be
// thrown inside is a failed allocation.
template <typename Op>
int run(transaction *segment, int line, totals *merchantTotals, int successLog, Op op)
{
    int result;
    try {
        Calvora calvora(segment, line, merchantTotals, successLog);
        result = (calvora.*op)();
    } catch (const std::bad_alloc &) {
        tolv::setReplyText(reinterpret_cast<DeviceSegment *>(segment)->reply_text,
                           "Not enough free memory!");
        result = -1;
    }
    return tolv::finishEntry(result, reinterpret_cast<DeviceSegment *>(segment)->reply_text);
}

}  // namespace

CALVORA_EXPORT int transmit(transaction *segment, int line, totals *merchantTotals, int successLog)
{
    return run(segment, line, merchantTotals, successLog, &Calvora::Ctransmit);
}

CALVORA_EXPORT int settle(transaction *segment, int line, totals *merchantTotals, int successLog)
{
    return run(segment, line, merchantTotals, successLog, &Calvora::Csettle);
}
