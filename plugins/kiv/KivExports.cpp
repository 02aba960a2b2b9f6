// What the device process looks up in libkiv.so.1: the two entry functions and
// ten integer items, all with C names. The items are defined in the order the
// device process's table gives them (this file is built without top-level
// reordering, zeros kept in the data too), and nothing changes them.
#include <new>

#include "Kiv.h"
#include "reply.h"

#define KIV_EXPORT __attribute__((visibility("default")))

extern "C" {
KIV_EXPORT int dataBits = 7;
KIV_EXPORT int stopBits = 1;
KIV_EXPORT int parity = 9;
KIV_EXPORT int voids = 0;
KIV_EXPORT int dialVoid = 0;
KIV_EXPORT int dialRefund = 1;
KIV_EXPORT int dialSettle = 0;
KIV_EXPORT int authRefund = 1;
KIV_EXPORT int version = 1;
KIV_EXPORT int protocol = 1;
}

namespace {

// Nothing may leave an entry function as an exception.
template <typename Op>
int runEntry(transaction *segment, int line, totals *merchantTotals, int successLog, Op op)
{
    tolv::Segment seg(segment);
    try {
        Kiv kiv(segment, line, merchantTotals, successLog);
        return tolv::finishEntry((kiv.*op)(), seg.replyText);
    } catch (const std::bad_alloc &) {
        tolv::setReplyText(seg.replyText, "KIV out of memory");
    } catch (...) {
        tolv::setReplyText(seg.replyText, "KIV internal error");
    }
    *seg.replyCode = 'F';
    return -1;
}

}  // namespace

extern "C" KIV_EXPORT int transmit(transaction *segment, int line, totals *merchantTotals, int successLog)
{
    return runEntry(segment, line, merchantTotals, successLog, &Kiv::KivTransmit);
}

extern "C" KIV_EXPORT int settle(transaction *segment, int line, totals *merchantTotals, int successLog)
{
    return runEntry(segment, line, merchantTotals, successLog, &Kiv::KivSettle);
}
