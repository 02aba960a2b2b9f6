// What the device process finds in libvesk.so.1: the two entry functions and
// the ten integer items, all with C linkage. Nothing is thrown across them.

#include <unistd.h>

#include "Vesk.h"
#include "reply.h"

#define VESK_EXPORT __attribute__((visibility("default")))

// In the order of the device process's table, dataBits first (this file is
// built without top-level reordering, and with its zero kept in the data).
extern "C" {
VESK_EXPORT int dataBits = 7;
VESK_EXPORT int stopBits = 1;
VESK_EXPORT int parity = 9;
VESK_EXPORT int voids = 1;
VESK_EXPORT int dialVoid = 1;
VESK_EXPORT int dialRefund = 1;
VESK_EXPORT int dialSettle = 1;
VESK_EXPORT int authRefund = 0;
VESK_EXPORT int version = 1;
VESK_EXPORT int protocol = 2;
}

namespace {

// An exception (only memory can run out here) ends the call as a failure
// with the text the dialogue had reached.
template <typename Op>
int run(transaction *segment, int line, totals *merchantTotals, int successLog, Op op)
{
    tolv::Segment seg(segment);
    int result;
    try {
        Vesk vesk(segment, line, merchantTotals, successLog);
        result = (vesk.*op)();
    } catch (...) {
        ::alarm(0);
        *seg.replyCode = 'F';
        result = -1;
    }
    return tolv::finishEntry(result, seg.replyText);
}

}  // namespace

extern "C" VESK_EXPORT int transmit(transaction *segment, int line, totals *merchantTotals, int successLog)
{
    return run(segment, line, merchantTotals, successLog, &Vesk::Vtransmit);
}

extern "C" VESK_EXPORT int settle(transaction *segment, int line, totals *merchantTotals, int successLog)
{
    return run(segment, line, merchantTotals, successLog, &Vesk::Vsettle);
}
