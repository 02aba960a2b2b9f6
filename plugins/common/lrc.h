// Block check of the host protocols: the exclusive OR of the bytes after the
// STX up to and including the ETX. n is the index of the last byte included.
#pragma once

namespace tolv {

// Bytes 1..n of a buffer that holds the STX at position 0.
int lrc(const unsigned char *buf, int n);
int lrc(const char *buf, int n);

// Bytes 0..n of a buffer that starts after the STX.
int lrc2(const unsigned char *buf, int n);
int lrc2(const char *buf, int n);

}  // namespace tolv
