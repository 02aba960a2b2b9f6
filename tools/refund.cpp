// refund: a refund without an authorisation code.
#include "toolflow.h"

int main(int argc, char **argv)
{
    // One argument fewer than rebate, which sends an auth code under the same command.
    if (argc != 5)
        return toolUsage("\nUsage: refund <merchant> <card number> <expiry> <amount>\n",
                         "Example: refund dralo 1234567891234 1299 15.99\n");
    transaction t = emptyTransaction(CMD_REFUND);
    fillField(t.merchant, argv[1]);
    fillField(t.cardnum, argv[2]);
    fillField(t.expiry, argv[3]);
    // The auth field is never filled and stays zero.
    fillField(t.amount, argv[4]);
    return sendTransaction(t);
}
