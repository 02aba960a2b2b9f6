// rebate: a refund that carries an authorisation code (its usage names it refund).
#include "toolflow.h"

int main(int argc, char **argv)
{
    if (argc != 6)
        return toolUsage("\nUsage: refund <merchant> <card number> <expiry> <amount> <auth>\n",
                         "Example: refund dralo 1234567891234 1299 15.99 123654\n");
    transaction t = emptyTransaction(CMD_REFUND);
    fillField(t.merchant, argv[1]);
    fillField(t.cardnum, argv[2]);
    fillField(t.expiry, argv[3]);
    fillField(t.amount, argv[4]);
    fillField(t.auth, argv[5]);
    return sendTransaction(t);
}
