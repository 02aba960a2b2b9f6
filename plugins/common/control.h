// Control bytes that frame every clearing house's host messages.
#pragma once

namespace tolv {

inline constexpr unsigned char STX = 0x02;  // starts a request, a reply or a block
inline constexpr unsigned char ETX = 0x03;  // ends the text; the block check follows
inline constexpr unsigned char EOT = 0x04;  // the host ends the dialogue
inline constexpr unsigned char ENQ = 0x05;  // the host invites (or asks again for) a request
inline constexpr unsigned char ACK = 0x06;  // a reply is accepted
inline constexpr unsigned char NAK = 0x15;  // bad block check / send the last message again
inline constexpr unsigned char ESC = 0x1B;
inline constexpr unsigned char FS = 0x1C;   // field separator
inline constexpr unsigned char GS = 0x1D;   // ends a sub-field inside a token

}  // namespace tolv
