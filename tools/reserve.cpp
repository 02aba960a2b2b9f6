// reserve: a sale with a previously obtained authorisation code. Arguments after the fifth are ignored.
#include "toolflow.h"

int main(int argc, char **argv)
{
    if (argc < 6)
        return toolUsage("\nUsage: reserve <merchant> <card number> <expiry> <amount> <auth>\n",
                         "Example: reserve dralo 1234567891234 1299 15.99 406523\n");
    transaction t = emptyTransaction(CMD_RESERVE);
    fillField(t.merchant, argv[1]);
    fillField(t.cardnum, argv[2]);
    fillField(t.expiry, argv[3]);
    fillField(t.amount, argv[4]);
    fillField(t.auth, argv[5]); // not size-checked for a reserve: sent as its first 16 bytes
    return sendTransaction(t);
}
