// showsums: prints a merchant's totals file, the 60-byte totals record.
#include "records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    // Any count other than one argument prints the usage and exits with 255.
    if (argc != 2) {
        std::printf("showsums <file>\n");
        return 255;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::printf("open %s failed:%s", argv[1], std::strerror(errno));
        return 255;
    }

    // The buffer matches the totals struct's size, so only the file's leading bytes of that length
    // are read and any more are ignored.
    unsigned char buf[sizeof(totals)];
    std::size_t got = 0;
    // read may return fewer bytes than asked, so this loops until the buffer is full; EINTR
    // retries and a 0 return means end of file.
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::printf("read failed:%s", std::strerror(errno));
            close(fd);
            return 255;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got < sizeof buf) {
        // No call failed, so there is no system text to give.
        std::printf("read failed:%s", "file holds fewer than 60 bytes");
        return 255;
    }

    totals t;
    // Copying into a totals value, not casting the buffer, keeps field access aligned; values come
    // out in this machine's byte order and layout.
    std::memcpy(&t, buf, sizeof t);
    std::printf("\ntransaction_number = %d\n", t.transaction_number);
    std::printf("batch_number = %d\n", t.batch_number);
    std::printf("return_count = %d\n", t.return_count);
    std::printf("return_total = %d\n", t.return_total);
    std::printf("sale_count = %d\n", t.sale_count);
    std::printf("sale_total = %d\n", t.sale_total);
    // card_total is indexed by the ccard_type_ constants.
    std::printf("mastercard total = %d\n", t.card_total[ccard_type_mastercard]);
    std::printf("Visa total = %d\n", t.card_total[ccard_type_visa]);
    std::printf("amex total = %d\n", t.card_total[ccard_type_amex]);
    std::printf("diners total = %d\n", t.card_total[ccard_type_diners]);
    std::printf("discover total = %d\n", t.card_total[ccard_type_discover]);
    std::printf("enroute total = %d\n", t.card_total[ccard_type_enroute]);
    std::printf("jcb total = %d\n", t.card_total[ccard_type_jcb]);
    std::printf("bankcard total = %d\n", t.card_total[ccard_type_bankcard]);
    // Exit 0 comes only after a full record was printed; every earlier failure returns 255.
    return 0;
}
